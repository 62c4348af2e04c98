// The error idiom of every function on a call's path: an ffi::Error (or an
// ffi::ErrorOr<T> carrying a result), built by invalid_argument or
// internal_error, and passed up by the two macros below.
#pragma once
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "xla/ffi/api/ffi.h"

namespace korvane {

namespace ffi = xla::ffi;

// A failed outcome that converts to ffi::Error and to any ffi::ErrorOr<T>, so
// one return statement serves functions of either kind.
struct Failure {
  ffi::Error error;
  operator ffi::Error() && { return std::move(error); }  // NOLINT
  template <class T>
  operator ffi::ErrorOr<T>() && {  // NOLINT
    return ffi::Unexpected<ffi::Error>(std::move(error));
  }
};

inline Failure invalid_argument(std::string message) {
  return {ffi::Error(ffi::ErrorCode::kInvalidArgument, std::move(message))};
}

inline Failure internal_error(std::string message) {
  return {ffi::Error(ffi::ErrorCode::kInternal, std::move(message))};
}

inline ffi::Error ok() { return ffi::Error::Success(); }

// The message every engine gives for memory it could not get.
inline std::string out_of_memory_message(const char* prefix, const std::string& detail) {
  return std::string(prefix) + "out of memory: " + detail;
}

// An exception that escaped korvane's own code (a handler, a panel worker),
// as the internal error the host sees: memory exhaustion says so in the words
// every library's own out-of-memory status gets; anything else is named.
inline Failure exception_failure(const std::exception* e, const char* where) {
  if (dynamic_cast<const std::bad_alloc*>(e))
    return internal_error(out_of_memory_message("korvane: ", std::string("an allocation failed (") + e->what() + ")"));
  return internal_error(std::string("korvane: ") + where + (e ? std::string(": ") + e->what() : std::string()));
}

}  // namespace korvane

#define KORVANE_CAT_(a, b) a##b
#define KORVANE_CAT(a, b) KORVANE_CAT_(a, b)

// Returns the failure of an ffi::Error-valued expression.
#define KORVANE_RETURN_IF_ERROR(expr)                                \
  do {                                                               \
    ::xla::ffi::Error korvane_error_ = (expr);                       \
    if (korvane_error_.failure())                                    \
      return ::korvane::Failure{std::move(korvane_error_)};          \
  } while (0)

// lhs = the value of an ffi::ErrorOr-valued expression, or return its failure;
// lhs may be a declaration ("auto x").
#define KORVANE_ASSIGN_OR_RETURN(lhs, expr) KORVANE_ASSIGN_OR_RETURN_(KORVANE_CAT(korvane_or_, __LINE__), lhs, expr)
#define KORVANE_ASSIGN_OR_RETURN_(tmp, lhs, expr)                    \
  auto tmp = (expr);                                                 \
  if (tmp.has_error()) return ::korvane::Failure{std::move(tmp).error()}; \
  lhs = std::move(tmp).value()
