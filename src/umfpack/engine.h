// The UMFPACK engine policies (see sparse/engine_policy.h): general square
// matrices, real or complex, analysed with their first values, solved
// without locks.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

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

// Objects of the complex routines (umfpack_zi_*) are freed by their own.
struct UmfNumericFree {
  bool complex = false;
  void operator()(void* numeric) const;
};
struct UmfSymbolicFree {
  bool complex = false;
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

// S is double (umfpack_di_*) or Complex (umfpack_zi_*, packed complex
// arrays), instantiated in engine.cc. values (may be null) seed the analysis.
template <class S>
ffi::ErrorOr<UmfPatternRef> umf_analyse(const int32_t* Ai, const int32_t* Aj, const S* values, int64_t nnz,
                                        int64_t n);
template <class S>
ffi::ErrorOr<UmfNumericRef> umf_factorize(UmfPattern& p, const S* Ax, int64_t nnz);
// trans: 0 solves A x = b, 1 A^T x = b, 2 A^H x = b.
template <class S>
ffi::Error umf_solve_one(const UmfNumeric& numeric, int trans, const S* b, int64_t n, int64_t nrhs, S* x,
                         int64_t ld);
template <class S>
double umf_log_abs_det(void* numeric);
// Sign (real) or phase (complex) of det A from UMFPACK's determinant
// mantissa (0 when singular).
template <class S>
S umf_sign_of_det(void* numeric);

// d ln|det A| / dA at the COO positions: (inv A)(j, i) for entry (i, j),
// by selected inversion of the factors (sparse/lu_selinv.h).
template <class S>
ffi::Error umf_logdet_grad(const UmfPattern& p, const UmfNumeric& numeric, int64_t nnz, S* out);

template <class S>
struct UmfpackEngine {
  static constexpr const char* kName = "umfpack";  // korvane's name of the engine
  using Scalar = S;
  using Wide = S;
  static constexpr ffi::DataType kDtype = ValueType<S>::kDtype;          // values, right-hand sides
  static constexpr ffi::DataType kRealDtype = ValueType<S>::kRealDtype;  // log-determinants
  static constexpr const char* prefix = "korvane(umfpack): ";
  static constexpr const char* kEmptyRowOrColumn =
      kIsComplex<S> ? "korvane(umfpack): umfpack_zi_numeric failed (status 1; matrix may be singular)"
                    : "korvane(umfpack): umfpack_di_numeric failed (status 1; matrix may be singular)";

  using Pattern = UmfPattern;
  using Numeric = UmfNumeric;
  using Held = HeldFactor<UmfPattern, UmfNumeric>;
  using Recycled = std::nullptr_t;  // UMFPACK has no refactorization
  static constexpr bool kRecycles = false;
  static constexpr bool kResolveSharedOnce = false;

  // One cache and registry per value type.
  static PatternCache<Pattern>& patterns();
  static TokenRegistry<Held>& registry();
  static std::atomic<uint64_t>& capacity() { return umf_cache_size; }
  static constexpr std::atomic<uint64_t>& counter() { return umf_factorization_count; }
  static std::atomic<int64_t>& factor_bytes() { return umf_factor_bytes; }

  static ffi::ErrorOr<UmfPatternRef> find_pattern(const int32_t* Ai, const int32_t* Aj, const S* values,
                                                  int64_t nnz, int64_t n) {
    return cached_pattern<UmfpackEngine>(Ai, Aj, values, nnz, n);
  }
  static ffi::ErrorOr<UmfPatternRef> analyse(const int32_t* Ai, const int32_t* Aj, const S* values, int64_t nnz,
                                             int64_t n) {
    return umf_analyse<S>(Ai, Aj, values, nnz, n);
  }
  static ffi::ErrorOr<UmfNumericRef> factorize(Pattern& p, const S* Ax, int64_t nnz, Recycled) {
    return umf_factorize<S>(p, Ax, nnz);
  }
  static ffi::Error check_values(const Pattern&, const S*, int64_t, double) { return ok(); }  // any matrix
  static Recycled detach(Numeric&) { return nullptr; }
  // 0 A, 1 A^T, 2 A^H (A^T again for real values); anything else is refused,
  // not read as some transpose.
  static constexpr int64_t kAdjointOp = 2;  // A^H
  static bool valid_op(int64_t trans) { return trans >= 0 && trans <= 2; }
  static ffi::Error solve(Pattern&, Numeric& num, int64_t trans, const S* b, int64_t n, int64_t nrhs, S* x,
                          int64_t ld) {
    return umf_solve_one<S>(num, trans == 0 ? 0 : (trans == 2 ? 2 : 1), b, n, nrhs, x, ld);
  }
  static double log_abs_det(const Pattern& p, const Numeric& num) {
    return p.n == 0 ? 0.0 : umf_log_abs_det<S>(num.numeric.get());  // empty system: det 1
  }
  static S sign_of_det(const Pattern& p, const Numeric& num) {
    return p.n == 0 ? S(1) : umf_sign_of_det<S>(num.numeric.get());
  }
  static ffi::Error logdet_grad(const Pattern& p, Numeric& num, int64_t nnz, S* out) {
    return umf_logdet_grad<S>(p, num, nnz, out);
  }
};

using Umfpack = UmfpackEngine<double>;
using UmfpackC128 = UmfpackEngine<Complex>;
using UmfpackF32 = Narrowed<Umfpack, float>;
using UmfpackC64 = Narrowed<UmfpackC128, ComplexF>;
// Defined in module/containers.cc.
template <>
PatternCache<Umfpack::Pattern>& Umfpack::patterns();
template <>
TokenRegistry<Umfpack::Held>& Umfpack::registry();
template <>
PatternCache<UmfpackC128::Pattern>& UmfpackC128::patterns();
template <>
TokenRegistry<UmfpackC128::Held>& UmfpackC128::registry();

}  // namespace korvane
