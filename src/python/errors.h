// Translation between ErrorValue and Python exceptions, the notes that name a
// failed argument, and the exception class for aborted calls.
#pragma once

#include <string>

#include "base/result.h"
#include "python/py_ref.h"

namespace pexal::py {

// Takes the exception currently set and carries it as an ErrorKind::Python
// error (clearing it from the thread).
ErrorValue fetch_error() noexcept;

// Whether the current exception is an `Exception`, a failure that a caller
// may turn into a fallback or an error of its own. Any other `BaseException`
// (KeyboardInterrupt, SystemExit, an aborted call) is the user's interrupt or
// exit and is raised unchanged. False when none is set.
bool error_is_exception() noexcept;

// Drops the current exception when it is an `Exception`, for a caller that
// falls back on something else when a conversion fails. Any other
// `BaseException` (KeyboardInterrupt, SystemExit, an aborted call) is the
// user's interrupt or exit, not a failed conversion: it is fetched and
// returned, to be raised unchanged.
Status discard_error() noexcept;
// The same, for a caller that reports failure without a Result: true when
// the exception was dropped, false when it stays set.
bool discard_if_exception() noexcept;

// Sets `error` as the current exception.
void raise(ErrorValue error) noexcept;

// The exception object that `error` becomes, not set as current.
PyRef make_exception(ErrorValue error) noexcept;

// `error` as a Python exception carrying the note "while processing '<param>'";
// if the note cannot be added, the exception goes on without it.
ErrorValue with_note(ErrorValue error, const char* param) noexcept;

template <typename T>
Result<T> noted(Result<T> result, const char* param) noexcept {
  if (result.ok()) return result;
  return with_note(std::move(result).error(), param);
}

// The qualified name of an object's type ("list", "ndarray").
std::string type_qualname(PyTypeObject* type);

// TypeError "'{}' object is not an instance of '{}'", or "'None' is not an
// instance of '{}'" for None.
ErrorValue not_an_instance(PyObject* obj, const char* expected);

// The exception class for aborted calls (derived directly from BaseException),
// made on first need; null with the Python error set if it cannot be made.
PyObject* aborted_call_type() noexcept;

}  // namespace pexal::py
