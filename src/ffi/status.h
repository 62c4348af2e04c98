// The status word of a target that reads its layout: which errors are a
// matrix's numerical failure (data, with throw 0) and which are the call's
// (always raised), told apart once for every engine from the messages its
// failures carry.
#pragma once
#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "base/errors.h"
#include "sparse/finite.h"

namespace korvane {

// Status codes, one int32 per matrix of a call.
constexpr int32_t kStatusOk = 0;
constexpr int32_t kStatusFailed = 1;     // not positive definite (CHOLMOD), singular (LU, LDL')
constexpr int32_t kStatusNonFinite = 2;  // NaN or Inf among the values

namespace status_detail {
inline bool starts_with(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }
inline bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace status_detail

// The status of error e from engine E's work on one matrix: kStatusFailed or
// kStatusNonFinite for a numerical failure, kStatusOk for anything else
// (bad arguments, other processes' tokens, memory): those stay errors.
template <class E>
int32_t failure_status(const ffi::Error& e) {
  using status_detail::ends_with;
  using status_detail::starts_with;
  if (e.success()) return kStatusOk;
  const std::string& m = e.message();
  const std::string prefix = E::prefix;
  if (!starts_with(m, prefix)) return kStatusOk;
  if (m == prefix + kNonFiniteValues) return kStatusNonFinite;
  // The factorization's own failure (CHOLMOD adds the failing column), an
  // infinite or NaN log-determinant, CHOLMOD's failed update, and the empty
  // token a failed factorization left (only ever seen with throw 0).
  if (starts_with(m, E::kEmptyRowOrColumn) || m == prefix + "matrix is singular" ||
      ends_with(m, " is not positive definite") || m == prefix + "invalid factor token (empty)")
    return kStatusFailed;
  return kStatusOk;
}

// What a failed matrix's results hold: NaN for values (complex: NaN in both
// parts), -1 for counts.
template <class T>
void fill_failed(T* p, int64_t count) {
  T value;
  if constexpr (std::is_integral_v<T>) {
    value = T(-1);
  } else if constexpr (std::is_floating_point_v<T>) {
    value = std::numeric_limits<T>::quiet_NaN();
  } else {
    using R = typename T::value_type;
    value = T(std::numeric_limits<R>::quiet_NaN(), std::numeric_limits<R>::quiet_NaN());
  }
  for (int64_t i = 0; i < count; ++i) p[i] = value;
}

// Error e of one matrix's work, settled: with throws, or when it is not a
// numerical failure, the error itself; else its code in *status and ok.
template <class E>
ffi::Error settle_failure(ffi::Error e, bool throws, int32_t* status) {
  if (e.success() || throws) return e;
  const int32_t code = failure_status<E>(e);
  if (code == kStatusOk) return e;
  *status = code;
  return ok();
}

}  // namespace korvane
