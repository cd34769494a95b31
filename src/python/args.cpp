// Argument binding and the conversions of bound arguments.
#include "python/args.h"

#include <algorithm>
#include <string>

#include "python/errors.h"
#include "python/callout.h"

namespace pexal::py {

namespace {

// Error texts are built out of line: binding succeeds on the hot path.
[[gnu::cold]] ErrorValue too_many_positional(const Signature& sig, Py_ssize_t given) {
  // Worded like the interpreter's own message: with required 1 and count 2, a call given 3
  // arguments reads "takes from 1 to 2 positional arguments but 3 were given". When every
  // parameter is required, it reads "takes 2".
  std::string m = sig.full_name;
  if (sig.required == sig.count)
    m += " takes " + std::to_string(sig.count);
  else
    m += " takes from " + std::to_string(sig.required) + " to " + std::to_string(sig.count);
  m += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  return ErrorValue::type_error(std::move(m));
}

[[gnu::cold]] ErrorValue keyword_error(const Signature& sig, const char* what, PyObject* keyword) {
  // The keyword is printed by the interpreter's formatter, which copes with
  // any str (a lone surrogate included).
  callout::format_error(PyExc_TypeError, "%s %s '%U'", sig.full_name, what, keyword);
  // format_error leaves the TypeError set; fetch_error moves it into the returned value, so the
  // error indicator is clear again.
  return fetch_error();
}

// The missing ones are counted first so the separators can follow the interpreter's wording. With
// three missing, after 'a' listed is 1 and 1 + 1 != 3 gives ", ", and after 'b' listed + 1 == 3
// gives ", and ", so the text reads "'a', 'b', and 'c'". Two missing read "'a' and 'b'".
[[gnu::cold]] ErrorValue missing(const Signature& sig, PyObject* const* out) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < sig.required; ++i) count += out[i] == nullptr;
  std::string names;
  std::size_t listed = 0;
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (out[i] != nullptr) continue;
    if (listed > 0) {
      if (count == 2)
        names += " and ";
      else if (listed + 1 == count)
        names += ", and ";
      else
        names += ", ";
    }
    names += std::string("'") + sig.names[i] + "'";
    ++listed;
  }
  return ErrorValue::type_error(std::string(sig.full_name) + " missing " + std::to_string(count) + " required positional " +
                                (count == 1 ? "argument" : "arguments") + ": " + names);
}

// Binds one keyword; false with `error` set when it fails.
Status bind_keyword(const Signature& sig, PyObject* keyword, PyObject* value, Py_ssize_t nargs, PyObject** out) {
  for (std::size_t i = 0; i < sig.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, sig.names[i]) != 0) continue;
    // A name already filled by position (its index below nargs) or by an earlier keyword is a
    // duplicate, and it is reported before anything is stored.
    if (static_cast<Py_ssize_t>(i) < nargs || out[i] != nullptr)
      return keyword_error(sig, "got multiple values for argument", keyword);
    out[i] = value;
    return Ok{};
  }
  return keyword_error(sig, "got an unexpected keyword argument", keyword);
}

Status bind_positional(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
  // Clearing every slot first lets keyword binding and check_required read null as absent.
  for (std::size_t i = 0; i < sig.count; ++i) out[i] = nullptr;
  if (nargs > static_cast<Py_ssize_t>(sig.count)) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  return Ok{};
}

Status check_required(const Signature& sig, PyObject* const* out) {
  for (std::size_t i = 0; i < sig.required; ++i)
    if (out[i] == nullptr) return missing(sig, out);
  return Ok{};
}

}  // namespace

Status bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out) {
  TRY(bind_positional(sig, args, nargs, out));
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // Under vectorcall the keyword values follow the positional ones in args, so the k-th name in
    // kwnames pairs with args[nargs + k].
    for (Py_ssize_t k = 0; k < nkw; ++k) TRY(bind_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, out));
  }
  return check_required(sig, out);
}

Status bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  // A tuple's items are its own array, so this path binds positionals through the same code as the
  // fastcall one.
  TRY(bind_positional(sig, PySequence_Fast_ITEMS(args), nargs, out));
  // Dict iteration follows insertion order, so keywords are checked in the order they were passed.
  if (kwargs != nullptr) {
    // The dict is the call's own, made for this call: nobody else mutates it.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) TRY(bind_keyword(sig, key, value, nargs, out));
  }
  return check_required(sig, out);
}

Result<std::uint64_t> to_u64(PyObject* obj) {
  PyRef index;
  // Anything other than an int goes through __index__; `index` holds the new int so that obj stays
  // valid while it is read.
  if (!PyLong_Check(obj)) {
    index = PyRef::steal(callout::index(obj));
    if (!index) return fetch_error();
    obj = index.get();
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  // All bits set is a real result (2^64 - 1), so only a set error marks failure; a negative int
  // raises OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetch_error();
  return static_cast<std::uint64_t>(v);
}

// The length is only a hint; a huge one (a long range) must not reserve memory.
constexpr Py_ssize_t kMaxReservedAxes = 64;

Result<Shape> to_shape(PyObject* obj) {
  if (PyUnicode_Check(obj)) return ErrorValue::type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) return not_an_instance(obj, "Sequence");
  Shape shape;
  const Py_ssize_t hint = callout::sequence_size(obj);
  // A failed size hint is dropped when it is an ordinary Exception (no __len__, say); anything
  // else, such as KeyboardInterrupt, is returned.
  if (hint < 0)
    TRY(discard_error());
  else
    shape.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(hint, kMaxReservedAxes)));
  PyRef iter = PyRef::steal(callout::get_iter(obj));
  if (!iter) return fetch_error();
  while (PyRef item = PyRef::steal(callout::iter_next(iter.get()))) {
    TRY_ASSIGN(std::uint64_t length, to_u64(item.get()));
    shape.push_back(length);
  }
  // iter_next returns null both at the end and when the iterator raises, and only the second
  // leaves an error set. An empty sequence gives an empty shape.
  if (PyErr_Occurred()) return fetch_error();
  return shape;
}

Result<double> to_number(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  const double v = callout::as_double(obj);
  // -1.0 is also a genuine result, so failure is told apart by the error indicator.
  if (v == -1.0 && PyErr_Occurred()) return fetch_error();
  return v;
}

}  // namespace pexal::py
