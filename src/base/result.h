// Errors as values: every fallible operation returns Result<T>, a T or an ErrorValue.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace pexal {

// The Python exception an error becomes at the boundary. `Python` carries an
// exception that Python code raised (held opaquely, see ErrorValue::payload);
// `Abort` ends the call with the module's own exception for calls that broke
// an operation's assumptions (stale tape, axis out of range).
enum class ErrorKind : unsigned char {
  TypeError,
  ValueError,
  RuntimeError,
  MemoryError,
  Python,
  Abort,
};

struct ErrorValue {
  ErrorKind kind = ErrorKind::RuntimeError;
  std::string message;
  // For ErrorKind::Python: the raised exception object, owned through a
  // deleter that the binding layer supplies. The core never looks inside.
  std::shared_ptr<void> payload;

  static ErrorValue type_error(std::string m) { return {ErrorKind::TypeError, std::move(m), nullptr}; }
  static ErrorValue value_error(std::string m) { return {ErrorKind::ValueError, std::move(m), nullptr}; }
  static ErrorValue runtime_error(std::string m) { return {ErrorKind::RuntimeError, std::move(m), nullptr}; }
  static ErrorValue memory_error(std::string m) { return {ErrorKind::MemoryError, std::move(m), nullptr}; }
  static ErrorValue abort(std::string m) { return {ErrorKind::Abort, std::move(m), nullptr}; }
};

// The error every failed allocation reports; it becomes MemoryError.
inline ErrorValue out_of_memory() { return ErrorValue::memory_error("cannot allocate memory for the result"); }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(ErrorValue error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  ErrorValue& error() & { return std::get<1>(v_); }
  const ErrorValue& error() const& { return std::get<1>(v_); }
  ErrorValue&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, ErrorValue> v_;
};

// Success without a value.
struct Ok {};
using Status = Result<Ok>;

[[noreturn]] inline void check_failed(const char* expr, const char* file, int line) noexcept {
  std::fprintf(stderr, "pexal: internal invariant broken: %s at %s:%d\n", expr, file, line);
  std::abort();
}

}  // namespace pexal

// Early return of the error of a Result-valued expression; binds the value.
#define PEXAL_CONCAT_INNER(a, b) a##b
#define PEXAL_CONCAT(a, b) PEXAL_CONCAT_INNER(a, b)
#define TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                    \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
#define TRY_ASSIGN(lhs, expr) TRY_ASSIGN_IMPL(PEXAL_CONCAT(try_tmp_, __LINE__), lhs, expr)
#define TRY(expr)                                          \
  do {                                                     \
    auto try_status_ = (expr);                             \
    if (!try_status_.ok()) return std::move(try_status_).error(); \
  } while (0)

// A broken internal invariant (a bug, never bad input).
#define CHECK(expr) \
  ((expr) ? (void)0 : ::pexal::check_failed(#expr, __FILE__, __LINE__))
