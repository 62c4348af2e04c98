// The KLU engine policy (see sparse/engine_policy.h): general square
// matrices, factorizations recycled through klu_refactor.
#pragma once
#include <klu.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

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

struct KluNumericFree {
  void operator()(klu_numeric* numeric) const;
};
using KluNumericPtr = std::unique_ptr<klu_numeric, KluNumericFree>;

struct KluSymbolicFree {
  void operator()(klu_symbolic* symbolic) const;
};

struct KluNumeric {
  KluNumericPtr numeric;   // empty for the empty system
  std::mutex solve_mutex;  // held by solves that use the factor's own scratch
  MemoryCharge charge{klu_factor_bytes};
};

struct KluPattern : PatternKey, CscPattern, NumericSlots<KluNumeric> {
  std::unique_ptr<klu_symbolic, KluSymbolicFree> symbolic;  // empty for the empty system
};

using KluPatternRef = std::shared_ptr<KluPattern>;
using KluNumericRef = std::shared_ptr<KluNumeric>;

ffi::ErrorOr<KluPatternRef> klu_analyse(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n);
ffi::ErrorOr<KluNumericRef> klu_factorize(KluPattern& p, const double* Ax, int64_t nnz, KluNumericPtr recycled);
ffi::Error klu_solve_one(const KluPattern& pattern, KluNumeric& numeric, bool trans, const double* b, int64_t n,
                         int64_t nrhs, double* x);
double klu_log_abs_det(const double* Udiag, const double* Rs, int64_t n);
// Sign of det A from the factors: the diagonal of U and the parities of the
// row (final pivot) and column permutations; the row scaling is positive.
double klu_sign_of_det(const klu_symbolic* symbolic, const klu_numeric* numeric, int64_t n);

struct Klu {
  using Scalar = double;
  static constexpr ffi::DataType kDtype = ffi::DataType::F64;      // values, right-hand sides
  static constexpr ffi::DataType kRealDtype = ffi::DataType::F64;  // log-determinants
  static constexpr const char* prefix = "korvane(klu): ";
  static constexpr const char* kEmptyRowOrColumn =
      "korvane(klu): klu_factor failed (status 1; matrix may be singular)";

  using Pattern = KluPattern;
  using Numeric = KluNumeric;
  using Held = HeldFactor<KluPattern, KluNumeric>;
  using Recycled = KluNumericPtr;  // a victim's factor, refactorized with the old pivot order
  static constexpr bool kRecycles = true;
  static constexpr bool kResolveSharedOnce = false;

  static PatternCache<Pattern>& patterns();
  static TokenRegistry<Held>& registry();
  static std::atomic<uint64_t>& capacity() { return lu_cache_size; }
  static std::atomic<uint64_t>& counter() { return klu_factorization_count; }

  static ffi::ErrorOr<KluPatternRef> find_pattern(const int32_t* Ai, const int32_t* Aj, const double* values,
                                                  int64_t nnz, int64_t n) {
    return cached_pattern<Klu>(Ai, Aj, values, nnz, n);
  }
  static ffi::ErrorOr<KluPatternRef> analyse(const int32_t* Ai, const int32_t* Aj, const double*, int64_t nnz,
                                             int64_t n) {
    return klu_analyse(Ai, Aj, nnz, n);
  }
  static ffi::ErrorOr<KluNumericRef> factorize(Pattern& p, const double* Ax, int64_t nnz, Recycled r) {
    return klu_factorize(p, Ax, nnz, std::move(r));
  }
  static Recycled detach(Numeric& num) { return std::move(num.numeric); }
  static bool valid_op(int64_t) { return true; }
  static ffi::Error solve(Pattern& p, Numeric& num, int64_t trans, const double* b, int64_t n, int64_t nrhs,
                          double* x) {
    return klu_solve_one(p, num, trans != 0, b, n, nrhs, x);
  }
  static double log_abs_det(const Pattern& p, const Numeric& num) {
    if (p.n == 0) return 0.0;  // empty system: no factor, det 1
    return klu_log_abs_det(static_cast<const double*>(num.numeric->Udiag), num.numeric->Rs, p.n);
  }
  static double sign_of_det(const Pattern& p, const Numeric& num) {
    return p.n == 0 ? 1.0 : klu_sign_of_det(p.symbolic.get(), num.numeric.get(), p.n);
  }
};

}  // namespace korvane
