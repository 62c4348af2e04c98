// The KLU engine: patterns, cached factorizations with refactorization,
// solves and log-determinants.
#pragma once
#include <klu.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ffi/errors.h"
#include "sparse/coo.h"
#include "sparse/numeric_cache.h"
#include "sparse/pattern_cache.h"
#include "sparse/pattern_key.h"
#include "sparse/token_registry.h"

namespace korvane {

struct KluNumericFree {
  void operator()(klu_numeric* numeric) const;
};
using KluNumericPtr = std::unique_ptr<klu_numeric, KluNumericFree>;

struct KluSymbolicFree {
  void operator()(klu_symbolic* symbolic) const;
};

struct KluNumericHolder {
  KluNumericPtr numeric;
  std::mutex solve_mutex;  // held by solves that use the factor's own scratch
};

struct KluPattern : PatternKey, CscPattern, NumericSlots<KluNumericHolder> {
  std::unique_ptr<klu_symbolic, KluSymbolicFree> symbolic;
};

using KluPatternRef = std::shared_ptr<KluPattern>;
using KluNumericRef = std::shared_ptr<KluNumericHolder>;
using KluHeldFactor = HeldFactor<KluPattern, KluNumericHolder>;

PatternCache<KluPattern>& klu_pattern_cache();
TokenRegistry<KluHeldFactor>& klu_token_registry();

KluPatternRef klu_get_pattern(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n, std::string& message);
KluNumericRef klu_get_numeric(KluPattern& pattern, const double* Ax, int64_t nnz, std::string& message);
ffi::Error klu_solve_one(const KluPattern& pattern, KluNumericHolder& holder, bool trans, const double* b,
                         int64_t n, int64_t nrhs, double* x);
double klu_log_abs_det(const double* Udiag, const double* Rs, int64_t n);

struct KluEngine {
  using Pattern = KluPattern;
  using Numeric = KluNumericHolder;
  using Held = KluHeldFactor;
  static constexpr const char* prefix = "korvane(klu): ";
  // The factorization's own failure, for a matrix with an empty row or column.
  static constexpr const char* kEmptyRowOrColumn = "korvane(klu): klu_factor failed (status 1; matrix may be singular)";
  static constexpr bool kResolveSharedOnce = false;

  static KluPatternRef get_pattern(const int32_t* Ai, const int32_t* Aj, const double*, int64_t nnz, int64_t n,
                                   std::string& m) {
    return klu_get_pattern(Ai, Aj, nnz, n, m);
  }
  static KluNumericRef get_numeric(Pattern& p, const double* Ax, int64_t nnz, std::string& m) {
    return klu_get_numeric(p, Ax, nnz, m);
  }
  static bool valid_op(int64_t) { return true; }
  static ffi::Error solve(Pattern& p, Numeric& num, int64_t trans, const double* b, int64_t n, int64_t nrhs,
                          double* x) {
    return klu_solve_one(p, num, trans != 0, b, n, nrhs, x);
  }
  static double log_abs_det(const Pattern& p, const Numeric& num) {
    if (p.n == 0) return 0.0;  // empty system: no factor, det 1
    return klu_log_abs_det(static_cast<const double*>(num.numeric->Udiag), num.numeric->Rs, p.n);
  }
  static TokenRegistry<Held>& registry() { return klu_token_registry(); }
};

}  // namespace korvane
