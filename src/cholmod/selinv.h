// Selected inversion: entries of inv(A) on the pattern of the Cholesky factor.
#pragma once
#include <cstdint>

#include "cholmod/pattern.h"
#include "base/errors.h"

namespace korvane {

// Gives the numeric its simplicial LDL' copy, once.
ffi::Error ensure_ldl_copy(CholNumeric& numeric);

// Writes nnz values: output[e] is inv(A) at (ai_key[e], aj_key[e]). S is the
// factor's value type (double, or std::complex<double> for Hermitian A).
template <class S>
ffi::Error selected_inverse(const CholPattern& pattern, CholNumeric& numeric, int64_t nnz, S* output);

// The selected inverse z and its derivative dz in the direction dAx (real
// values): dz = -(Z dA Z) read at the entries, by forward-mode
// differentiation of the LDL' factorization on its pattern and of the
// recurrences. With fold, every entry of dAx counts at its mirror in the
// upper triangle (the input of the transposed map), not only those read.
ffi::Error selected_inverse_jvp(const CholPattern& pattern, CholNumeric& numeric, int64_t nnz, const double* dAx,
                                bool fold, double* z, double* dz);

}  // namespace korvane
