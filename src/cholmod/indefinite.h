// The selected inverse of a symmetric (complex symmetric) matrix that need
// not be definite, with its determinant: korvane's own block LDL' on
// CHOLMOD's supernodal analysis, each supernode's diagonal block a pivot
// (Bunch-Kaufman inside it), then the Takahashi recurrences by supernodes.
// Pivots never cross supernodes, so the result is only trusted when a solve
// through the factors is backward stable; otherwise the caller is told to
// take an exact path that pivots freely (LU).
#pragma once
#include <cstdint>

#include "base/errors.h"

namespace korvane {

template <class S>
struct IndefiniteInverse {
  bool trusted = false;   // false: the block pivots were unstable; nothing else is set
  S sign{1};              // sign (a unit phase for complex values) of det A, 0 when singular
  double log_abs_det = 0;  // ln |det A|
};

// Z = inv(A) at each entry (ai[e], aj[e]) of A's upper triangle (ai <= aj <
// n, duplicates summed), S double or Complex. Indices are checked.
template <class S>
ffi::ErrorOr<IndefiniteInverse<S>> indefinite_selected_inverse(const int32_t* ai, const int32_t* aj, const S* ax,
                                                               int64_t nnz, int64_t n, S* z);

}  // namespace korvane
