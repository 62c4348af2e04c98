// The CHOLMOD engine policy (see sparse/engine_policy.h): symmetric positive
// definite matrices read from their upper triangle, factorized LL'.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "cholmod/pattern.h"
#include "cholmod/solve.h"
#include "sparse/engine_policy.h"
#include "sparse/pattern_cache.h"
#include "sparse/settings.h"
#include "sparse/token_registry.h"

namespace korvane {

struct Cholmod {
  using Scalar = double;
  static constexpr ffi::DataType kDtype = ffi::DataType::F64;      // values, right-hand sides
  static constexpr ffi::DataType kRealDtype = ffi::DataType::F64;  // log-determinants
  static constexpr const char* prefix = "korvane: ";
  static constexpr const char* kEmptyRowOrColumn = "korvane: matrix is not positive definite";

  using Pattern = CholPattern;
  using Numeric = CholNumeric;
  using Held = HeldFactor<CholPattern, CholNumeric>;
  using Recycled = FactorPtr;  // a victim's LL' storage, refactorized in place
  static constexpr bool kRecycles = true;
  static constexpr bool kResolveSharedOnce = true;

  static PatternCache<Pattern>& patterns();
  static TokenRegistry<Held>& registry();
  static std::atomic<uint64_t>& capacity() { return num_cache_size; }
  static std::atomic<uint64_t>& counter() { return chol_factorization_count; }

  // The pattern cache behind a per-thread memo of the last pattern used.
  static ffi::ErrorOr<CholPatternRef> find_pattern(const int32_t* Ai, const int32_t* Aj, const double* values,
                                                   int64_t nnz, int64_t n);
  static ffi::ErrorOr<CholPatternRef> analyse(const int32_t* Ai, const int32_t* Aj, const double*, int64_t nnz,
                                              int64_t n) {
    return chol_analyse(Ai, Aj, nnz, n);
  }
  static ffi::ErrorOr<CholNumericRef> factorize(Pattern& p, const double* Ax, int64_t nnz, Recycled r) {
    return chol_factorize(p, Ax, nnz, std::move(r));
  }
  static Recycled detach(Numeric& num) { return std::move(num.factor); }
  static bool valid_op(int64_t mode) { return chol_valid_mode(mode); }
  static ffi::Error solve(Pattern&, Numeric& num, int64_t mode, const double* b, int64_t n, int64_t nrhs,
                          double* x) {
    return chol_solve_one(num.factor.get(), static_cast<int>(mode), b, n, nrhs, x);
  }
  static double log_abs_det(const Pattern&, const Numeric& num) { return num.logdet; }
};

}  // namespace korvane
