#!/usr/bin/env python3
"""Fails when a source file calls into the interpreter outside src/python/callout.

A call that can run Python code, run a finalizer or let go of the thread state
and take it back is a point at which the interpreter may end the calling
thread at shutdown. src/python/callout.{h,cpp} makes each such call inside a
guard that parks the thread there, so the rest of the code must go through
it. This check lists every use of such a C-API function (CALLOUTS) in the
other files under src/, as file:line with the name, comments and string
literals left out. Pure checks and accessors of the same families
(PySequence_Check, PySequence_Fast_ITEMS, ...) run no code and are not listed.
Usage: scripts/check_callouts.py [SOURCE_ROOT]  (default: the src/ beside scripts/)
"""

import pathlib
import re
import sys

# The guard module itself, relative to the source root.
GUARD = {"python/callout.h", "python/callout.cpp"}

# What each family of names can do that makes it a call-out.
CALLOUTS = {
    # The last release of an object runs its finalizer and releases what it holds.
    "release": r"Py_X?DECREF|Py_CLEAR|Py_X?SETREF",
    # Calls of Python callables, methods and NumPy functions that do.
    "call": r"PyObject_(Call\w*|Vectorcall\w*)|PyVectorcall_Call|PyCFunction_Call\w*|"
            r"PyEval_Call\w*|descr_converter2",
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
    # Clearing, fetching or replacing the current error releases one.
    "error": r"PyErr_(Clear|Fetch|GetRaisedException|Restore|SetRaisedException|WriteUnraisable|"
             r"FormatUnraisable|Print\w*|Display\w*)",
    # Attaching, and waits that detach while they wait.
    "attach": r"PyEval_(RestoreThread|AcquireThread|AcquireLock)|PyGILState_Ensure|PyMutex_Lock|"
              r"PyThread_acquire_lock\w*",
}

# A use is the name called (or expanded, for the macros): followed by "(".
NAME = re.compile(r"\b(" + "|".join(f"(?:{p})" for p in CALLOUTS.values()) + r")\s*\(")
FAMILY = [(family, re.compile(rf"\b(?:{pattern})\b")) for family, pattern in CALLOUTS.items()]

# Comments and string or character literals, replaced by blanks of the same
# line structure so that line numbers stay right.
LEXEMES = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def code_only(text):
    return LEXEMES.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def family_of(name):
    return next(family for family, pattern in FAMILY if pattern.fullmatch(name))


def main(argv):
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    sources = sorted(p for p in root.rglob("*") if p.suffix in {".h", ".cpp"})
    if not sources:
        print(f"check_callouts: no sources under {root}")
        return 1
    if not all((root / guard).is_file() for guard in GUARD):
        print(f"check_callouts: the guard module {sorted(GUARD)} is missing under {root}")
        return 1
    errors = []
    for path in sources:
        relative = path.relative_to(root).as_posix()
        if relative in GUARD:
            continue
        for number, line in enumerate(code_only(path.read_text()).splitlines(), 1):
            for match in NAME.finditer(line):
                name = match.group(1)
                errors.append(f"{relative}:{number}: {name} ({family_of(name)}) outside src/python/callout")
    for error in errors:
        print(error)
    if errors:
        print(f"check_callouts: {len(errors)} call-outs outside the guard; make them through src/python/callout.h")
        return 1
    print(f"check_callouts: {len(sources)} files, every call-out goes through src/python/callout")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
