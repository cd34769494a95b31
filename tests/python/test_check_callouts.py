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
    # Raising, whatever the class: an instance of a class that is not a
    # built-in one runs its __new__ and __init__, and any raise replaces (and
    # releases) an error already set.
    ("python/errors.cpp", "void f(PyObject* cls, PyObject* v) {\n  PyErr_SetObject(cls, v);\n}\n", 2,
     "PyErr_SetObject", "raise"),
    ("a.cpp", 'void f() { PyErr_SetString(aborted_call_type(), "x"); }\n', 1, "PyErr_SetString", "raise"),
    ("a.cpp", 'void f(PyObject* c, int n) { PyErr_Format(c, "%d", n); }\n', 1, "PyErr_Format", "raise"),
    ("a.cpp", "void f(PyObject* c) { PyErr_SetNone(c); }\n", 1, "PyErr_SetNone", "raise"),
    # A variable of ours named like a built-in class.
    ("a.cpp", 'PyObject* PyExc_AbortedCall;\nvoid f() { PyErr_SetString(PyExc_AbortedCall, "x"); }\n', 2,
     "PyErr_SetString", "raise"),
    ("a.cpp", "void f(PyObject** t, PyObject** v, PyObject** b) { PyErr_NormalizeException(t, v, b); }\n", 1,
     "PyErr_NormalizeException", "raise"),
    # Replacing the handled error, warnings and signal handlers.
    ("a.cpp", "void f(PyObject* e) { PyErr_SetHandledException(e); }\n", 1, "PyErr_SetHandledException", "error"),
    ("a.cpp", 'void f() { PyErr_WarnEx(PyExc_RuntimeWarning, "x", 1); }\n', 1, "PyErr_WarnEx", "warning"),
    ("a.cpp", "int f() { return PyErr_CheckSignals(); }\n", 1, "PyErr_CheckSignals", "call"),
    ("a.cpp", 'void f() { PyErr_SetString(PyExc_SystemError, "x"); }\n', 1, "PyErr_SetString", "raise"),
    ("a.cpp", 'void f(PyObject* o) { PyErr_Format(PyExc_TypeError, "%R", o); }\n', 1, "PyErr_Format", "raise"),
    ("a.cpp", "void f() { PyErr_SetNone(PyExc_StopIteration); }\n", 1, "PyErr_SetNone", "raise"),
    ("a.cpp", "PyObject* f() { return PyErr_NoMemory(); }\n", 1, "PyErr_NoMemory", "raise"),
    ("a.cpp", "void f() { PyErr_BadInternalCall(); }\n", 1, "PyErr_BadInternalCall", "raise"),
    ("a.cpp", "void f() { PyErr_SetFromErrno(PyExc_OSError); }\n", 1, "PyErr_SetFromErrno", "raise"),
    # Text formatted with the repr, str or ascii of an argument, or with a
    # format the check cannot read.
    ("a.cpp", 'PyObject* f(PyObject* o) { return PyUnicode_FromFormat("%R", o); }\n', 1, "PyUnicode_FromFormat",
     "format"),
    ("a.cpp", 'PyObject* f(PyObject* o) { return PyUnicode_FromFormat("<%-10.3S>", o); }\n', 1,
     "PyUnicode_FromFormat", "format"),
    ("a.cpp", 'PyObject* f(va_list v) { return PyUnicode_FromFormatV("%%%A", v); }\n', 1, "PyUnicode_FromFormatV",
     "format"),
    ("a.cpp", 'PyObject* f(PyObject* o) {\n  return PyUnicode_FromFormat(  // the value\n    "value "\n'
              '    "%" "S", o);\n}\n', 2, "PyUnicode_FromFormat", "format"),
    ("a.cpp", 'PyObject* f(const char* fmt, PyObject* o) { return PyUnicode_FromFormat(fmt, o); }\n', 1,
     "PyUnicode_FromFormat", "format"),
    ("a.cpp", 'PyObject* f(PyObject* o) { return PyUnicode_FromFormat(PREFIX "%d", 1); }\n', 1,
     "PyUnicode_FromFormat", "format"),
    ("a.cpp", 'PyObject* f(PyObject* o) { return PyUnicode_FromFormat("\\x25R", o); }\n', 1,
     "PyUnicode_FromFormat", "format"),
    ("a.cpp", "auto f() { return &PyUnicode_FromFormat; }\n", 1, "PyUnicode_FromFormat", "format"),
    # The buffer protocol, items replaced, dictionaries cleared, attributes,
    # bytes, conversions, argument parsing, weak reference callbacks, and a
    # thread state let go of.
    ("a.cpp", "int f(PyObject* o, Py_buffer* b) { return PyObject_GetBuffer(o, b, PyBUF_SIMPLE); }\n", 1,
     "PyObject_GetBuffer", "buffer"),
    ("a.cpp", "void f(Py_buffer* b) { PyBuffer_Release(b); }\n", 1, "PyBuffer_Release", "buffer"),
    ("a.cpp", "int f(PyObject* l, PyObject* o) { return PyList_SetItem(l, 0, o); }\n", 1, "PyList_SetItem", "release"),
    ("a.cpp", "void f(PyObject* d) { PyDict_Clear(d); }\n", 1, "PyDict_Clear", "release"),
    ("a.cpp", "PyObject* f(PyObject* o, PyObject* n) { return PyObject_GenericGetAttr(o, n); }\n", 1,
     "PyObject_GenericGetAttr", "attribute"),
    ("a.cpp", "PyObject* f(PyObject* o) { return PyObject_Bytes(o); }\n", 1, "PyObject_Bytes", "protocol"),
    ("a.cpp", "unsigned long f(PyObject* o) { return PyLong_AsUnsignedLongMask(o); }\n", 1,
     "PyLong_AsUnsignedLongMask", "conversion"),
    ("a.cpp", 'int f(PyObject* a, double* x) { return PyArg_ParseTuple(a, "d", x); }\n', 1, "PyArg_ParseTuple",
     "conversion"),
    ("a.cpp", 'int f(PyObject* a, PyObject* k, char** n, double* x) {\n'
              '  return PyArg_ParseTupleAndKeywords(a, k, "d", n, x);\n}\n', 2, "PyArg_ParseTupleAndKeywords",
     "conversion"),
    ("a.cpp", "void f(PyObject* o) { PyObject_ClearWeakRefs(o); }\n", 1, "PyObject_ClearWeakRefs", "call"),
    ("python/errors.cpp", "void f(PyGILState_STATE s) { PyGILState_Release(s); }\n", 1, "PyGILState_Release",
     "release"),
    # A name used without calling it by name.
    ("a.cpp", "void f(PyObject* o) { (Py_DecRef)(o); }\n", 1, "Py_DecRef", "release"),
    ("a.cpp", "using Owner = std::unique_ptr<PyObject, decltype(&Py_DecRef)>;\n", 1, "Py_DecRef", "release"),
    ("a.cpp", "Owner own(PyObject* o) { return Owner(o, &Py_DecRef); }\n", 1, "Py_DecRef", "release"),
    ("a.cpp", "PyObject* f(PyObject* o) { return std::invoke(PyObject_Repr, o); }\n", 1, "PyObject_Repr",
     "protocol"),
    ("a.cpp", "void (*const release)(PyObject*) = Py_XDecRef;\n", 1, "Py_XDecRef", "release"),
    # A function of NumPy's that may run Python code, called from our table.
    ("tensor/api/export.cpp", "PyObject* f(const Api& api) {\n  return api.new_from_descr(t, d, 0, 0, 0, 0, 0, 0);\n}\n",
     2, "new_from_descr", "call"),
    # A digit separator is no character literal, and a raw string may hold a
    # quote: neither hides what follows it.
    ("a.cpp", "void f(PyObject* o) { long n = 1'000; Py_DECREF(o); g('x'); }\n", 1, "Py_DECREF", "release"),
    ("a.cpp", "void f(PyObject* o) { long n = 0xFFFF'FFFFu; Py_DECREF(o); g('x'); }\n", 1, "Py_DECREF", "release"),
    ("a.cpp", 'void f(PyObject* o) { g(R"(")"); Py_DECREF(o); g("x"); }\n', 1, "Py_DECREF", "release"),
    ("a.cpp", 'void f(PyObject* o) { g(u8R"q(a)" b)q"); Py_DECREF(o); g("x"); }\n', 1, "Py_DECREF", "release"),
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


def test_a_raise_of_a_built_in_class_is_listed(checker, capsys, tmp_path):
    # Making the instance runs no Python code, but an error already set is
    # released when the new one replaces it.
    text = ('void f(PyObject* text, const char* s) {\n'
            '  PyErr_SetString(PyExc_SystemError, "error return without exception set");\n'
            '  PyErr_SetObject( PyExc_ValueError , text);\n'
            '  PyErr_Format(\n    PyExc_TypeError, "%s", s);\n'
            '  PyErr_SetNone(PyExc_StopIteration);\n'
            '  PyErr_NoMemory();\n'
            '}\n')
    status, out = run(checker, capsys, make_tree(tmp_path, {"python/errors.cpp": text}))
    assert status == 1
    assert out[:-1] == [listed("python/errors.cpp", line, name, "raise") for line, name in
                        [(2, "PyErr_SetString"), (3, "PyErr_SetObject"), (4, "PyErr_Format"), (6, "PyErr_SetNone"),
                         (7, "PyErr_NoMemory")]]


# A tree in which nothing calls into the interpreter outside the guard.
CLEAN = {
    # Raises made by the guard; text formatted with conversions that run no
    # Python code (%U, %s, a literal "%R"), the format on a later line.
    "python/errors.cpp": ('void f(PyObject* text, PyObject* u, const char* s) {\n'
                          '  callout::set_error_object(cls, text);\n'
                          '  callout::set_error_string(PyExc_SystemError, "no error set");\n'
                          '  PyObject* a = PyUnicode_FromFormat("%s %U \'%%R\' %zd%%", s, u, n);\n'
                          '  PyObject* b = PyUnicode_FromFormat(\n      "%-5.2s"  // short\n      "%c\\n", s, 65);\n'
                          '}\n'),
    # Names in comments and literals (raw strings and literals after digit
    # separators included), names that only begin like one, pure checks, and
    # our table's NumPy functions handed to the guard.
    "a.cpp": ('// Py_DECREF(o) would run a finalizer here; Py_DecRef(o) too.\n'
              '/* PyErr_SetObject(cls, v) */\n'
              'const char* s = "Py_DECREF(o)";\n'
              "const char c = '(';\n"
              'void my_Py_DECREF(PyObject* o);\n'
              'void f(PyObject* o) { my_Py_DECREF(o); callout::release(o); }\n'
              'int g(PyObject* o) { return PySequence_Check(o) + PyErr_Occurred() != nullptr; }\n'
              'auto h(const Api& api) { return callout::numpy_call(api.descr_converter2, nullptr, nullptr); }\n'
              'auto k(const Api& api) { return callout::numpy_call(api.new_from_descr, t, d, 0, 0, 0, 0, 0, 0); }\n'
              "long n = 1'000; const char* m = \"it's\"; const char* p = \"Py_DECREF(o)\"; char q = '\\'';\n"
              'const char* r = R"(" Py_DECREF(o))";\n'),
    # A binary file is not a source.
    "python/blob.o": b"\x7fELF\x00\x00Py_DECREF(o);\n",
}


def test_a_tree_without_call_outs_outside_the_guard_passes(checker, capsys, tmp_path):
    status, out = run(checker, capsys, make_tree(tmp_path, CLEAN))
    assert (status, out) == (0, ["check_callouts: 4 files, every call-out goes through src/python/callout"])

