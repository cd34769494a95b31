"""The BLAS behind the matrix product starts no thread: importing the module,
the first products (from one thread or from several at once) and later ones
leave the process with the threads it had. Each case runs in a fresh
interpreter, so that the module's BLAS is loaded there for the first time."""

import textwrap

from conftest import run_python

# NumPy's own OpenBLAS (another library file) would start its pool as NumPy
# loads; loading NumPy while this thread may use one CPU keeps that pool from
# starting, so that every thread counted afterwards would be pexal's.
# ThreadSanitizer's runtime (the suite's run on a TSan build of the
# interpreter) starts a background thread of its own when the program starts
# its first thread; one thread started and joined before the first count makes
# that thread part of every count.
PRELUDE = """
    import os, threading
    with open("/proc/self/maps") as maps:
        if "libtsan" in maps.read():
            first = threading.Thread(target=lambda: None)
            first.start()
            first.join()
    cpus = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cpus)})
    import numpy as np
    os.sched_setaffinity(0, cpus)

    def threads():
        return len(os.listdir("/proc/self/task"))

    def openblas_files():
        with open("/proc/self/maps") as maps:
            return {line.split()[-1] for line in maps if "openblas" in line}

    start, numpy_files = threads(), openblas_files()
    import pexal_core
    after_import, files_after_import = threads(), openblas_files()
    rng = np.random.default_rng(7)
    a = rng.standard_normal((256, 256)).astype(np.float32)
    b = rng.standard_normal((256, 256)).astype(np.float32)
    expected = a @ b

    def report():
        print(f"start={start} after_import={after_import} after_products={threads()}")
        print(f"loaded_at_import={bool(files_after_import - numpy_files)}",
              f"loaded_by_products={bool(openblas_files() - numpy_files)}")
"""


def run(body):
    result = run_python(textwrap.dedent(PRELUDE) + textwrap.dedent(body))
    assert result.returncode == 0, result.stderr
    return dict(line.split("=", 1) for line in result.stdout.split())


def check(counts):
    assert counts["after_import"] == counts["start"], counts
    assert counts["after_products"] == counts["start"], counts
    # The products really went through the BLAS: its library was loaded by
    # them, not by the import.
    assert counts["loaded_at_import"] == "False" and counts["loaded_by_products"] == "True", counts


def test_import_and_products_start_no_thread():
    counts = run("""
        for _ in range(3):
            got = (pexal_core.Tensor(a) @ pexal_core.Tensor(b)).to_numpy()
            assert np.allclose(got, expected, rtol=1e-4, atol=1e-4)
        report()
    """)
    check(counts)


def test_first_products_on_many_threads_start_no_thread():
    counts = run("""
        results = [None] * 8
        barrier = threading.Barrier(8)
        def work(i):
            barrier.wait()
            results[i] = (pexal_core.Tensor(a) @ pexal_core.Tensor(b)).to_numpy()
        workers = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for w in workers: w.start()
        for w in workers: w.join()
        assert all(r.tobytes() == results[0].tobytes() for r in results)
        assert np.allclose(results[0], expected, rtol=1e-4, atol=1e-4)
        report()
    """)
    check(counts)
