#!/usr/bin/env python3
"""Fails when a source file calls into the interpreter outside src/python/callout.

A call that can run Python code, run a finalizer or let go of the thread state
and take it back is a point at which the interpreter may end the calling
thread at shutdown. src/python/callout.{h,cpp} makes each such call inside a
guard that parks the thread there, so the rest of the code must go through
it. This check lists every use of such a C-API function (CALLOUTS) in the
other files under src/, as file:line with the name, comments and string
literals left out. A use is the name as a token, called or not: a call, its
address taken (&Py_DecRef as a deleter), the name in parentheses or passed
on (std::invoke(PyObject_Repr, o)) all reach the same function. Every file
under the root is read, whatever its name, except binary ones (holding a NUL
byte). Pure checks and accessors of the same families (PySequence_Check,
PySequence_Fast_ITEMS, ...) run no code and are not listed.

Two kinds are listed only in part:
- the members of our table of NumPy's functions that may run Python code
  (NUMPY_CALLS) are listed when called, the name followed by "(" with any
  blanks, line breaks, line continuations or comments in between; reading
  one to hand it to callout::numpy_call is no call;
- the text formatters (FORMATTERS) run Python code only for the conversions
  %R, %S and %A (repr, str, ascii of an argument). A use is listed when its
  format is not a string literal (or adjacent literals) right after the "(",
  or when that literal holds one of these conversions.

What a check of the source text cannot see: a call made by a macro defined
outside src/ or built by token pasting, a function passed in as a template
argument or a pointer and called under another name, and the type slots
(tp_repr, tp_dealloc, ...) called directly.
Usage: scripts/check_callouts.py [SOURCE_ROOT]  (default: the src/ beside scripts/)
"""

import pathlib
import re
import sys

# The guard module itself, relative to the source root.
GUARD = {"python/callout.h", "python/callout.cpp"}

# What each family of names can do that makes it a call-out.
CALLOUTS = {
    # The last release of an object runs its finalizer and releases what it
    # holds; so does replacing an item, clearing a dictionary, and letting go
    # of a thread state made for the call.
    "release": r"Py_X?DECREF|Py_X?DecRef|Py_CLEAR|Py_X?SETREF|PyList_SetItem|PyDict_Clear|PyGILState_Release",
    # Calls of Python callables, methods and NumPy functions that do, of the
    # Python signal handlers and of weak reference callbacks.
    "call": r"PyObject_(Call\w*|Vectorcall\w*)|PyVectorcall_Call|PyCFunction_Call\w*|"
            r"PyEval_Call\w*|PyErr_CheckSignals|PyObject_ClearWeakRefs",
    # Attribute access runs descriptors and __getattr__/__setattr__.
    "attribute": r"PyObject_(GetAttr|SetAttr|DelAttr|HasAttr|GetOptionalAttr)\w*|PyObject_GenericGetAttr",
    # Truth, rich comparison, hashing and text consult the type's slots.
    "protocol": r"PyObject_(IsTrue|Not|RichCompare\w*|Hash|Str|Repr|ASCII|Bytes|Format|Dir|"
                r"IsInstance|IsSubclass|GetItem|SetItem|DelItem)",
    # The buffer protocol runs __buffer__ and __release_buffer__.
    "buffer": r"PyObject_GetBuffer|PyBuffer_Release",
    # Conversions through __float__, __index__ and the number slots, and the
    # argument parsers that make them.
    "conversion": r"PyNumber_\w+|PyFloat_AsDouble|PyLong_As(Long|LongLong|Int|Int32|Int64|"
                  r"LongAndOverflow|LongLongAndOverflow|NativeBytes|UnsignedLongMask)|PyArg_(Va)?Parse\w*",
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
    # Raising replaces the current error, if one is set, and so releases it
    # (its __del__ may run), whatever the class; and it makes an instance of
    # the class, whose __new__ and __init__ may be Python code. Normalizing
    # makes one of the class already set.
    "raise": r"PyErr_(SetObject|SetString|SetNone|Format|FormatV|NoMemory|BadArgument|BadInternalCall|"
             r"SetFromErrno\w*|SetFromWindowsErr\w*|SetExcFromWindowsErr\w*|SetImportError\w*|SyntaxLocation\w*|"
             r"NormalizeException)",
    # A warning goes through the warnings module: its filters, showwarning.
    "warning": r"PyErr_(Warn\w*|ResourceWarning)",
    # Attaching, and waits that detach while they wait.
    "attach": r"PyEval_(RestoreThread|AcquireThread|AcquireLock)|PyGILState_Ensure|PyMutex_Lock|"
              r"PyThread_acquire_lock\w*",
}

# Members of our table of NumPy's functions (python/numpy_api.h) that may run
# Python code (a dtype looked up by name, NumPy's own MemoryError class made
# when an array cannot be allocated): listed when called.
NUMPY_CALLS = {"call": r"descr_converter2|new_from_descr"}

# The formatters of text whose format may ask for the repr, str or ascii of an
# argument.
FORMATTERS = {"format": r"PyUnicode_FromFormatV?"}

# Blanks between tokens: white space, line breaks and the preprocessor's line
# continuations (comments are blanked beforehand).
GAP = r"(?:\s|\\\n)*"


def alternatives(families):
    return "|".join(f"(?:{p})" for p in families.values())


# A use of a C-API name: the name as a token.
NAME = re.compile(r"\b(" + alternatives(CALLOUTS) + r")\b")
# A call of a member of the NumPy table: followed by "(".
NUMPY_CALL = re.compile(r"\b(" + alternatives(NUMPY_CALLS) + rf"){GAP}\(")
FORMATTER = re.compile(r"\b(" + alternatives(FORMATTERS) + r")\b")
FAMILY = [(family, re.compile(rf"\b(?:{pattern})\b"))
          for families in (CALLOUTS, NUMPY_CALLS, FORMATTERS) for family, pattern in families.items()]

# The format argument of a formatter: the "(" and one or more adjacent
# string literals (of any encoding prefix), up to the next argument or the
# closing ")".
STRING = r'(?:u8|u|U|L)?"((?:\\.|[^"\\\n])*)"'
FORMAT_ARGUMENT = re.compile(rf'{GAP}\({GAP}((?:{STRING}{GAP})+)[,)]')
# A conversion of the format: flags, width, precision, length and the letter.
CONVERSION = re.compile(r"%(?:%|[-+ #0]*(?:\*|\d+)?(?:\.(?:\*|\d+))?(?:hh|h|ll|l|z|t|j)?([A-Za-z]))")
# Conversions that run Python code.
RUNS_CODE = {"R", "S", "A"}
# Escapes within a format that stand for themselves or for a character other
# than "%" (any other escape might spell a conversion in octal or hex).
PLAIN_ESCAPE = re.compile(r"\\[\\\"'?abfnrtv]")

# Comments, string or character literals (raw strings included), and
# numbers: comments and literals are replaced by blanks of the same line
# structure so that line numbers stay right; a number is kept, and is matched
# only so that a digit separator in it (1'000) opens no character literal.
LEXEMES = re.compile(
    r'(?P<comment>//[^\n]*|/\*.*?\*/)'
    r'|(?P<raw>(?<!\w)(?:u8|u|U|L)?R"(?P<delimiter>[^()\\\s"]{0,16})\(.*?\)(?P=delimiter)")'
    r'|(?P<string>"(?:\\.|[^"\\\n])*")'
    r"|(?P<number>(?<![\w.])\.?\d(?:[eEpP][+-]|'(?=[0-9A-Za-z_])|[\w.])*)"
    r"|(?P<character>'(?:\\.|[^'\\\n])*')",
    re.S)


def blanked(text, strings=True):
    """`text` with its comments blanked, and its string and character
    literals too unless `strings` is false."""
    def blank(match):
        if match.lastgroup == "number" or (not strings and match.lastgroup in ("string", "raw")):
            return match.group(0)
        return re.sub(r"[^\n]", " ", match.group(0))
    return LEXEMES.sub(blank, text)


def family_of(name):
    return next(family for family, pattern in FAMILY if pattern.fullmatch(name))


def format_runs_code(with_strings, after):
    """Whether the use of a formatter ending at `after` (in the text with its
    literals kept) may run Python code: its format is not a literal, or asks
    for one of RUNS_CODE."""
    argument = FORMAT_ARGUMENT.match(with_strings, after)
    if argument is None:
        return True
    fmt = "".join(m.group(1) for m in re.finditer(STRING, argument.group(1)))
    if "\\" in PLAIN_ESCAPE.sub("", fmt):
        return True
    return any(conversion.group(1) in RUNS_CODE for conversion in CONVERSION.finditer(fmt))


def uses(text):
    """The call-outs of one source: (offset, name) of each, in order."""
    code = blanked(text)
    found = [(m.start(), m.group(1)) for m in NAME.finditer(code)]
    found += [(m.start(), m.group(1)) for m in NUMPY_CALL.finditer(code)]
    with_strings = blanked(text, strings=False)
    found += [(m.start(), m.group(1)) for m in FORMATTER.finditer(code) if format_runs_code(with_strings, m.end())]
    return code, sorted(found)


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
        code, found = uses(text)
        for offset, name in found:
            number = code.count("\n", 0, offset) + 1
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
