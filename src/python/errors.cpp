// ErrorValue to Python exception and back; argument notes; the aborted-call class.
#include "python/errors.h"

#include "python/once.h"

namespace pexal::py {

namespace {

// The payload deleter: the last holder of a carried exception may let go of
// it on any path, so it attaches to the interpreter for the release.
void release_exception(void* exc) noexcept {
  const PyGILState_STATE state = callout::ensure_attached();
  release_ref(static_cast<PyObject*>(exc));
  callout::release_attached(state);
}

ErrorValue carry(PyObject* exc) noexcept {
  ErrorValue e;
  e.kind = ErrorKind::Python;
  try {
    e.payload = std::shared_ptr<void>(exc, release_exception);
  } catch (...) {
    // Could not even allocate the control block. The constructor has already
    // passed `exc` to the deleter, which released it: the exception is lost,
    // so report the exhaustion itself.
    e.kind = ErrorKind::MemoryError;
  }
  return e;
}

PyObject* kind_class(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::TypeError: return PyExc_TypeError;
    case ErrorKind::ValueError: return PyExc_ValueError;
    case ErrorKind::RuntimeError: return PyExc_RuntimeError;
    case ErrorKind::MemoryError: return PyExc_MemoryError;
    case ErrorKind::Python:
    case ErrorKind::Abort: break;
  }
  return nullptr;
}

OnceObject g_aborted_call;

// Sets `cls` with the whole message: a text from the caller (a dtype name)
// may hold a NUL, which a C string would cut short.
void set_message(PyObject* cls, const std::string& message) noexcept {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;  // the decoding error is set instead
  callout::set_error_object(cls, text);
  release_ref(text);
}

}  // namespace

ErrorValue fetch_error() noexcept {
  PyObject* exc = callout::take_error();
  if (exc == nullptr) {
    // A C-API call signalled failure without setting an exception.
    callout::set_error_string(PyExc_SystemError, "error return without exception set");
    exc = callout::take_error();
  }
  return carry(exc);
}

bool error_is_exception() noexcept { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }

bool discard_if_exception() noexcept {
  if (!error_is_exception()) return false;
  callout::clear_error();
  return true;
}

Status discard_error() noexcept {
  if (discard_if_exception()) return Ok{};
  return fetch_error();
}

void raise(ErrorValue error) noexcept {
  switch (error.kind) {
    case ErrorKind::Python:
      if (error.payload) {
        callout::set_error(Py_NewRef(static_cast<PyObject*>(error.payload.get())));
        return;
      }
      callout::set_error_string(PyExc_SystemError, "carried exception missing");
      return;
    case ErrorKind::Abort: {
      PyObject* cls = aborted_call_type();
      if (cls != nullptr) set_message(cls, error.message);
      return;
    }
    case ErrorKind::MemoryError:
      if (error.message.empty()) {
        callout::no_memory();
        return;
      }
      break;
    default: break;
  }
  set_message(kind_class(error.kind), error.message);
}

PyRef make_exception(ErrorValue error) noexcept {
  raise(std::move(error));
  return PyRef::steal(callout::take_error());
}

ErrorValue with_note(ErrorValue error, const char* param) noexcept {
  PyRef exc = make_exception(std::move(error));
  if (!exc) return fetch_error();
  PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", param));
  PyRef added;
  if (note) added = PyRef::steal(callout::call_method_one_arg(exc.get(), "add_note", note.get()));
  if (!added) {
    // The note is left out; an interrupt or exit meanwhile is not.
    if (Status discarded = discard_error(); !discarded.ok()) return std::move(discarded).error();
  }
  return carry(exc.release());
}

std::string type_qualname(PyTypeObject* type) {
  PyRef name = PyRef::steal(PyType_GetQualName(type));
  if (name) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size)) return std::string(text, size);
  }
  callout::clear_error();
  return type->tp_name;
}

ErrorValue not_an_instance(PyObject* obj, const char* expected) {
  std::string m;
  if (obj == Py_None) {
    m = "'None' is not an instance of '";
  } else {
    m = "'";
    m.append(type_qualname(Py_TYPE(obj)));
    m.append("' object is not an instance of '");
  }
  m.append(expected);
  m.push_back('\'');
  return ErrorValue::type_error(std::move(m));
}

PyObject* aborted_call_type() noexcept {
  return g_aborted_call.get_or_make([] {
    return PyErr_NewExceptionWithDoc(
        "pexal.AbortedCall",
        "Raised when a call breaks an operation's own assumptions (an axis out of range, a node id that the "
        "calling thread's tape does not hold). It derives from BaseException, so `except Exception` does not "
        "catch it.",
        PyExc_BaseException, nullptr);
  });
}

}  // namespace pexal::py
