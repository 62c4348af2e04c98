// The Cholesky engine as the generic handler bodies see it.
#pragma once
#include <string>

#include "cholmod/pattern.h"
#include "cholmod/solve.h"
#include "sparse/token_registry.h"

namespace korvane {

using CholHeldFactor = HeldFactor<CholPattern, CholNumeric>;
TokenRegistry<CholHeldFactor>& chol_token_registry();

struct CholEngine {
  using Pattern = CholPattern;
  using Numeric = CholNumeric;
  using Held = CholHeldFactor;
  static constexpr const char* prefix = "korvane: ";
  // The factorization's own failure, for a matrix with an empty row or column.
  static constexpr const char* kEmptyRowOrColumn = "korvane: matrix is not positive definite";
  static constexpr bool kResolveSharedOnce = true;

  static CholPatternRef get_pattern(const int32_t* Ai, const int32_t* Aj, const double*, int64_t nnz,
                                    int64_t n, std::string& m) {
    return chol_get_pattern(Ai, Aj, nnz, n, m);
  }
  static CholNumericRef get_numeric(Pattern& p, const double* Ax, int64_t nnz, std::string& m) {
    return chol_get_numeric(p, Ax, nnz, m);
  }
  static bool valid_op(int64_t mode) { return chol_valid_mode(mode); }
  static ffi::Error solve(Pattern&, Numeric& num, int64_t mode, const double* b, int64_t n, int64_t nrhs,
                          double* x) {
    return chol_solve_one(num.factor, static_cast<int>(mode), b, n, nrhs, x);
  }
  static double log_abs_det(const Pattern&, const Numeric& num) { return num.logdet; }
  static TokenRegistry<Held>& registry() { return chol_token_registry(); }
};

}  // namespace korvane
