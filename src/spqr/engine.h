// The SuiteSparseQR engine policies (see sparse/engine_policy.h): sparse QR
// of rectangular matrices, real or complex, for least squares, minimum-norm
// solutions and rank.
//
// The factored matrix F is A when m >= n and A^H when m < n, so F is always
// tall (m_F >= n_F), with F E = Q R (E the column ordering, Q kept as
// Householder vectors). Three operations serve every use, stated for A:
//   op 0  x = A^+ b       tall: E R^-1 Q^H b; wide: Q R^-H E^T b (SPQR's min2norm)
//   op 1  x = (A^+)^H b   the adjoint of op 0 (the transpose rule of derivatives)
//   op 2  x = G^-1 b      G the Gram matrix of the short side: A^H A (tall) or
//                          A A^H (wide), = E R^-1 R^-H E^T b, no Q, no A^H A
// At a rank r below min(m, n) ops 0 and 1 use R's leading r rows (SPQR's
// basic solution); op 2 refuses (it is what the derivatives need).
//
// The analysis (SuiteSparseQR_symbolic, the ordering and the fronts) is made
// once per pattern; each numeric factorization is a factorization object of
// its own that shares the pattern's analysis (SPQR never writes it after the
// analysis), so cached factorizations of one pattern cost no further analyses.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/errors.h"
#include "sparse/coo.h"
#include "sparse/engine_policy.h"
#include "sparse/memory_budget.h"
#include "sparse/numeric_cache.h"
#include "sparse/pattern_cache.h"
#include "sparse/pattern_key.h"
#include "sparse/token_registry.h"
#include "sparse/value_type.h"

namespace korvane {

inline std::atomic<uint64_t> spqr_cache_size{8};
inline std::atomic<uint64_t> spqr_factorization_count{0};
inline std::atomic<int64_t> spqr_factor_bytes{0};

// The pattern caches key on one order: a rectangular pattern's is its shape,
// m and n (each below 2^31) packed in one word.
constexpr int64_t spqr_shape_key(int64_t m, int64_t n) { return (m << 31) | n; }

// SPQR's factorization objects (SuiteSparseQR.hpp stays in engine.cc): the
// pattern's analysis, and a numeric factorization sharing it.
template <class S>
struct SpqrAnalysis;
template <class S>
struct SpqrAnalysisFree {
  void operator()(SpqrAnalysis<S>* analysis) const;
};
template <class S>
struct SpqrFactors;
template <class S>
struct SpqrFactorsFree {
  void operator()(SpqrFactors<S>* factors) const;
};
template <class S>
using SpqrFactorsPtr = std::unique_ptr<SpqrFactors<S>, SpqrFactorsFree<S>>;

template <class S>
struct SpqrNumeric {
  SpqrFactorsPtr<S> factors;  // of F; empty when min(m, n) is 0
  // A wide A found rank-deficient: the QR of A itself, whose basic solution
  // is a least-squares one (F = A^H's min2norm formula at a lower rank is not).
  SpqrFactorsPtr<S> basic;
  int64_t rank = 0;
  double tol = 0;  // the tolerance used (the default resolved)
  MemoryCharge charge{spqr_factor_bytes};
};

// One matrix SPQR factors, rows x cols: F (A or A^H), or A itself.
template <class S>
struct SpqrSide : CscPattern {
  int64_t rows = 0, cols = 0;
  bool conjugate = false;       // its values are A's conjugated (F = A^H)
  std::vector<int64_t> Fp, Fi;  // compressed columns in SPQR's 64-bit indices
  std::shared_ptr<SpqrAnalysis<S>> analysis;  // shared by its factorizations; empty when min(rows, cols) is 0
};

template <class S>
struct SpqrPattern : PatternKey, NumericSlots<SpqrNumeric<S>> {
  int64_t rows = 0, cols = 0;  // A is rows x cols
  SpqrSide<S> f;               // F = A (rows >= cols) or A^H
  // A wide A's own side, analysed when a factorization first finds it
  // rank-deficient.
  std::mutex direct_mutex;
  std::shared_ptr<SpqrSide<S>> direct;
  double factor_entries = 0;  // entries of R and H, the analysis's bound (the memory check)

  bool transposed() const { return f.conjugate; }
};

template <class S>
using SpqrPatternRef = std::shared_ptr<SpqrPattern<S>>;
template <class S>
using SpqrNumericRef = std::shared_ptr<SpqrNumeric<S>>;

// The pattern of the rows x cols matrix (Ai, Aj), analysed (indices checked).
template <class S>
ffi::ErrorOr<SpqrPatternRef<S>> spqr_analyse(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t rows,
                                             int64_t cols);
// keyed: the nnz values then the tolerance, the numeric cache's key: tol >= 0,
// or -eps for the default 20 (m + n) eps max_j ||F(:, j)|| at the call's unit
// roundoff eps (SPQR's own for double precision); recycled: a victim's
// factorization of the same pattern.
template <class S>
ffi::ErrorOr<SpqrNumericRef<S>> spqr_factorize(SpqrPattern<S>& p, const S* keyed, int64_t nnz_plus_tol,
                                               SpqrFactorsPtr<S> recycled);
// Rows op reads from b and writes to x (see above).
inline int64_t spqr_in_rows(int64_t op, int64_t rows, int64_t cols) {
  return op == 0 ? rows : op == 1 ? cols : (rows < cols ? rows : cols);
}
inline int64_t spqr_out_rows(int64_t op, int64_t rows, int64_t cols) {
  return op == 0 ? cols : op == 1 ? rows : (rows < cols ? rows : cols);
}
// x := op b for nrhs columns laid out as sparse/columns.h's Columns{rows, ld}
// says (b with op's input rows, x with its output rows).
template <class S>
ffi::Error spqr_solve(const SpqrPattern<S>& p, const SpqrNumeric<S>& num, int64_t op, const S* b, int64_t nrhs,
                      S* x, int64_t ld);
// |R(k, k)| for k < min(m, n): R's diagonal at its rank, 0 beyond it.
template <class S>
void spqr_r_diagonal(const SpqrPattern<S>& p, const SpqrNumeric<S>& num, double* out);

template <class S>
struct SpqrEngine {
  static constexpr const char* kName = "spqr";  // korvane's name of the engine
  using Scalar = S;
  using Wide = S;
  static constexpr ffi::DataType kDtype = ValueType<S>::kDtype;
  static constexpr ffi::DataType kRealDtype = ValueType<S>::kRealDtype;
  static constexpr const char* prefix = "korvane(spqr): ";
  // QR exists for every matrix: rank deficiency is the only numerical
  // failure, and only for op 2.
  static constexpr const char* kRankDeficient = "matrix is rank-deficient";

  using Pattern = SpqrPattern<S>;
  using Numeric = SpqrNumeric<S>;
  using Held = HeldFactor<Pattern, Numeric>;
  using Recycled = SpqrFactorsPtr<S>;  // refactorized in place, its analysis kept
  static constexpr bool kRecycles = true;

  static PatternCache<Pattern>& patterns();
  static TokenRegistry<Held>& registry();
  static std::atomic<uint64_t>& capacity() { return spqr_cache_size; }
  static constexpr std::atomic<uint64_t>& counter() { return spqr_factorization_count; }
  static std::atomic<int64_t>& factor_bytes() { return spqr_factor_bytes; }

  static ffi::ErrorOr<std::shared_ptr<Numeric>> factorize(Pattern& p, const S* keyed, int64_t count, Recycled r) {
    return spqr_factorize<S>(p, keyed, count, std::move(r));
  }
  static ffi::Error check_values(const Pattern&, const S*, int64_t, double) { return ok(); }  // any matrix
  static Recycled detach(Numeric& num) { return std::move(num.factors); }
};

using Spqr = SpqrEngine<double>;
using SpqrC128 = SpqrEngine<Complex>;
using SpqrF32 = Narrowed<Spqr, float>;
using SpqrC64 = Narrowed<SpqrC128, ComplexF>;
// Defined in module/containers.cc.
template <>
PatternCache<Spqr::Pattern>& Spqr::patterns();
template <>
TokenRegistry<Spqr::Held>& Spqr::registry();
template <>
PatternCache<SpqrC128::Pattern>& SpqrC128::patterns();
template <>
TokenRegistry<SpqrC128::Held>& SpqrC128::registry();

}  // namespace korvane
