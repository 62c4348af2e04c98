// Solving with a Cholesky factor in any of CHOLMOD's nine systems, with many
// right-hand-side columns split into panels on worker threads.
#pragma once
#include <cholmod.h>

#include <cstdint>

#include "ffi/errors.h"

namespace korvane {

constexpr int64_t kCholModes = 9;
inline bool chol_valid_mode(int64_t mode) { return static_cast<uint64_t>(mode) < kCholModes; }

// Solves columns [col0, col0 + ncols) of the row-major n x ld array B into
// out. S is double or std::complex<double>, the factor's own value type.
template <class S>
ffi::Error chol_solve_panel(cholmod_factor* factor, int mode, const S* B, int64_t n, int64_t ld, int64_t col0,
                            int64_t ncols, S* out);

template <class S>
ffi::Error chol_solve_one(cholmod_factor* factor, int mode, const S* B, int64_t n, int64_t nrhs, S* out);

}  // namespace korvane
