// The two error codes every handler body uses.
#pragma once
#include <string>

#include "xla/ffi/api/ffi.h"

namespace korvane {

namespace ffi = xla::ffi;

inline ffi::Error invalid_argument(std::string message) {
  return ffi::Error(ffi::ErrorCode::kInvalidArgument, std::move(message));
}

inline ffi::Error internal_error(std::string message) {
  return ffi::Error(ffi::ErrorCode::kInternal, std::move(message));
}

inline bool is_ok(const ffi::Error& e) { return e.success(); }

}  // namespace korvane
