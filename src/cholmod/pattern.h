// Cholesky patterns (symbolic analyses) and numeric factorizations, and the
// steps that make them.
#pragma once
#include <cholmod.h>

#include <complex>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "cholmod/workspace.h"
#include "base/errors.h"
#include "sparse/coo.h"
#include "sparse/memory_budget.h"
#include "sparse/mirrors.h"
#include "sparse/numeric_cache.h"
#include "sparse/settings.h"
#include "sparse/pattern_key.h"

namespace korvane {

class ColumnSolver;
struct TreePlan;

struct CholNumeric {
  FactorPtr factor;  // LL'
  double logdet = 0.0;
  std::mutex ldl_mutex;
  FactorPtr ldl_copy;  // simplicial LDL' copy, made on demand
  std::atomic<int> column_solves{0};  // one-column solves served so far
  // A copy for one-column solves, made at the second such solve (under
  // ldl_mutex): cholmod/column_solve.h.
  std::shared_ptr<const ColumnSolver> compact;
  MemoryCharge charge{chol_factor_bytes};  // every copy's bytes with the factor's
};

// Bytes of a factor's numeric storage and index arrays.
int64_t chol_factor_bytes_of(const cholmod_factor* L);

struct CholPattern : PatternKey, CscPattern, NumericSlots<CholNumeric> {
  FactorPtr symbolic;
  Mirrors mirrors;  // the entries below the diagonal and their mirrors
  // Repeated one-column solves go through a compact copy of a supernodal
  // factor: where its supernodes are small (fewer than 500 flops per entry
  // of L, as on 2-D meshes and small 3-D ones) a BLAS call per supernode and
  // the stored zeros cost more than the arithmetic.
  bool compact_solves = false;
  // Factorizations that run beside others on korvane's workers use a
  // simplicial form of a supernodal analysis where its supernodes are small
  // (CHOLMOD chose the form, under kSharedSimplicialFlops flops per entry of
  // L, as on 2-D meshes up to about 200^2): there, concurrent supernodal
  // factorizations in one process contend inside OpenBLAS and libgomp (two
  // of them ran 1.1x as fast as one), where simplicial ones scale 2x.
  bool simplicial_when_shared = false;
  std::mutex simplicial_mutex;
  FactorPtr simplicial_symbolic;  // made at the first such factorization
  std::mutex tree_mutex;
  std::shared_ptr<const TreePlan> tree_plan;  // cholmod/tree_factor.h, made at its first factorization
};
constexpr double kCompactSolveFlops = 500.0;
// Stored entries up to which the analysis follows fill tests alone: a
// 3-D-like pattern below CHOLMOD's fill test tries both dissections, one
// above it nested dissection (pattern.cc). A dissection costs at most about
// 0.15 s there.
constexpr double kSmallDissectEntries = 1e5;
// Above it, a dissection is weighed: its time against the factorization
// time it saves. Nested dissection took 1.2-1.8 us per stored entry of the
// upper triangle on 2-D and 3-D Laplacians from 300^2 and 30^3 to 1400^2
// and 100^3 (on a busy machine; about half that alone); it removed 22-38%
// of AMD's flops on 2-D meshes and 50-77% on 3-D ones. The saving counts
// the cold factorization and one refactorization (the analysis is cached
// and refactorization loops are the common case), at half the machine's
// DGEMM rate (CHOLMOD's supernodal factorization ran at 20-70% of it).
constexpr double kDissectSecondsPerEntry = 1e-6;
constexpr double kDissectSaving = 0.4;
constexpr double kDissectFactorizations = 2.0;
constexpr double kFactorizationShare = 0.5;
// Whether a dissection of a pattern with `entries` stored entries repays its
// time over AMD's ordering of `amd_flops`, factorized at `factor_rate`
// flops per second.
bool dissection_pays(double entries, double amd_flops, double factor_rate);
// Whether a pattern of `entries` stored entries whose widest breadth-first
// level holds `widest` vertices will likely have its dissection tried: AMD's
// flops guessed as kLikelyFlopsPerWidthCubed widest^3 (at the low end of the
// 11-37 measured on meshes, so that 2-D meshes seldom start a dissection the
// rule then drops). It decides only what starts beside AMD's ordering, not
// what is kept.
constexpr double kLikelyFlopsPerWidthCubed = 16.0;
bool dissection_likely(double entries, double widest);
// Vertices up to which nested dissection's parts go to CAMD instead of
// further METIS bisections: CHOLMOD's default on small patterns, 2000 where
// the dissection is weighed. On 3-D Laplacians of 46^3-80^3 the larger
// parts took 20-27% off the ordering's time for 0.3-1.2% more flops
// (60^3: 1.40 -> 1.02 s, 194.9 -> 197.3 GFLOP); 4000 and more cost more
// flops over two factorizations than they saved.
constexpr int kDefaultDissectLeaf = 200;
constexpr int kLargeDissectLeaf = 2000;
// The dissections the analysis tries after AMD's ordering (lnz entries of
// L, fl flops): 0 none, 1 nested dissection, 2 nested dissection and plain
// METIS.
int dissections_to_try(double entries, double lnz, double fl);
constexpr double kSharedSimplicialFlops = 100.0;

using CholPatternRef = std::shared_ptr<CholPattern>;
using CholNumericRef = std::shared_ptr<CholNumeric>;

ffi::ErrorOr<CholPatternRef> chol_analyse(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n);
// S is double (CHOLMOD_REAL) or Complex (CHOLMOD_COMPLEX: Hermitian, the
// upper triangle read), instantiated in pattern.cc.
template <class S>
ffi::ErrorOr<CholNumericRef> chol_factorize(CholPattern& pattern, const S* Ax, int64_t nnz, FactorPtr recycled);
// The value part of the symmetry check, before a factorization: mirrored
// entries agree (as conjugates for complex values) within tol times their
// scale, and a Hermitian diagonal is real within tol. One pass over the values.
template <class S>
ffi::Error chol_check_values(const CholPattern& pattern, const S* Ax, int64_t nnz, double tol);
// ln det A from a real or complex factor (its diagonal is real).
double chol_log_det(const cholmod_factor* factor);

// A cholmod_sparse view of an upper triangle's CSC pattern of order n over
// the given values (none: a pattern-only view).
cholmod_sparse chol_sparse_view(CscPattern& pattern, int64_t n, double* values);
// A cholmod_sparse view of the pattern's upper triangle over the given values.
cholmod_sparse chol_sparse_view(CholPattern& pattern, double* values);
cholmod_sparse chol_sparse_view(CholPattern& pattern, std::complex<double>* values);

}  // namespace korvane
