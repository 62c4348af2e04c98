// The CHOLMOD engine policies (see sparse/engine_policy.h): symmetric (real)
// or Hermitian (complex) positive definite matrices read from their upper
// triangle, factorized LL'.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "cholmod/column_solve.h"
#include "cholmod/pattern.h"
#include "cholmod/solve.h"
#include "sparse/engine_policy.h"
#include "sparse/pattern_cache.h"
#include "sparse/settings.h"
#include "sparse/token_registry.h"
#include "sparse/value_type.h"

namespace korvane {

template <class S>
struct CholmodEngine {
  static constexpr const char* kName = "cholmod";  // korvane's name of the engine
  using Scalar = S;
  using Wide = S;
  static constexpr ffi::DataType kDtype = ValueType<S>::kDtype;          // values, right-hand sides
  static constexpr ffi::DataType kRealDtype = ValueType<S>::kRealDtype;  // log-determinants
  static constexpr const char* prefix = "korvane: ";
  static constexpr const char* kEmptyRowOrColumn = "korvane: matrix is not positive definite";

  using Pattern = CholPattern;
  using Numeric = CholNumeric;
  using Held = HeldFactor<CholPattern, CholNumeric>;
  using Recycled = FactorPtr;  // a victim's LL' storage, refactorized in place
  static constexpr bool kRecycles = true;
  static constexpr bool kResolveSharedOnce = true;

  // One cache and registry per value type: a factor is refactorized only
  // with values of its own type.
  static PatternCache<Pattern>& patterns();
  static TokenRegistry<Held>& registry();
  static std::atomic<uint64_t>& capacity() { return num_cache_size; }
  static constexpr std::atomic<uint64_t>& counter() { return chol_factorization_count; }
  static std::atomic<int64_t>& factor_bytes() { return chol_factor_bytes; }

  // The pattern cache behind a per-thread memo of the last pattern used.
  static ffi::ErrorOr<CholPatternRef> find_pattern(const int32_t* Ai, const int32_t* Aj, const S* values,
                                                   int64_t nnz, int64_t n);
  static ffi::ErrorOr<CholPatternRef> analyse(const int32_t* Ai, const int32_t* Aj, const S*, int64_t nnz,
                                              int64_t n) {
    return chol_analyse(Ai, Aj, nnz, n);
  }
  static ffi::ErrorOr<CholNumericRef> factorize(Pattern& p, const S* Ax, int64_t nnz, Recycled r) {
    return chol_factorize<S>(p, Ax, nnz, std::move(r));
  }
  // One triangle is read: the other's entries must mirror it.
  static ffi::Error check_values(const Pattern& p, const S* Ax, int64_t nnz, double tol) {
    return chol_check_values<S>(p, Ax, nnz, tol);
  }
  static Recycled detach(Numeric& num) { return std::move(num.factor); }
  static constexpr int64_t kAdjointOp = 0;  // A is Hermitian: its own adjoint
  static bool valid_op(int64_t mode) { return chol_valid_mode(mode); }
  static ffi::Error solve(Pattern& p, Numeric& num, int64_t mode, const S* b, int64_t n, int64_t nrhs, S* x,
                          int64_t ld) {
    if constexpr (!kIsComplex<S>) {
      // A factor solved one column at a time, again and again: from the
      // second such solve on, through its compact copy (where that pays).
      if (mode == 0 && nrhs == 1 && p.compact_solves && n > 0 && num.factor->is_super &&
          num.column_solves.fetch_add(1) >= 1) {
        std::shared_ptr<const ColumnSolver> compact;
        {
          std::lock_guard<std::mutex> lock(num.ldl_mutex);
          if (!num.compact && (num.compact = ColumnSolver::make(num.factor.get())))
            num.charge.add(num.compact->bytes());
          compact = num.compact;
        }
        if (compact) return compact->solve(b, x);
      }
    }
    return chol_solve_one<S>(num.factor.get(), static_cast<int>(mode), b, n, nrhs, x, ld);
  }
  static double log_abs_det(const Pattern&, const Numeric& num) { return num.logdet; }
};

using Cholmod = CholmodEngine<double>;
using CholmodC128 = CholmodEngine<Complex>;
using CholmodF32 = Narrowed<Cholmod, float>;
using CholmodC64 = Narrowed<CholmodC128, ComplexF>;
// Defined in module/containers.cc.
template <>
PatternCache<Cholmod::Pattern>& Cholmod::patterns();
template <>
TokenRegistry<Cholmod::Held>& Cholmod::registry();
template <>
PatternCache<CholmodC128::Pattern>& CholmodC128::patterns();
template <>
TokenRegistry<CholmodC128::Held>& CholmodC128::registry();

}  // namespace korvane
