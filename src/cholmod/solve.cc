#include "cholmod/solve.h"

#include <algorithm>
#include <cstring>
#include <vector>
#include <string>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "cholmod/blas_sections.h"
#include "cholmod/supernodes.h"
#include "cholmod/workspace.h"
#include "sparse/dense_blas.h"
#include "sparse/columns.h"
#include "sparse/openmp.h"
#include "sparse/panel.h"
#include "sparse/value_type.h"

namespace korvane {

// From this many columns a solve is split over the workers (below, one call
// with OpenBLAS's threads measured faster: bench/bench_scale_out.py).
constexpr int64_t kSplitColumns = 32;

namespace {

// Both triangular sweeps on W = P B (n rows of `width` values) with a real
// supernodal LL' factor: W' is a column-major width x n matrix, so every
// supernode's step is a BLAS-3 call on W' (a triangular solve with L(J, J)
// and a product with L(R, J), the rows R gathered and scattered row by row).
void supernodal_sweeps(const cholmod_factor* L, int width, double* W) {
  thread_local std::vector<double> t_store;
  const Supernodes sn(L, /*map_columns=*/false);
  const double* Lx = static_cast<const double*>(L->x);
  const size_t wd = static_cast<size_t>(width);
  t_store.resize(static_cast<size_t>(sn.largest_block().first) * wd);
  double* T = t_store.data();
  // Forward: W'(:, J) := W'(:, J) L(J, J)^-T, then W'(:, R) -= W'(:, J) L(R, J)'.
  for (int64_t s = 0; s < sn.count; ++s) {
    const int nc = sn.columns(s), nrows = sn.rows(s), nr = nrows - nc;
    const double* block = Lx + sn.px[s];
    double* WJ = W + static_cast<size_t>(sn.super[s]) * wd;
    blas::trsm('R', 'L', 'C', width, nc, 1.0, block, nrows, WJ, width);
    if (nr == 0) continue;
    blas::gemm('N', 'C', width, nr, nc, 1.0, WJ, width, block + nc, nrows, 0.0, T, width);
    const int* R = sn.Ls + sn.pi[s] + nc;
    for (int r = 0; r < nr; ++r) {
      double* row = W + static_cast<size_t>(R[r]) * wd;
      const double* t = T + static_cast<size_t>(r) * wd;
      for (int c = 0; c < width; ++c) row[c] -= t[c];
    }
  }
  // Backward: W'(:, J) -= W'(:, R) L(R, J), then W'(:, J) := W'(:, J) L(J, J)^-1.
  for (int64_t s = sn.count - 1; s >= 0; --s) {
    const int nc = sn.columns(s), nrows = sn.rows(s), nr = nrows - nc;
    const double* block = Lx + sn.px[s];
    double* WJ = W + static_cast<size_t>(sn.super[s]) * wd;
    if (nr > 0) {
      const int* R = sn.Ls + sn.pi[s] + nc;
      for (int r = 0; r < nr; ++r)
        std::memcpy(T + static_cast<size_t>(r) * wd, W + static_cast<size_t>(R[r]) * wd, sizeof(double) * wd);
      blas::gemm('N', 'N', width, nc, nr, -1.0, T, width, block + nc, nrows, 1.0, WJ, width);
    }
    blas::trsm('R', 'L', 'N', width, nc, 1.0, block, nrows, WJ, width);
  }
}

// y += a x over kW values of a row of W (distinct rows: no overlap); the
// compile-time width lets the compiler unroll it into vector instructions.
template <int kW>
inline void axpy_row(double a, const double* __restrict x, double* __restrict y) {
  for (int c = 0; c < kW; ++c) y[c] += a * x[c];
}

// Both triangular sweeps for kW adjacent columns of W (rows `stride` apart).
template <int kW>
__attribute__((always_inline)) inline void simplicial_sweeps(int64_t n, const int* Lp, const int* Li,
                                                             const int* Lnz, const double* Lx, size_t stride,
                                                             double* W) {
  // Forward, L y = P b: the diagonal comes first in each column.
  for (int64_t j = 0; j < n; ++j) {
    const int p0 = Lp[j], p1 = Lp[j] + Lnz[j];
    double* wj = W + j * stride;
    const double d = 1.0 / Lx[p0];
    for (int c = 0; c < kW; ++c) wj[c] *= d;
    for (int p = p0 + 1; p < p1; ++p) axpy_row<kW>(-Lx[p], wj, W + static_cast<size_t>(Li[p]) * stride);
  }
  // Backward, L' x = y.
  for (int64_t j = n - 1; j >= 0; --j) {
    const int p0 = Lp[j], p1 = Lp[j] + Lnz[j];
    double* wj = W + j * stride;
    for (int p = p0 + 1; p < p1; ++p) axpy_row<kW>(-Lx[p], W + static_cast<size_t>(Li[p]) * stride, wj);
    const double d = 1.0 / Lx[p0];
    for (int c = 0; c < kW; ++c) wj[c] *= d;
  }
}

// Eight columns per pass over L (what one cache line of a row holds), then
// the rest. The updates are bound by arithmetic, so x86-64 processors with
// AVX2 and FMA get a build of the passes for them (chosen once at run time).
#define KORVANE_SIMPLICIAL_PASSES(name, attributes)                                                          \
  attributes void name(int64_t n, const int* Lp, const int* Li, const int* Lnz, const double* Lx, int width, \
                       double* W) {                                                                          \
    const size_t wd = static_cast<size_t>(width);                                                            \
    int c = 0;                                                                                               \
    for (; c + 8 <= width; c += 8) simplicial_sweeps<8>(n, Lp, Li, Lnz, Lx, wd, W + c);                      \
    if (c + 4 <= width) {                                                                                    \
      simplicial_sweeps<4>(n, Lp, Li, Lnz, Lx, wd, W + c);                                                   \
      c += 4;                                                                                                \
    }                                                                                                        \
    if (c + 2 <= width) {                                                                                    \
      simplicial_sweeps<2>(n, Lp, Li, Lnz, Lx, wd, W + c);                                                   \
      c += 2;                                                                                                \
    }                                                                                                        \
    if (c < width) simplicial_sweeps<1>(n, Lp, Li, Lnz, Lx, wd, W + c);                                      \
  }

using SimplicialPasses = void (*)(int64_t, const int*, const int*, const int*, const double*, int, double*);
KORVANE_SIMPLICIAL_PASSES(simplicial_passes_generic, )
#if defined(__x86_64__) && defined(__GNUC__)
KORVANE_SIMPLICIAL_PASSES(simplicial_passes_avx2, __attribute__((target("avx2,fma"))))
#endif
#undef KORVANE_SIMPLICIAL_PASSES

SimplicialPasses simplicial_passes() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const SimplicialPasses chosen = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
                                             ? simplicial_passes_avx2
                                             : simplicial_passes_generic;
  return chosen;
#else
  return simplicial_passes_generic;
#endif
}

// x = A^-1 b for columns col0 .. col0 + width of B, on a real LL' factor,
// without turning the columns into column-major panels: row i of W = P B
// holds the columns' values contiguously. A supernodal factor sweeps by
// supernodes; a simplicial one column by column, each entry of L updating
// one row of W with all the columns at once.
// W(i, :) := B(Perm[i], col0 ..) and back, for stacked columns (each one in
// one piece): walked in tiles of source rows, so that every column is read
// (written) in runs and every row of W in whole, and moved in 4 x 4 blocks
// (a run of four rows of each of four columns) rather than one value at a
// time: the per-value index arithmetic and scalar loads cost the stacked
// layout 7-10% of a 64-column solve against the row-major block's memcpy.
// A tile reads each column in a run of 2 KB, long enough for the hardware
// prefetcher across 64 columns at once (16-row tiles, 128 B runs, moved a
// 64-column stack at about 0.7x the speed; the tile of W stays in L2).
constexpr int64_t kTileRows = 256;

// One direction of the copy, generic over how a 4 x 4 block of doubles moves
// (Block::move: four runs of 4 in, transposed into four runs of 4 out); the
// rows and columns past the last whole block go one value at a time.
template <class Block, bool kToRows>
inline void copy_stacked(const double* from, int64_t n, const int* Pinv, int64_t col0, size_t wd, double* to) {
  const size_t wd4 = wd & ~static_cast<size_t>(3);
  auto one = [&](int64_t r, size_t q) {
    const size_t row = static_cast<size_t>(Pinv[r]) * wd + q;
    const size_t col = static_cast<size_t>(col0 + static_cast<int64_t>(q)) * n + r;
    if (kToRows)
      to[row] = from[col];
    else
      to[col] = from[row];
  };
  for (int64_t r0 = 0; r0 < n; r0 += kTileRows) {
    const int64_t r1 = std::min(n, r0 + kTileRows);
    for (size_t q = 0; q < wd4; q += 4) {
      const size_t col = static_cast<size_t>(col0 + static_cast<int64_t>(q)) * n;
      int64_t r = r0;
      for (; r + 4 <= r1; r += 4) {
        const double* in[4];
        double* out[4];
        for (int i = 0; i < 4; ++i) {
          const size_t run = col + static_cast<size_t>(i) * n + r;        // column q + i, rows r .. r + 3
          const size_t row = static_cast<size_t>(Pinv[r + i]) * wd + q;  // W's row r + i, columns q .. q + 3
          in[i] = from + (kToRows ? run : row);
          out[i] = to + (kToRows ? row : run);
        }
        Block::move(in, out);
      }
      for (; r < r1; ++r)
        for (size_t j = q; j < q + 4; ++j) one(r, j);
    }
    for (size_t q = wd4; q < wd; ++q)
      for (int64_t r = r0; r < r1; ++r) one(r, q);
  }
}

struct ScalarBlock {
  static void move(const double* const in[4], double* const out[4]) {
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) out[j][i] = in[i][j];
  }
};

#if defined(__x86_64__) && defined(__GNUC__)
// The block through four AVX registers: two unpacks and two lane swaps.
struct AvxBlock {
  __attribute__((target("avx"))) static void move(const double* const in[4], double* const out[4]) {
    const __m256d a0 = _mm256_loadu_pd(in[0]), a1 = _mm256_loadu_pd(in[1]);
    const __m256d a2 = _mm256_loadu_pd(in[2]), a3 = _mm256_loadu_pd(in[3]);
    const __m256d t0 = _mm256_unpacklo_pd(a0, a1), t1 = _mm256_unpackhi_pd(a0, a1);
    const __m256d t2 = _mm256_unpacklo_pd(a2, a3), t3 = _mm256_unpackhi_pd(a2, a3);
    _mm256_storeu_pd(out[0], _mm256_permute2f128_pd(t0, t2, 0x20));
    _mm256_storeu_pd(out[1], _mm256_permute2f128_pd(t1, t3, 0x20));
    _mm256_storeu_pd(out[2], _mm256_permute2f128_pd(t0, t2, 0x31));
    _mm256_storeu_pd(out[3], _mm256_permute2f128_pd(t1, t3, 0x31));
  }
};
template <bool kToRows>
__attribute__((target("avx"))) void copy_stacked_avx(const double* from, int64_t n, const int* Pinv, int64_t col0,
                                                      size_t wd, double* to) {
  copy_stacked<AvxBlock, kToRows>(from, n, Pinv, col0, wd, to);
}
#endif

// W(i, :) := B(Perm[i], col0 ..) (kToRows) or back, in the fastest form the
// processor runs.
template <bool kToRows>
void move_stacked(const double* from, int64_t n, const int* Pinv, int64_t col0, size_t wd, double* to) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx) return copy_stacked_avx<kToRows>(from, n, Pinv, col0, wd, to);
#endif
  copy_stacked<ScalarBlock, kToRows>(from, n, Pinv, col0, wd, to);
}

void solve_rows(const cholmod_factor* L, const double* B, Columns cols, int64_t col0, int width, double* out) {
  // W in the thread's panel buffer, which a column-major panel would take.
  std::vector<double>& w_store = chol_workspace().of(static_cast<double*>(nullptr)).panel;
  const int* Perm = static_cast<const int*>(L->Perm);
  const int64_t n = cols.n, ld = cols.ld;
  const size_t wd = static_cast<size_t>(width);
  w_store.resize(static_cast<size_t>(n) * wd);
  double* W = w_store.data();
  thread_local std::vector<int> t_pinv;
  if (cols.stacked()) {
    t_pinv.resize(n);
    for (int64_t i = 0; i < n; ++i) t_pinv[Perm[i]] = static_cast<int>(i);
    move_stacked<true>(B, n, t_pinv.data(), col0, wd, W);
  } else {
    cols.runs(col0, width, [&](int64_t c, int64_t w) {
      const double* src = B + cols.at(c);
      double* dst = W + (c - col0);
      for (int64_t i = 0; i < n; ++i) std::memcpy(dst + i * wd, src + Perm[i] * ld, sizeof(double) * w);
    });
  }
  if (L->is_super)
    supernodal_sweeps(L, width, W);
  else
    simplicial_passes()(n, static_cast<const int*>(L->p), static_cast<const int*>(L->i),
                        static_cast<const int*>(L->nz), static_cast<const double*>(L->x), width, W);
  if (cols.stacked()) {
    move_stacked<false>(W, n, t_pinv.data(), col0, wd, out);
  } else {
    cols.runs(col0, width, [&](int64_t c, int64_t w) {
      const double* src = W + (c - col0);
      double* dst = out + cols.at(c);
      for (int64_t i = 0; i < n; ++i) std::memcpy(dst + Perm[i] * ld, src + i * wd, sizeof(double) * w);
    });
  }
}

template <class S>
bool solves_by_rows(const cholmod_factor* factor, int mode, int64_t ncols) {
  // Complex factors and the partial systems keep CHOLMOD's own solve; so do
  // single vectors, which it takes without any copy.
  return !kIsComplex<S> && factor->is_ll && mode == CHOLMOD_A && ncols > 1;
}

}  // namespace

template <class S>
ffi::Error chol_solve_panel(cholmod_factor* factor, int mode, const S* B, Columns cols, int64_t col0, int64_t ncols,
                            S* out) {
  BlasReader blas_section;
  if constexpr (!kIsComplex<S>) {
    if (solves_by_rows<S>(factor, mode, ncols)) {
      solve_rows(factor, B, cols, col0, static_cast<int>(ncols), out);
      return korvane::ok();
    }
  }
  const int64_t n = cols.n;
  CholWorkspace& ws = chol_workspace();
  auto& typed = ws.of(static_cast<S*>(nullptr));
  const S* rhs = B + col0 * n;  // stacked columns are a column-major panel already
  if (!cols.stacked()) {
    typed.panel.resize(n * ncols);
    gather_columns(B, cols, col0, ncols, typed.panel.data());
    rhs = typed.panel.data();
  }
  cholmod_dense Bd{};
  Bd.nrow = n;
  Bd.ncol = ncols;
  Bd.nzmax = n * ncols;
  Bd.d = n;
  Bd.x = const_cast<S*>(rhs);  // read only by cholmod_solve2
  Bd.z = nullptr;
  Bd.xtype = kIsComplex<S> ? CHOLMOD_COMPLEX : CHOLMOD_REAL;
  Bd.dtype = CHOLMOD_DOUBLE;
  SerialOpenMp serial_openmp;
  ws.common.status = 0;
  int ok = cholmod_solve2(mode, factor, &Bd, nullptr, &typed.X, nullptr, &typed.Y, &typed.E, &ws.common);
  if (!ok || !typed.X || ws.common.status < 0 || typed.X->nrow != static_cast<size_t>(n) ||
      typed.X->ncol != static_cast<size_t>(ncols))
    return internal_error("korvane: cholmod_solve failed (status " + std::to_string(ws.common.status) + ")");
  const S* X = static_cast<const S*>(typed.X->x);
  if (cols.stacked())
    std::memcpy(out + col0 * n, X, sizeof(S) * n * ncols);
  else
    scatter_columns(X, cols, col0, ncols, out);
  return korvane::ok();
}

template <class S>
ffi::Error chol_solve_one(cholmod_factor* factor, int mode, const S* B, int64_t n, int64_t nrhs, S* out,
                          int64_t ld) {
  if (n == 0 || nrhs == 0) return ok();
  const Columns cols{n, ld};
  if (nrhs < kSplitColumns) return chol_solve_panel<S>(factor, mode, B, cols, 0, nrhs, out);
  if (nrhs <= kPanelWidth) {
    // Triangular solves are memory-bound: two halves on two workers, each
    // with single-threaded BLAS, beat one call with OpenBLAS's threads. The
    // halves are the same whatever the thread budget, so are the results.
    return for_each_panel(nrhs, (nrhs + 1) / 2, panel_workers(2), [&]() -> PanelRoutine {
      return [&](int64_t c, int64_t w) { return chol_solve_panel<S>(factor, mode, B, cols, c, w, out); };
    });
  }
  // Always the same 64-column panels, also on one worker: the BLAS then sees
  // the same blocks, so results do not depend on the thread budget.
  return for_each_panel(nrhs, worker_count(nrhs), [&]() -> PanelRoutine {
    return [&](int64_t c, int64_t w) { return chol_solve_panel<S>(factor, mode, B, cols, c, w, out); };
  });
}

template ffi::Error chol_solve_one<double>(cholmod_factor*, int, const double*, int64_t, int64_t, double*, int64_t);
template ffi::Error chol_solve_one<Complex>(cholmod_factor*, int, const Complex*, int64_t, int64_t, Complex*,
                                            int64_t);

}  // namespace korvane
