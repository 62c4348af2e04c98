// Solving with a Cholesky factor in any of CHOLMOD's nine systems, with many
// right-hand-side columns split into panels on worker threads.
#pragma once
#include <cholmod.h>

#include <cstdint>

#include "cholmod/pattern.h"
#include "base/errors.h"
#include "sparse/columns.h"

namespace korvane {

constexpr int64_t kCholModes = 9;
inline bool chol_valid_mode(int64_t mode) { return static_cast<uint64_t>(mode) < kCholModes; }

// Solves columns [col0, col0 + ncols) of B (laid out as cols says) into out,
// laid out alike. S is double or std::complex<double>, the factor's own
// value type.
template <class S>
ffi::Error chol_solve_panel(cholmod_factor* factor, int mode, const S* B, Columns cols, int64_t col0, int64_t ncols,
                            S* out);

// All nrhs columns of B; ld as in Columns (nrhs for a row-major (n, nrhs) B).
template <class S>
ffi::Error chol_solve_one(cholmod_factor* factor, int mode, const S* B, int64_t n, int64_t nrhs, S* out,
                          int64_t ld);

}  // namespace korvane
