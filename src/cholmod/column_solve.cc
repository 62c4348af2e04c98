#include "cholmod/column_solve.h"

#include <new>
#include <vector>

#include "cholmod/solve.h"

namespace korvane {

namespace {

// Columns per packed supernode: the backward sweep sums a supernode's rows
// in a stack array of this many values; wider supernodes are split.
constexpr int kMaxWidth = 64;

// A real supernodal LL' factor as a packed simplicial LDL' copy whose
// columns keep only their nonzero entries, rows in ascending order after
// the diagonal.
FactorPtr compact_ldl(const cholmod_factor* L) {
  CholWorkspace& ws = chol_workspace();
  FactorPtr c(cholmod_copy_factor(const_cast<cholmod_factor*>(L), &ws.common));
  if (!c || !cholmod_change_factor(CHOLMOD_REAL, /*to_ll=*/1, /*to_super=*/0, /*to_packed=*/1, /*to_monotonic=*/1,
                                   c.get(), &ws.common) ||
      c->is_super || !c->is_ll)
    return nullptr;
  // Each column keeps its place and its diagonal first; its other entries
  // close up over the zeros.
  const int* p = static_cast<const int*>(c->p);
  int* i = static_cast<int*>(c->i);
  int* nz = static_cast<int*>(c->nz);
  double* x = static_cast<double*>(c->x);
  for (size_t j = 0; j < c->n; ++j) {
    int out = p[j] + 1;
    for (int q = p[j] + 1; q < p[j] + nz[j]; ++q)
      if (x[q] != 0.0) {
        i[out] = i[q];
        x[out++] = x[q];
      }
    nz[j] = out - p[j];
  }
  if (!cholmod_pack_factor(c.get(), &ws.common)) return nullptr;  // the columns closed up in memory too
  // As LDL': no division per column in the sweeps (CHOLMOD's own simplicial
  // solve, too, runs 10-15% faster on the same entries in that form).
  if (!cholmod_change_factor(CHOLMOD_REAL, /*to_ll=*/0, /*to_super=*/0, /*to_packed=*/1, /*to_monotonic=*/1, c.get(),
                             &ws.common) ||
      c->is_ll)
    return nullptr;
  return c;
}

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
  FactorPtr ldl = compact_ldl(L);
  if (!ldl) return nullptr;
  try {
    auto solver = std::make_shared<ColumnSolver>();
    solver->n_ = static_cast<int>(ldl->n);
    // A copy that cannot be packed (its columns not in the expected order)
    // is solved by CHOLMOD instead.
    if (!solver->pack(*ldl)) solver->simplicial_ = std::move(ldl);
    return solver;
  } catch (const std::bad_alloc&) {
    return nullptr;  // the copy is optional: the factor's own solve serves
  }
}

bool ColumnSolver::pack(const cholmod_factor& ldl) {
  const int n = static_cast<int>(ldl.n);
  const int* p = static_cast<const int*>(ldl.p);
  const int* idx = static_cast<const int*>(ldl.i);
  const int* nz = static_cast<const int*>(ldl.nz);
  const double* x = static_cast<const double*>(ldl.x);
  for (int j = 0; j < n; ++j) {
    if (nz[j] < 1 || idx[p[j]] != j) return false;
    for (int q = p[j] + 1; q < p[j] + nz[j]; ++q)
      if (idx[q] <= idx[q - 1] || idx[q] >= n) return false;
  }
  if (!ldl.Perm) return false;
  perm_.assign(static_cast<const int*>(ldl.Perm), static_cast<const int*>(ldl.Perm) + n);
  d_.resize(n);
  for (int j = 0; j < n; ++j) d_[j] = 1.0 / x[p[j]];
  // Column k joins the supernode of k - 1 when the rows of k - 1 below its
  // diagonal are exactly k's rows. Compared, not inferred from counts: the
  // compact copy dropped every zero, also those that cancelled numerically.
  auto continues = [&](int k) {
    const int a = p[k - 1] + 1, b = p[k];
    if (nz[k - 1] != nz[k] + 1) return false;
    for (int q = 0; q < nz[k]; ++q)
      if (idx[a + q] != idx[b + q]) return false;
    return true;
  };
  int64_t below_diagonal = 0;  // each lands once
  for (int j = 0; j < n; ++j) below_diagonal += nz[j] - 1;
  values_.reserve(static_cast<size_t>(below_diagonal));
  for (int j = 0; j < n;) {
    int k = j + 1;
    while (k < n && k - j < kMaxWidth && continues(k)) ++k;
    const int w = k - j, below = nz[k - 1] - 1;
    if (!runs_.empty() && runs_.back().width == w)
      ++runs_.back().count;
    else
      runs_.push_back({j, w, 1, static_cast<int64_t>(rows_.size()), static_cast<int64_t>(values_.size()),
                       static_cast<int64_t>(below_.size())});
    below_.push_back(below);
    const int* B = idx + p[k - 1] + 1;
    rows_.insert(rows_.end(), B, B + below);
    // Column c holds its diagonal, rows j + c + 1 .. k - 1, then the rows below.
    for (int c = 0; c + 1 < w; ++c) values_.insert(values_.end(), x + p[j + c] + 1, x + p[j + c] + w - c);
    for (int r = 0; r < below; ++r)
      for (int c = 0; c < w; ++c) values_.push_back(x[p[j + c] + (w - c) + r]);
    j = k;
  }
  rows_.shrink_to_fit();
  runs_.shrink_to_fit();
  below_.shrink_to_fit();
  return true;
}

ffi::Error ColumnSolver::solve(const double* b, double* out) const {
  if (simplicial_) return chol_solve_one<double>(simplicial_.get(), CHOLMOD_A, b, n_, 1, out, 1);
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
  if (simplicial_) return chol_factor_bytes_of(simplicial_.get());
  return static_cast<int64_t>(sizeof(double) * (values_.capacity() + d_.capacity()) +
                              sizeof(int) * (rows_.capacity() + perm_.capacity() + below_.capacity()) +
                              sizeof(Run) * runs_.capacity());
}

}  // namespace korvane
