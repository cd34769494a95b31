#!/usr/bin/env python3
"""Fails when a source file calls into the interpreter outside src/python/callout.

A call that can run Python code, run a finalizer or let go of the thread state
and take it back is a point at which the interpreter may end the calling
thread at shutdown. src/python/callout.{h,cpp} makes each such call inside a
guard that parks the thread there, so the rest of the code must go through
it. This check lists every use of such a C-API function (CALLOUTS) in the
other files under src/, as file:line with the name, comments and string
literals left out. A use is the name followed by "(", with any blanks,
line breaks, line continuations or comments in between. Every file under the
root is read, whatever its name, except binary ones (holding a NUL byte).
Pure checks and accessors of the same families (PySequence_Check,
PySequence_Fast_ITEMS, ...) run no code and are not listed.

Raising an error makes an instance of its class, which calls the class: the
__new__ and __init__ of a class made at run time may be Python code (pexal's
AbortedCall is such a class, and anyone may change them). Making an instance
of one of the interpreter's built-in exception classes runs no Python code,
so a call that names such a class as its class argument (PyExc_TypeError,
...) is not listed; every other one is.
Usage: scripts/check_callouts.py [SOURCE_ROOT]  (default: the src/ beside scripts/)
"""

import builtins
import pathlib
import re
import sys

# The guard module itself, relative to the source root.
GUARD = {"python/callout.h", "python/callout.cpp"}

# What each family of names can do that makes it a call-out.
CALLOUTS = {
    # The last release of an object runs its finalizer and releases what it holds.
    "release": r"Py_X?DECREF|Py_X?DecRef|Py_CLEAR|Py_X?SETREF",
    # Calls of Python callables, methods and NumPy functions that do, and of
    # the Python signal handlers.
    "call": r"PyObject_(Call\w*|Vectorcall\w*)|PyVectorcall_Call|PyCFunction_Call\w*|"
            r"PyEval_Call\w*|PyErr_CheckSignals|descr_converter2",
    # Attribute access runs descriptors and __getattr__/__setattr__.
    "attribute": r"PyObject_(GetAttr|SetAttr|DelAttr|HasAttr|GetOptionalAttr)\w*",
    # Truth, rich comparison, hashing and text consult the type's slots.
    "protocol": r"PyObject_(IsTrue|Not|RichCompare\w*|Hash|Str|Repr|ASCII|Format|Dir|"
                r"IsInstance|IsSubclass|GetItem|SetItem|DelItem)",
    # Conversions through __float__, __index__ and the number slots.
    "conversion": r"PyNumber_\w+|PyFloat_AsDouble|PyLong_As(Long|LongLong|Int|Int32|Int64|"
                  r"LongAndOverflow|LongLongAndOverflow|NativeBytes)",
    # Length and iteration through __len__, __iter__ and __next__.
    "iteration": r"PyObject_(GetIter|Size|Length|LengthHint)|PyIter_(Next|NextItem|Send)|"
                 r"PySequence_(?!Check\b|Fast_ITEMS\b|Fast_GET_SIZE\b|Fast_GET_ITEM\b)\w+|PyMapping_(?!Check\b)\w+",
    # Dictionary lookups hash and compare their keys.
    "dictionary": r"PyDict_(GetItem\w*|SetItem\w*|DelItem\w*|Contains\w*|SetDefault\w*|Pop\w*)",
    # The import machinery runs Python code (hooks, module bodies, locks).
    "import": r"PyImport_\w+",
    # Clearing, fetching or replacing the current or the handled error
    # releases one.
    "error": r"PyErr_(Clear|Fetch|GetRaisedException|Restore|SetRaisedException|WriteUnraisable|"
             r"FormatUnraisable|Print\w*|Display\w*|SetExcInfo|SetHandledException)",
    # Raising makes an instance of the class (unless it is a built-in one,
    # see is_exempt), and normalizing makes one of the class already set.
    "raise": r"PyErr_(SetObject|SetString|SetNone|Format|FormatV|SetFromErrno\w*|SetImportErrorSubclass|"
             r"NormalizeException)",
    # A warning goes through the warnings module: its filters, showwarning.
    "warning": r"PyErr_(Warn\w*|ResourceWarning)",
    # Attaching, and waits that detach while they wait.
    "attach": r"PyEval_(RestoreThread|AcquireThread|AcquireLock)|PyGILState_Ensure|PyMutex_Lock|"
              r"PyThread_acquire_lock\w*",
}

# Blanks between tokens: white space, line breaks and the preprocessor's line
# continuations (comments are blanked beforehand).
GAP = r"(?:\s|\\\n)*"

# A use is the name called (or expanded, for the macros): followed by "(".
NAME = re.compile(r"\b(" + "|".join(f"(?:{p})" for p in CALLOUTS.values()) + rf"){GAP}\(")
FAMILY = [(family, re.compile(rf"\b(?:{pattern})\b")) for family, pattern in CALLOUTS.items()]

# The class argument of the "raise" family (the first) when it names a
# built-in class, PyExc_<name of a built-in exception class>. The name is
# looked up among the interpreter's own classes, so that a variable of ours
# named like one (PyExc_AbortedCall) is not taken for one.
CLASS_ARGUMENT = re.compile(rf"{GAP}PyExc_([A-Za-z]+){GAP}[,)]")

# Comments and string or character literals, replaced by blanks of the same
# line structure so that line numbers stay right.
LEXEMES = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def code_only(text):
    return LEXEMES.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def family_of(name):
    return next(family for family, pattern in FAMILY if pattern.fullmatch(name))


def is_builtin_exception(name):
    cls = getattr(builtins, name, None)
    return isinstance(cls, type) and issubclass(cls, BaseException)


# A raise whose class argument is a built-in class runs no Python code.
# PyErr_NormalizeException takes pointers to the error set, never a class.
def is_exempt(name, family, code, after):
    if family != "raise" or name == "PyErr_NormalizeException":
        return False
    argument = CLASS_ARGUMENT.match(code, after)
    return argument is not None and is_builtin_exception(argument.group(1))


def sources_under(root):
    """Every file under root that is not binary, with its text."""
    for path in sorted(p for p in root.rglob("*") if p.is_file()):
        data = path.read_bytes()
        if b"\0" not in data:
            yield path, data.decode("utf-8", errors="replace")


def main(argv):
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    sources = list(sources_under(root))
    if not sources:
        print(f"check_callouts: no sources under {root}")
        return 1
    if not all((root / guard).is_file() for guard in GUARD):
        print(f"check_callouts: the guard module {sorted(GUARD)} is missing under {root}")
        return 1
    errors = []
    for path, text in sources:
        relative = path.relative_to(root).as_posix()
        if relative in GUARD:
            continue
        code = code_only(text)
        for match in NAME.finditer(code):
            name = match.group(1)
            family = family_of(name)
            if is_exempt(name, family, code, match.end()):
                continue
            number = code.count("\n", 0, match.start()) + 1
            errors.append(f"{relative}:{number}: {name} ({family}) outside src/python/callout")
    for error in errors:
        print(error)
    if errors:
        print(f"check_callouts: {len(errors)} call-outs outside the guard; make them through src/python/callout.h")
        return 1
    print(f"check_callouts: {len(sources)} files, every call-out goes through src/python/callout")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
