"""scripts/check_callouts.py on small source trees: what it lists as a call
into the interpreter made outside src/python/callout, and what it lets
through."""

import importlib.util
import pathlib

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_callouts.py"


@pytest.fixture(scope="module")
def checker():
    spec = importlib.util.spec_from_file_location("check_callouts", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def make_tree(root, files):
    """A source root holding the guard module (which may make any call) and
    `files`, a mapping of relative path to contents (str or bytes)."""
    guard = "void release(PyObject* o) { guarded([o] { Py_DECREF(o); }); }\n"
    for name, text in {"python/callout.h": guard, "python/callout.cpp": guard, **files}.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(text)
    return root


def run(checker, capsys, root):
    status = checker.main(["check_callouts.py", str(root)])
    return status, capsys.readouterr().out.splitlines()


def listed(path, line, name, family):
    return f"{path}:{line}: {name} ({family}) outside src/python/callout"


# Each file makes one call-out, outside the guard: path, contents, and the
# line, name and family the checker lists.
CALLOUTS = [
    # The release functions beside the macros.
    ("python/errors.cpp", "void f(PyObject* o) {\n  Py_DecRef(o);\n}\n", 2, "Py_DecRef", "release"),
    ("python/errors.cpp", "void f(PyObject* o) { Py_XDecRef(o); }\n", 1, "Py_XDecRef", "release"),
    ("a.cpp", "void f(PyObject* o) { Py_CLEAR(o); }\n", 1, "Py_CLEAR", "release"),
    ("a.cpp", "void f(PyObject** p, PyObject* o) { Py_XSETREF(*p, o); }\n", 1, "Py_XSETREF", "release"),
    # Raising an instance of a class that is not a built-in one: its
    # __new__ and __init__ may be Python code.
    ("python/errors.cpp", "void f(PyObject* cls, PyObject* v) {\n  PyErr_SetObject(cls, v);\n}\n", 2,
     "PyErr_SetObject", "raise"),
    ("a.cpp", 'void f() { PyErr_SetString(aborted_call_type(), "x"); }\n', 1, "PyErr_SetString", "raise"),
    ("a.cpp", 'void f(PyObject* c, int n) { PyErr_Format(c, "%d", n); }\n', 1, "PyErr_Format", "raise"),
    ("a.cpp", "void f(PyObject* c) { PyErr_SetNone(c); }\n", 1, "PyErr_SetNone", "raise"),
    # A variable of ours named like a built-in class is no built-in class.
    ("a.cpp", 'PyObject* PyExc_AbortedCall;\nvoid f() { PyErr_SetString(PyExc_AbortedCall, "x"); }\n', 2,
     "PyErr_SetString", "raise"),
    ("a.cpp", "void f(PyObject** t, PyObject** v, PyObject** b) { PyErr_NormalizeException(t, v, b); }\n", 1,
     "PyErr_NormalizeException", "raise"),
    # Replacing the handled error, warnings and signal handlers.
    ("a.cpp", "void f(PyObject* e) { PyErr_SetHandledException(e); }\n", 1, "PyErr_SetHandledException", "error"),
    ("a.cpp", 'void f() { PyErr_WarnEx(PyExc_RuntimeWarning, "x", 1); }\n', 1, "PyErr_WarnEx", "warning"),
    ("a.cpp", "int f() { return PyErr_CheckSignals(); }\n", 1, "PyErr_CheckSignals", "call"),
    # The "(" on a later line: after a line break, a comment, or a line
    # continuation; the name's own line is the one listed.
    ("a.cpp", "void f(PyObject* o) {\n  Py_DECREF\n      (o);\n}\n", 2, "Py_DECREF", "release"),
    ("a.cpp", "void f(PyObject* o) {\n  Py_DECREF  // the last one\n  /* really */ (o);\n}\n", 2, "Py_DECREF",
     "release"),
    ("a.h", "#define RELEASE(o) \\\n  Py_DECREF \\\n  (o)\n", 2, "Py_DECREF", "release"),
    ("a.cpp", "PyObject* f(PyObject* c, PyObject* a) {\n  return PyObject_CallOneArg(\n    c, a);\n}\n", 2,
     "PyObject_CallOneArg", "call"),
    # Sources and headers whatever their suffix, and none.
    ("engine/a.c", "void f(PyObject* o) { Py_DECREF(o); }\n", 1, "Py_DECREF", "release"),
    ("engine/a.cc", "void f(PyObject* o) { Py_DECREF(o); }\n", 1, "Py_DECREF", "release"),
    ("engine/a.cxx", "void f(PyObject* o) { Py_DECREF(o); }\n", 1, "Py_DECREF", "release"),
    ("engine/a.hh", "void f(PyObject* o) { Py_DECREF(o); }\n", 1, "Py_DECREF", "release"),
    ("engine/a.hpp", "void f(PyObject* o) { Py_DECREF(o); }\n", 1, "Py_DECREF", "release"),
    ("engine/a.hxx", "void f(PyObject* o) { Py_DECREF(o); }\n", 1, "Py_DECREF", "release"),
    ("engine/a.inc", "Py_DECREF(o);\n", 1, "Py_DECREF", "release"),
    ("engine/a.ipp", "Py_DECREF(o);\n", 1, "Py_DECREF", "release"),
    ("engine/kernels", "inline void f(PyObject* o) { Py_DECREF(o); }\n", 1, "Py_DECREF", "release"),
]


@pytest.mark.parametrize("path, text, line, name, family", CALLOUTS, ids=[f"{c[3]} in {c[0]}" for c in CALLOUTS])
def test_a_call_out_outside_the_guard_is_listed(checker, capsys, tmp_path, path, text, line, name, family):
    status, out = run(checker, capsys, make_tree(tmp_path, {path: text}))
    assert status == 1
    assert out[:-1] == [listed(path, line, name, family)]


def test_every_call_out_of_a_file_is_listed_at_its_line(checker, capsys, tmp_path):
    text = ("void f(PyObject* a, PyObject* b) {\n"
            "  Py_DecRef(a);\n"
            "  Py_XDECREF(\n"
            "      b);\n"
            "  PyErr_SetObject(a, b);\n"
            "}\n")
    status, out = run(checker, capsys, make_tree(tmp_path, {"x/y.hpp": text}))
    assert status == 1
    assert out == [listed("x/y.hpp", 2, "Py_DecRef", "release"), listed("x/y.hpp", 3, "Py_XDECREF", "release"),
                   listed("x/y.hpp", 5, "PyErr_SetObject", "raise"),
                   "check_callouts: 3 call-outs outside the guard; make them through src/python/callout.h"]


# A tree in which nothing calls into the interpreter outside the guard.
CLEAN = {
    # A built-in exception class, named at the call, runs no Python code.
    "python/errors.cpp": ('void f(PyObject* text, const char* s) {\n'
                          '  PyErr_SetString(PyExc_SystemError, "error return without exception set");\n'
                          '  PyErr_SetObject( PyExc_ValueError , text);\n'
                          '  PyErr_Format(\n    PyExc_TypeError, "%s", s);\n'
                          '  PyErr_SetNone(PyExc_StopIteration);\n'
                          '  PyErr_NoMemory();\n'
                          '  callout::set_error_object(cls, text);\n'
                          '}\n'),
    # Names in comments and literals, names that only begin like one, names
    # not called, and pure checks.
    "a.cpp": ('// Py_DECREF(o) would run a finalizer here; Py_DecRef(o) too.\n'
              '/* PyErr_SetObject(cls, v) */\n'
              'const char* s = "Py_DECREF(o)";\n'
              "const char c = '(';\n"
              'void my_Py_DECREF(PyObject* o);\n'
              'void f(PyObject* o) { my_Py_DECREF(o); callout::release(o); }\n'
              'int g(PyObject* o) { return PySequence_Check(o) + PyErr_Occurred() != nullptr; }\n'
              'auto h(const Api& api) { return callout::numpy_call(api.descr_converter2, nullptr, nullptr); }\n'),
    # A binary file is not a source.
    "python/blob.o": b"\x7fELF\x00\x00Py_DECREF(o);\n",
}


def test_a_tree_without_call_outs_outside_the_guard_passes(checker, capsys, tmp_path):
    status, out = run(checker, capsys, make_tree(tmp_path, CLEAN))
    assert (status, out) == (0, ["check_callouts: 4 files, every call-out goes through src/python/callout"])

