"""Where the extension finds the BLAS library: in the scipy_openblas32 that
the running interpreter would import, wherever sys.path puts it and wherever
the extension itself lies; a clear error when no such package is installed,
until one is; and no path of the machine that built the extension inside
it."""

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import pexal_core
from conftest import run_python

EXTENSION = Path(pexal_core.__file__).resolve()
TREE = Path(__file__).resolve().parents[2]
MISSING = ("cannot load the BLAS library: Python finds no package scipy_openblas32 "
           "(install it with: pip install scipy-openblas32)")

# Run in a child: ARGV[1] is a JSON object with the directory holding the copy
# of the extension ("extension"), directories to put first on sys.path
# ("first", relative ones as given), the directory to work in while pexal is
# imported ("cwd"), whether to hide every sys.path entry that holds
# scipy_openblas32 ("hide"), a directory that a finder put first on
# sys.meta_path gives as the package's location ("finder", or null), what
# sys.modules holds for the package before pexal is imported ("module": null
# for nothing, "refused" for None, or a directory the package is imported
# from, which then leaves sys.path), whether a finder that raises, and counts
# the times it is asked, goes first on sys.meta_path once pexal is imported
# ("raising"), and where the package is copied after two products, for a
# third ("later": the installed package and the new place of its copy, or
# null). It changes to / before the first product, and prints, as JSON, what
# the products gave and which BLAS files were mapped.
PROGRAM = r"""
import json, os, sys
setup = json.loads(sys.argv[1])
if setup["hide"]:
    sys.path[:] = [p for p in sys.path if not os.path.isdir(os.path.join(p or ".", "scipy_openblas32"))]
sys.path[:0] = setup["first"] + [setup["extension"]]
os.chdir(setup["cwd"])
if setup["finder"] is not None:
    import importlib.util

    class Finder:
        def find_spec(self, name, path, target=None):
            if name != "scipy_openblas32":
                return None
            init = os.path.join(setup["finder"], "__init__.py")
            return importlib.util.spec_from_file_location(name, init, submodule_search_locations=[setup["finder"]])

    sys.meta_path.insert(0, Finder())
if setup["module"] == "refused":
    sys.modules["scipy_openblas32"] = None
elif setup["module"] is not None:
    sys.path.insert(0, setup["module"])
    import scipy_openblas32
    sys.path.remove(setup["module"])
import numpy as np
import pexal_core
assert os.path.dirname(pexal_core.__file__) == setup["extension"], pexal_core.__file__
searches = []
if setup["raising"]:
    class Raising:
        def find_spec(self, name, path, target=None):
            if name == "scipy_openblas32":
                searches.append(name)
                raise ValueError("the finder fails")
            return None

    sys.meta_path.insert(0, Raising())
os.chdir("/")

def mapped():
    # NumPy maps an OpenBLAS of its own under another name (numpy.libs).
    with open("/proc/self/maps") as maps:
        return sorted({line.split()[-1] for line in maps if line.rstrip().endswith("/libscipy_openblas.so")})

report = {"before": mapped()}
# Below the size that reaches the library, then past it (64 x 64 @ 64 x 64);
# small integers keep every sum exact in float32.
small = np.arange(4, dtype=np.float32).reshape(2, 2)
report["small"] = bool(np.array_equal((pexal_core.Tensor(small) @ pexal_core.Tensor(small)).to_numpy(), small @ small))
report["searches"] = [len(searches)]
a = (np.arange(64 * 64, dtype=np.float32).reshape(64, 64) % 7) - 3
b = (np.arange(64 * 64, dtype=np.float32).reshape(64, 64).T % 5) - 2

def product():
    # Whether the product equals NumPy's, or what it raised.
    try:
        return bool(np.array_equal((pexal_core.Tensor(a) @ pexal_core.Tensor(b)).to_numpy(), a @ b))
    except Exception as e:
        return [type(e).__name__, str(e)]

outcomes = [product(), product()]
report["errors"] = [outcome for outcome in outcomes if isinstance(outcome, list)]
report["equal"] = all(outcome is True for outcome in outcomes if not isinstance(outcome, list))
report["searches"].append(len(searches))
if setup["later"] is not None:
    # As pip installs it, into a directory already on sys.path.
    import importlib, shutil
    source, target = setup["later"]
    os.makedirs(os.path.join(target, "lib"))
    for name in ("__init__.py", "lib/libscipy_openblas.so"):
        shutil.copy2(os.path.join(source, name), os.path.join(target, name))
    importlib.invalidate_caches()
    report["later"] = product()
report["after"] = mapped()
print(json.dumps(report))
"""


def package_dir():
    """The scipy_openblas32 this interpreter imports."""
    import importlib.util

    spec = importlib.util.find_spec("scipy_openblas32")
    assert spec is not None, "the test environment needs scipy-openblas32"
    return Path(spec.submodule_search_locations[0]).resolve()


def copy_package(into):
    """A copy of the package (its module and its library) in `into`."""
    source = package_dir()
    target = into / "scipy_openblas32"
    (target / "lib").mkdir(parents=True)
    shutil.copy2(source / "__init__.py", target / "__init__.py")
    shutil.copy2(source / "lib" / "libscipy_openblas.so", target / "lib" / "libscipy_openblas.so")
    return target / "lib" / "libscipy_openblas.so"


def numpy_alone(tmp_path):
    """A directory that holds NumPy and nothing else, for a sys.path with
    every entry that holds scipy_openblas32 hidden."""
    import numpy

    numpy_dir = Path(numpy.__file__).resolve().parent
    alone = tmp_path / "numpy-alone"
    alone.mkdir()
    for name in ("numpy", "numpy.libs"):
        if (numpy_dir.parent / name).exists():
            (alone / name).symlink_to(numpy_dir.parent / name)
    return alone


def run_with(tmp_path, first=(), cwd=None, hide=False, finder=None, module=None, raising=False, later=None):
    extension = tmp_path / "extension"
    extension.mkdir()
    shutil.copy2(EXTENSION, extension / EXTENSION.name)
    setup = {"extension": str(extension), "first": [str(p) for p in first], "cwd": str(cwd or tmp_path),
             "hide": hide, "finder": finder, "module": module, "raising": raising,
             "later": later and [str(p) for p in later]}
    done = run_python(PROGRAM, json.dumps(setup))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_the_package_on_the_path_is_loaded_though_not_beside_the_extension(tmp_path):
    report = run_with(tmp_path)
    assert report["before"] == [] and report["small"] and report["errors"] == [] and report["equal"]
    assert report["after"] == [str(package_dir() / "lib" / "libscipy_openblas.so")]


@pytest.mark.parametrize("how", ["absolute entry", "relative entry", "finder's relative location",
                                 "absolute entry through a link and ..",
                                 "finder's relative location through a link and ..", "copy already imported"])
def test_the_copy_that_import_would_find_first_is_loaded(tmp_path, how):
    # Relative places are read against the directory pexal was imported in,
    # not the one the first product runs in. `..` after a link leads where the
    # kernel takes it: L/.. is the parent of L's target, R, and a decoy copy
    # lies where taking L/.. out of the text would lead. A copy imported
    # already is the one `import` gives, though the finders would now find
    # the installed one.
    if how.endswith("through a link and .."):
        (tmp_path / "R" / "deep").mkdir(parents=True)
        (tmp_path / "L").symlink_to(tmp_path / "R" / "deep")
        library = copy_package(tmp_path / "R" / "packages")
        copy_package(tmp_path / "packages")
        if how.startswith("finder's"):
            report = run_with(tmp_path, cwd=tmp_path, finder="L/../packages/scipy_openblas32")
        else:
            report = run_with(tmp_path, first=[f"{tmp_path}/L/../packages"], cwd=tmp_path)
    elif how == "copy already imported":
        library = copy_package(tmp_path / "packages")
        report = run_with(tmp_path, module=str(tmp_path / "packages"))
    elif how == "finder's relative location":
        library = copy_package(tmp_path / "packages")
        report = run_with(tmp_path, cwd=tmp_path, finder="packages/scipy_openblas32")
    else:
        library = copy_package(tmp_path / "packages")
        entry = "packages" if how == "relative entry" else str(tmp_path / "packages")
        report = run_with(tmp_path, first=[entry], cwd=tmp_path)
    assert report["errors"] == [] and report["equal"]
    assert report["after"] == [str(library.resolve())]


@pytest.mark.parametrize("case", ["not installed", "namespace in the working directory", "namespace on sys.path",
                                  "refused by sys.modules", "finder raising at the product"])
def test_without_the_package_a_product_names_it_and_nothing_crashes(tmp_path, case):
    # NumPy stays importable from a directory of its own; every entry that
    # holds scipy_openblas32 leaves sys.path. A directory scipy_openblas32
    # without __init__.py, holding the library, is only a namespace package
    # for `import`. An entry of None in sys.modules makes `import` refuse the
    # installed package. A finder that fails while a product looks for the
    # package again leaves the product's own error; only the products that
    # need the library look (once each).
    kwargs = {"first": [numpy_alone(tmp_path)], "hide": True}
    if case.startswith("namespace"):
        decoy = tmp_path / "decoy"
        (copy_package(decoy).parents[1] / "__init__.py").unlink()
        if case.endswith("working directory"):
            kwargs["cwd"] = decoy
        else:
            kwargs["first"].append(decoy)
    elif case == "refused by sys.modules":
        kwargs = {"module": "refused"}
    elif case == "finder raising at the product":
        kwargs["raising"] = True
    report = run_with(tmp_path, **kwargs)
    assert report["small"], "a product below the library's size must not need it"
    assert report["errors"] == [["RuntimeError", MISSING]] * 2
    assert report["after"] == []
    if case == "finder raising at the product":
        assert report["searches"] == [0, 2]


def test_a_package_installed_after_the_import_is_found_by_the_next_product(tmp_path):
    # What a notebook's `pip install scipy-openblas32` does, with the advice
    # of the error, while pexal is imported.
    site = tmp_path / "site"
    site.mkdir()
    report = run_with(tmp_path, first=[numpy_alone(tmp_path), site], hide=True,
                      later=[package_dir(), site / "scipy_openblas32"])
    assert report["errors"] == [["RuntimeError", MISSING]] * 2
    assert report["later"] is True
    assert report["after"] == [str((site / "scipy_openblas32" / "lib" / "libscipy_openblas.so").resolve())]


def test_the_extension_holds_no_path_of_the_build():
    # A build with debug information names its sources for the debugger; the
    # extension of a wheel has none.
    readelf = shutil.which("readelf")
    assert readelf is not None, "readelf (binutils) is needed to inspect the extension"
    sections = subprocess.run([readelf, "-S", "-W", str(EXTENSION)], capture_output=True, text=True,
                              check=True).stdout
    if ".debug_info" in sections:
        pytest.skip("a build with debug information names its sources")
    data = EXTENSION.read_bytes()
    for path in {str(TREE), os.path.realpath(TREE), str(package_dir())}:
        assert path.encode() not in data, path
    assert not re.search(rb"pip-build-env|pip-req-build|/tmp/", data)
