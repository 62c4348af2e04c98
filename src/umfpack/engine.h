// The UMFPACK engine policy (see sparse/engine_policy.h): general square
// matrices, analysed with their first values, solved without locks.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "ffi/errors.h"
#include "sparse/coo.h"
#include "sparse/engine_policy.h"
#include "sparse/memory_budget.h"
#include "sparse/numeric_cache.h"
#include "sparse/pattern_cache.h"
#include "sparse/pattern_key.h"
#include "sparse/settings.h"
#include "sparse/token_registry.h"

namespace korvane {

struct UmfNumericFree {
  void operator()(void* numeric) const;
};
struct UmfSymbolicFree {
  void operator()(void* symbolic) const;
};

struct UmfNumeric {
  std::unique_ptr<void, UmfNumericFree> numeric;  // only read once made; empty for the empty system
  MemoryCharge charge{umf_factor_bytes};
};

struct UmfPattern : PatternKey, CscPattern, NumericSlots<UmfNumeric> {
  std::unique_ptr<void, UmfSymbolicFree> symbolic;  // empty for the empty system
};

using UmfPatternRef = std::shared_ptr<UmfPattern>;
using UmfNumericRef = std::shared_ptr<UmfNumeric>;

// values (may be null) seed the analysis.
ffi::ErrorOr<UmfPatternRef> umf_analyse(const int32_t* Ai, const int32_t* Aj, const double* values, int64_t nnz,
                                        int64_t n);
ffi::ErrorOr<UmfNumericRef> umf_factorize(UmfPattern& p, const double* Ax, int64_t nnz);
ffi::Error umf_solve_one(const UmfNumeric& numeric, bool trans, const double* b, int64_t n, int64_t nrhs, double* x);
double umf_log_abs_det(void* numeric);
// Sign of det A: the sign of UMFPACK's determinant mantissa (0 when singular).
double umf_sign_of_det(void* numeric);

struct Umfpack {
  using Scalar = double;
  static constexpr ffi::DataType kDtype = ffi::DataType::F64;      // values, right-hand sides
  static constexpr ffi::DataType kRealDtype = ffi::DataType::F64;  // log-determinants
  static constexpr const char* prefix = "korvane(umfpack): ";
  static constexpr const char* kEmptyRowOrColumn =
      "korvane(umfpack): umfpack_di_numeric failed (status 1; matrix may be singular)";

  using Pattern = UmfPattern;
  using Numeric = UmfNumeric;
  using Held = HeldFactor<UmfPattern, UmfNumeric>;
  using Recycled = std::nullptr_t;  // UMFPACK has no refactorization
  static constexpr bool kRecycles = false;
  static constexpr bool kResolveSharedOnce = false;

  static PatternCache<Pattern>& patterns();
  static TokenRegistry<Held>& registry();
  static std::atomic<uint64_t>& capacity() { return umf_cache_size; }
  static std::atomic<uint64_t>& counter() { return umf_factorization_count; }

  static ffi::ErrorOr<UmfPatternRef> find_pattern(const int32_t* Ai, const int32_t* Aj, const double* values,
                                                  int64_t nnz, int64_t n) {
    return cached_pattern<Umfpack>(Ai, Aj, values, nnz, n);
  }
  static ffi::ErrorOr<UmfPatternRef> analyse(const int32_t* Ai, const int32_t* Aj, const double* values,
                                             int64_t nnz, int64_t n) {
    return umf_analyse(Ai, Aj, values, nnz, n);
  }
  static ffi::ErrorOr<UmfNumericRef> factorize(Pattern& p, const double* Ax, int64_t nnz, Recycled) {
    return umf_factorize(p, Ax, nnz);
  }
  static Recycled detach(Numeric&) { return nullptr; }
  static bool valid_op(int64_t) { return true; }
  static ffi::Error solve(Pattern&, Numeric& num, int64_t trans, const double* b, int64_t n, int64_t nrhs,
                          double* x) {
    return umf_solve_one(num, trans != 0, b, n, nrhs, x);
  }
  static double log_abs_det(const Pattern& p, const Numeric& num) {
    return p.n == 0 ? 0.0 : umf_log_abs_det(num.numeric.get());  // empty system: det 1
  }
  static double sign_of_det(const Pattern& p, const Numeric& num) {
    return p.n == 0 ? 1.0 : umf_sign_of_det(num.numeric.get());
  }
};

}  // namespace korvane
