// The KLU engine policies (see sparse/engine_policy.h): general square
// matrices, real or complex, factorizations recycled through klu_refactor.
#pragma once
#include <klu.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/errors.h"
#include "sparse/coo.h"
#include "sparse/engine_policy.h"
#include "sparse/memory_budget.h"
#include "sparse/numeric_cache.h"
#include "sparse/pattern_cache.h"
#include "sparse/pattern_key.h"
#include "sparse/settings.h"
#include "sparse/token_registry.h"
#include "sparse/value_type.h"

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
  // The factorized values in CSC order (double or packed complex words):
  // the residuals of iterative refinement.
  std::vector<double> values;
  std::mutex solve_mutex;  // held by solves that use the factor's own scratch
  MemoryCharge charge{klu_factor_bytes};
};

struct KluPattern : PatternKey, CscPattern, NumericSlots<KluNumeric> {
  std::unique_ptr<klu_symbolic, KluSymbolicFree> symbolic;  // empty for the empty system
};

using KluPatternRef = std::shared_ptr<KluPattern>;
using KluNumericRef = std::shared_ptr<KluNumeric>;

ffi::ErrorOr<KluPatternRef> klu_analyse(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n);
// S is double (klu_*) or Complex (klu_z_*), instantiated in engine.cc.
template <class S>
ffi::ErrorOr<KluNumericRef> klu_factorize(KluPattern& p, const S* Ax, int64_t nnz, KluNumericPtr recycled);
// trans: 0 solves A x = b, 1 A^T x = b, 2 A^H x = b.
template <class S>
ffi::Error klu_solve_one(const KluPattern& pattern, KluNumeric& numeric, int trans, const S* b, int64_t n,
                         int64_t nrhs, S* x, int64_t ld);
template <class S>
double klu_log_abs_det(const S* Udiag, const double* Rs, int64_t n);
// Sign (real) or phase (complex) of det A from the factors: the diagonal of
// U and the parities of the row (final pivot) and column permutations; the
// row scaling is positive.
template <class S>
S klu_sign_of_det(const klu_symbolic* symbolic, const klu_numeric* numeric, int64_t n);

// d ln|det A| / dA at the COO positions: (inv A)(j, i) for entry (i, j),
// by selected inversion of the factors (sparse/lu_selinv.h).
template <class S>
ffi::Error klu_logdet_grad(const KluPattern& p, KluNumeric& numeric, int64_t nnz, S* out);

template <class S>
struct KluEngine {
  static constexpr const char* kName = "klu";  // korvane's name of the engine
  using Scalar = S;
  using Wide = S;
  static constexpr ffi::DataType kDtype = ValueType<S>::kDtype;          // values, right-hand sides
  static constexpr ffi::DataType kRealDtype = ValueType<S>::kRealDtype;  // log-determinants
  static constexpr const char* prefix = "korvane(klu): ";
  static constexpr const char* kEmptyRowOrColumn =
      "korvane(klu): klu_factor failed (status 1; matrix may be singular)";

  using Pattern = KluPattern;
  using Numeric = KluNumeric;
  using Held = HeldFactor<KluPattern, KluNumeric>;
  using Recycled = KluNumericPtr;  // a victim's factor, refactorized with the old pivot order
  static constexpr bool kRecycles = true;
  static constexpr bool kResolveSharedOnce = false;

  // One cache and registry per value type: a factorization never serves
  // values of another type.
  static PatternCache<Pattern>& patterns();
  static TokenRegistry<Held>& registry();
  static std::atomic<uint64_t>& capacity() { return lu_cache_size; }
  static constexpr std::atomic<uint64_t>& counter() { return klu_factorization_count; }
  static std::atomic<int64_t>& factor_bytes() { return klu_factor_bytes; }

  static ffi::ErrorOr<KluPatternRef> find_pattern(const int32_t* Ai, const int32_t* Aj, const S* values,
                                                  int64_t nnz, int64_t n) {
    return cached_pattern<KluEngine>(Ai, Aj, values, nnz, n);
  }
  static ffi::ErrorOr<KluPatternRef> analyse(const int32_t* Ai, const int32_t* Aj, const S*, int64_t nnz,
                                             int64_t n) {
    return klu_analyse(Ai, Aj, nnz, n);
  }
  static ffi::ErrorOr<KluNumericRef> factorize(Pattern& p, const S* Ax, int64_t nnz, Recycled r) {
    return klu_factorize<S>(p, Ax, nnz, std::move(r));
  }
  static ffi::Error check_values(const Pattern&, const S*, int64_t, double) { return ok(); }  // any matrix
  static Recycled detach(Numeric& num) { return std::move(num.numeric); }
  // 0 A, 1 A^T, 2 A^H (A^T again for real values); anything else is refused,
  // not read as some transpose.
  static constexpr int64_t kAdjointOp = 2;  // A^H
  static bool valid_op(int64_t trans) { return trans >= 0 && trans <= 2; }
  static ffi::Error solve(Pattern& p, Numeric& num, int64_t trans, const S* b, int64_t n, int64_t nrhs, S* x,
                          int64_t ld) {
    return klu_solve_one<S>(p, num, trans == 0 ? 0 : (trans == 2 ? 2 : 1), b, n, nrhs, x, ld);
  }
  static double log_abs_det(const Pattern& p, const Numeric& num) {
    if (p.n == 0) return 0.0;  // empty system: no factor, det 1
    return klu_log_abs_det<S>(static_cast<const S*>(num.numeric->Udiag), num.numeric->Rs, p.n);
  }
  static S sign_of_det(const Pattern& p, const Numeric& num) {
    return p.n == 0 ? S(1) : klu_sign_of_det<S>(p.symbolic.get(), num.numeric.get(), p.n);
  }
  static ffi::Error logdet_grad(const Pattern& p, Numeric& num, int64_t nnz, S* out) {
    return klu_logdet_grad<S>(p, num, nnz, out);
  }
};

using Klu = KluEngine<double>;
using KluC128 = KluEngine<Complex>;
using KluF32 = Narrowed<Klu, float>;
using KluC64 = Narrowed<KluC128, ComplexF>;
// Defined in module/containers.cc.
template <>
PatternCache<Klu::Pattern>& Klu::patterns();
template <>
TokenRegistry<Klu::Held>& Klu::registry();
template <>
PatternCache<KluC128::Pattern>& KluC128::patterns();
template <>
TokenRegistry<KluC128::Held>& KluC128::registry();

}  // namespace korvane
