#include "cholmod/column_solve.h"

#include <cmath>
#include <new>
#include <vector>

namespace korvane {

namespace {

// Columns per packed supernode: the backward sweep sums a supernode's rows
// in a stack array of this many values; wider supernodes are split.
constexpr int kMaxWidth = 64;

// Sum of v[c] * x[c] over w values, in four lanes.
inline double dot(const double* v, const double* x, int w) {
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  int c = 0;
  for (; c + 4 <= w; c += 4) {
    a0 += v[c] * x[c];
    a1 += v[c + 1] * x[c + 1];
    a2 += v[c + 2] * x[c + 2];
    a3 += v[c + 3] * x[c + 3];
  }
  for (; c < w; ++c) a0 += v[c] * x[c];
  return (a0 + a1) + (a2 + a3);
}

// One supernode's step of each sweep on y (the permuted right-hand side),
// for W columns (W = 0: any width up to kMaxWidth, given at run time).
// Narrow supernodes, the most numerous, keep their columns in registers.
template <int W>
struct Forward {
  static constexpr bool kForward = true;
  // y(J) := L(J, J)^-1 y(J), then y(R) -= L(R, J) y(J), row by row.
  static void run(int width, int nb, const double* v, const int* R, double* y, int first) {
    const int w = W ? W : width;
    double* yb = y + first;
    for (int c = 0; c + 1 < w; ++c) {
      const double t = yb[c];
      for (int r = c + 1; r < w; ++r) yb[r] -= v[r - c - 1] * t;
      v += w - c - 1;
    }
    if constexpr (W == 1) {
      const double t = yb[0];
      for (int r = 0; r < nb; ++r) y[R[r]] -= v[r] * t;
    } else if constexpr (W > 1) {
      double x[W];
      for (int c = 0; c < W; ++c) x[c] = yb[c];
      for (int r = 0; r < nb; ++r) y[R[r]] -= dot(v + static_cast<int64_t>(r) * W, x, W);
    } else {
      int r = 0;
      for (; r + 2 <= nb; r += 2) {  // two rows at once share the loads of yb
        const double* v0 = v + static_cast<int64_t>(r) * w;
        const double* v1 = v0 + w;
        double a0 = 0.0, a1 = 0.0, b0 = 0.0, b1 = 0.0;
        int c = 0;
        for (; c + 2 <= w; c += 2) {
          a0 += v0[c] * yb[c];
          a1 += v0[c + 1] * yb[c + 1];
          b0 += v1[c] * yb[c];
          b1 += v1[c + 1] * yb[c + 1];
        }
        if (c < w) {
          a0 += v0[c] * yb[c];
          b0 += v1[c] * yb[c];
        }
        y[R[r]] -= a0 + a1;
        y[R[r + 1]] -= b0 + b1;
      }
      if (r < nb) y[R[r]] -= dot(v + static_cast<int64_t>(r) * w, yb, w);
    }
  }
};

template <int W>
struct Backward {
  static constexpr bool kForward = false;
  // y(J) -= L(R, J)' y(R), then y(J) := L(J, J)^-T y(J).
  static void run(int width, int nb, const double* diag, const int* R, double* y, int first) {
    const int w = W ? W : width;
    double* yb = y + first;
    const double* v = diag + static_cast<int64_t>(w) * (w - 1) / 2;
    if constexpr (W == 1) {
      double a0 = 0.0, a1 = 0.0;
      int r = 0;
      for (; r + 2 <= nb; r += 2) {
        a0 += v[r] * y[R[r]];
        a1 += v[r + 1] * y[R[r + 1]];
      }
      if (r < nb) a0 += v[r] * y[R[r]];
      yb[0] -= a0 + a1;
      return;
    }
    double acc[W ? W : kMaxWidth];
    for (int c = 0; c < w; ++c) acc[c] = 0.0;
    int r = 0;
    if constexpr (W == 0) {
      for (; r + 2 <= nb; r += 2) {
        const double t0 = y[R[r]], t1 = y[R[r + 1]];
        const double* v0 = v + static_cast<int64_t>(r) * w;
        const double* v1 = v0 + w;
        for (int c = 0; c < w; ++c) acc[c] += v0[c] * t0 + v1[c] * t1;
      }
    }
    for (; r < nb; ++r) {
      const double t = y[R[r]];
      const double* v0 = v + static_cast<int64_t>(r) * w;
      for (int c = 0; c < w; ++c) acc[c] += v0[c] * t;
    }
    for (int c = 0; c < w; ++c) yb[c] -= acc[c];
    for (int c = w - 2; c >= 0; --c)  // column c of the block starts after c columns of w - 1, w - 2, ... values
      yb[c] -= dot(diag + static_cast<int64_t>(c) * (2 * w - c - 1) / 2, yb + c + 1, w - c - 1);
  }
};

// The values a supernode of w columns with nb rows below them holds.
inline int64_t node_values(int w, int nb) {
  return static_cast<int64_t>(w) * (w - 1) / 2 + static_cast<int64_t>(nb) * w;
}

// One run of supernodes of W columns each (W = 0: the run's width, given at
// run time), below[i] rows below the i-th: in order for the forward sweep,
// from v and R at the run's start; in reverse for the backward sweep, from
// v and R just past its end.
template <template <int> class Step, int W, class Run>
inline void sweep_run(const Run& u, const double* v, const int* R, const int* below, double* y) {
  const int w = W ? W : u.width;
  if constexpr (Step<W>::kForward) {
    for (int i = 0; i < u.count; ++i) {
      Step<W>::run(w, below[i], v, R, y, u.first + i * w);
      v += node_values(w, below[i]);
      R += below[i];
    }
  } else {
    for (int i = u.count - 1; i >= 0; --i) {
      v -= node_values(w, below[i]);
      R -= below[i];
      Step<W>::run(w, below[i], v, R, y, u.first + i * w);
    }
  }
}

template <template <int> class Step, class Run>
inline void by_width(const Run& u, const double* v, const int* R, const int* below, double* y) {
  switch (u.width) {
#define KORVANE_WIDTH(W) \
  case W:                \
    return sweep_run<Step, W>(u, v, R, below, y);
    KORVANE_WIDTH(1)
    KORVANE_WIDTH(2)
    KORVANE_WIDTH(3)
    KORVANE_WIDTH(4)
    KORVANE_WIDTH(5)
    KORVANE_WIDTH(6)
    KORVANE_WIDTH(7)
    KORVANE_WIDTH(8)
#undef KORVANE_WIDTH
    default:
      return sweep_run<Step, 0>(u, v, R, below, y);
  }
}

}  // namespace

std::shared_ptr<const ColumnSolver> ColumnSolver::make(const cholmod_factor* L) {
  try {
    auto solver = std::make_shared<ColumnSolver>();
    // A factor not laid out as expected keeps its own solve.
    if (!solver->pack(*L)) return nullptr;
    return solver;
  } catch (const std::bad_alloc&) {
    return nullptr;  // the copy is optional: the factor's own solve serves
  }
}

bool ColumnSolver::pack(const cholmod_factor& L) {
  if (!L.is_super || !L.is_ll || L.xtype != CHOLMOD_REAL || !L.Perm || !L.super || !L.pi || !L.px || !L.s ||
      !L.x)
    return false;
  const int n = static_cast<int>(L.n);
  const int64_t nsuper = static_cast<int64_t>(L.nsuper);
  const int* super = static_cast<const int*>(L.super);
  const int* pi = static_cast<const int*>(L.pi);
  const int* px = static_cast<const int*>(L.px);
  const int* Ls = static_cast<const int*>(L.s);
  const double* Lx = static_cast<const double*>(L.x);
  // Supernode s holds columns super[s] .. super[s + 1] - 1 as a dense
  // column-major block of nsrow rows (Ls[pi[s]..], its own columns first)
  // at Lx[px[s]], the diagonal block's upper part unused. Checked before
  // anything is read by it.
  if (nsuper < 1 || super[0] != 0 || super[nsuper] != n || pi[0] != 0 || px[0] != 0) return false;
  for (int64_t s = 0; s < nsuper; ++s) {
    const int k1 = super[s], nscol = super[s + 1] - k1;
    const int64_t nsrow = static_cast<int64_t>(pi[s + 1]) - pi[s];
    if (nscol < 1 || nsrow < nscol || static_cast<int64_t>(pi[s + 1]) > static_cast<int64_t>(L.ssize) ||
        px[s] < 0 || px[s] + nsrow * nscol > static_cast<int64_t>(L.xsize))
      return false;
    const int* rows = Ls + pi[s];
    for (int64_t r = 0; r < nsrow; ++r)
      if (r < nscol ? rows[r] != k1 + r : rows[r] <= rows[r - 1] || rows[r] >= n) return false;
    for (int c = 0; c < nscol; ++c) {
      const double d = Lx[px[s] + c + c * nsrow];
      if (!(d > 0.0) || !std::isfinite(d)) return false;
    }
  }
  // The copy is LDL' without the zeros the supernodes store (the relaxed
  // amalgamation's padding, values that cancelled), packed by exact
  // supernodes: within one of CHOLMOD's, local column c continues the
  // packed supernode of c - 1 when column c - 1 holds row c and both hold
  // the same rows below it.
  struct Piece {
    int64_t s;
    int c, width, below;
  };
  std::vector<Piece> pieces;
  int64_t values = 0, rows_below = 0;
  for (int64_t s = 0; s < nsuper; ++s) {
    const int nscol = super[s + 1] - super[s];
    const int64_t nsrow = static_cast<int64_t>(pi[s + 1]) - pi[s];
    const double* X = Lx + px[s];
    for (int c = 0; c < nscol;) {
      int e = c + 1;
      for (; e < nscol && e - c < kMaxWidth; ++e) {
        const double *x0 = X + (e - 1) * nsrow, *x1 = X + e * nsrow;
        bool same = x0[e] != 0.0;
        for (int64_t r = e + 1; same && r < nsrow; ++r) same = (x0[r] != 0.0) == (x1[r] != 0.0);
        if (!same) break;
      }
      const double* last = X + (e - 1) * nsrow;
      int below = 0;
      for (int64_t r = e; r < nsrow; ++r) below += last[r] != 0.0;
      pieces.push_back({s, c, e - c, below});
      values += node_values(e - c, below);
      rows_below += below;
      c = e;
    }
  }
  n_ = n;
  perm_.assign(static_cast<const int*>(L.Perm), static_cast<const int*>(L.Perm) + n);
  d_.resize(n);
  values_.resize(static_cast<size_t>(values));
  rows_.resize(static_cast<size_t>(rows_below));
  below_.reserve(pieces.size());
  double* v = values_.data();
  int* R = rows_.data();
  for (const Piece& q : pieces) {
    const int j = super[q.s] + q.c, w = q.width;
    const int64_t nsrow = static_cast<int64_t>(pi[q.s + 1]) - pi[q.s];
    const double* X = Lx + px[q.s];
    const int* rows = Ls + pi[q.s];
    if (!runs_.empty() && runs_.back().width == w)
      ++runs_.back().count;
    else
      runs_.push_back({j, w, 1, R - rows_.data(), v - values_.data(), static_cast<int64_t>(below_.size())});
    below_.push_back(q.below);
    // L = L~ D^1/2: column c of L~ is column c of L over its diagonal.
    double scale[kMaxWidth];
    for (int c = 0; c < w; ++c) {
      const double d = X[(q.c + c) + (q.c + c) * nsrow];
      d_[j + c] = 1.0 / (d * d);
      scale[c] = 1.0 / d;
    }
    // The diagonal block's strictly lower part by columns, then the rows
    // below it as a row-major block.
    for (int c = 0; c + 1 < w; ++c) {
      const double* col = X + (q.c + c) * nsrow;
      for (int r = q.c + c + 1; r < q.c + w; ++r) *v++ = col[r] * scale[c];
    }
    const double* last = X + (q.c + w - 1) * nsrow;
    for (int64_t r = q.c + w; r < nsrow; ++r) {
      if (last[r] == 0.0) continue;
      *R++ = rows[r];
      for (int c = 0; c < w; ++c) *v++ = X[r + (q.c + c) * nsrow] * scale[c];
    }
  }
  runs_.shrink_to_fit();
  return true;
}

ffi::Error ColumnSolver::solve(const double* b, double* out) const {
  thread_local std::vector<double> t_y;
  t_y.resize(static_cast<size_t>(n_));
  double* y = t_y.data();
  const int* perm = perm_.data();
  for (int k = 0; k < n_; ++k) y[k] = b[perm[k]];
  for (const Run& u : runs_)
    by_width<Forward>(u, values_.data() + u.values, rows_.data() + u.rows, below_.data() + u.below, y);
  for (int k = 0; k < n_; ++k) y[k] *= d_[k];
  for (size_t k = runs_.size(); k-- > 0;) {  // each run ends where the next one starts
    const bool last = k + 1 == runs_.size();
    const int64_t values_end = last ? static_cast<int64_t>(values_.size()) : runs_[k + 1].values;
    const int64_t rows_end = last ? static_cast<int64_t>(rows_.size()) : runs_[k + 1].rows;
    by_width<Backward>(runs_[k], values_.data() + values_end, rows_.data() + rows_end,
                       below_.data() + runs_[k].below, y);
  }
  for (int k = 0; k < n_; ++k) out[perm[k]] = y[k];
  return korvane::ok();
}

int64_t ColumnSolver::bytes() const {
  return static_cast<int64_t>(sizeof(double) * (values_.capacity() + d_.capacity()) +
                              sizeof(int) * (rows_.capacity() + perm_.capacity() + below_.capacity()) +
                              sizeof(Run) * runs_.capacity());
}

}  // namespace korvane
