#include "klu/engine.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "sparse/columns.h"
#include "sparse/finite.h"
#include "sparse/lu_selinv.h"
#include "sparse/memory_headroom.h"
#include "sparse/panel.h"
#include "sparse/refinement.h"

namespace korvane {

void KluNumericFree::operator()(klu_numeric* numeric) const {
  klu_common c;
  klu_defaults(&c);
  klu_free_numeric(&numeric, &c);
}

void KluSymbolicFree::operator()(klu_symbolic* symbolic) const {
  klu_common c;
  klu_defaults(&c);
  klu_free_symbolic(&symbolic, &c);
}

namespace {

struct KluThreadState {
  klu_common common{};
  bool initialised = false;
  std::vector<double> values, rhs;
  std::vector<Complex> zvalues, zrhs;
  std::vector<double>& values_of(double*) { return values; }
  std::vector<Complex>& values_of(Complex*) { return zvalues; }
  std::vector<double>& rhs_of(double*) { return rhs; }
  std::vector<Complex>& rhs_of(Complex*) { return zrhs; }
};

// KLU's routine for each value type: klu_* for double, klu_z_* (packed
// complex arrays) for Complex.
double* raw(Complex* p) { return reinterpret_cast<double*>(p); }
klu_numeric* lib_factor(int* Ap, int* Ai, double* Ax, klu_symbolic* S, klu_common* c) {
  return klu_factor(Ap, Ai, Ax, S, c);
}
klu_numeric* lib_factor(int* Ap, int* Ai, Complex* Ax, klu_symbolic* S, klu_common* c) {
  return klu_z_factor(Ap, Ai, raw(Ax), S, c);
}
int lib_refactor(int* Ap, int* Ai, double* Ax, klu_symbolic* S, klu_numeric* N, klu_common* c) {
  return klu_refactor(Ap, Ai, Ax, S, N, c);
}
int lib_refactor(int* Ap, int* Ai, Complex* Ax, klu_symbolic* S, klu_numeric* N, klu_common* c) {
  return klu_z_refactor(Ap, Ai, raw(Ax), S, N, c);
}
int lib_rcond(klu_symbolic* S, klu_numeric* N, double*, klu_common* c) { return klu_rcond(S, N, c); }
int lib_rcond(klu_symbolic* S, klu_numeric* N, Complex*, klu_common* c) { return klu_z_rcond(S, N, c); }
int lib_rgrowth(int* Ap, int* Ai, double* Ax, klu_symbolic* S, klu_numeric* N, klu_common* c) {
  return klu_rgrowth(Ap, Ai, Ax, S, N, c);
}
int lib_rgrowth(int* Ap, int* Ai, Complex* Ax, klu_symbolic* S, klu_numeric* N, klu_common* c) {
  return klu_z_rgrowth(Ap, Ai, raw(Ax), S, N, c);
}
// trans: 0 A, 1 A^T, 2 A^H (the transpose for real values).
int lib_solve(klu_symbolic* S, klu_numeric* N, int n, int nrhs, double* B, int trans, klu_common* c) {
  return trans ? klu_tsolve(S, N, n, nrhs, B, c) : klu_solve(S, N, n, nrhs, B, c);
}
int lib_solve(klu_symbolic* S, klu_numeric* N, int n, int nrhs, Complex* B, int trans, klu_common* c) {
  return trans ? klu_z_tsolve(S, N, n, nrhs, raw(B), trans == 2, c) : klu_z_solve(S, N, n, nrhs, raw(B), c);
}
// Magnitudes of L's entries.
bool lib_l_magnitudes(klu_numeric* N, klu_symbolic* S, int* Lp, int* Li, std::vector<double>& mag, double*,
                      klu_common* c) {
  return klu_extract(N, S, Lp, Li, mag.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, c);
}
bool lib_l_magnitudes(klu_numeric* N, klu_symbolic* S, int* Lp, int* Li, std::vector<double>& mag, Complex*,
                      klu_common* c) {
  std::vector<double> imag(mag.size());
  if (!klu_z_extract(N, S, Lp, Li, mag.data(), imag.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, c))
    return false;
  for (size_t k = 0; k < mag.size(); ++k) mag[k] = std::hypot(mag[k], imag[k]);
  return true;
}

KluThreadState& klu_thread_state() {
  thread_local KluThreadState state;
  if (!state.initialised) {
    klu_defaults(&state.common);
    state.initialised = true;
  }
  return state;
}

// KLU stops only at an exactly zero pivot, so a matrix singular to working
// precision (a copied row, a rank-deficient circuit) would give a solution
// of size 1/eps without a word, where UMFPACK and LAPACK meet their exact
// zero. KLU pivots on the row-scaled matrix (each row's largest entry 1),
// where every elimination step carries a rounding error of about the unit
// roundoff u = 2^-53: a pivot below u times the largest is that error, not
// a value. (Rank-deficient matrices land at 1e-17 to 5e-17 there; the
// collection's most ill-conditioned matrix that others still solve to a
// backward error of 1e-10, reorientation_1 at cond 8e18, at 2.9e-16.) A
// condition estimate cannot tell the two apart and costs solves.
constexpr double kSingularPivotRatio = 0x1p-53;

template <class S>
bool numerically_singular(klu_symbolic* symbolic, klu_numeric* numeric, klu_common& common) {
  if (!lib_rcond(symbolic, numeric, static_cast<S*>(nullptr), &common)) return true;
  return !(common.rcond >= kSingularPivotRatio);
}

bool acceptable_growth(double rgrowth) { return is_finite(rgrowth) && rgrowth >= 1e-8; }

// A refactorization keeps the pivot order chosen for older values. klu_factor
// only takes a pivot whose multipliers stay within 1/tol, which is what bounds
// its backward error; the pivot-growth estimate alone can pass an order that
// the new values make unstable (a 2x2 with condition 2.6 lost six digits).
// So the old order is kept only while L's multipliers obey the same bound.
template <class S>
bool multipliers_bounded(klu_symbolic* symbolic, klu_numeric* numeric, int64_t n, klu_common& common) {
  const int lnz = numeric->lnz;
  std::vector<int> Lp(n + 1), Li(std::max(lnz, 1));
  std::vector<double> Lx(std::max(lnz, 1));
  if (!lib_l_magnitudes(numeric, symbolic, Lp.data(), Li.data(), Lx, static_cast<S*>(nullptr), &common))
    return false;
  const double bound = 1.0 / common.tol;
  for (int k = 0; k < lnz; ++k)
    if (!(std::fabs(Lx[k]) <= bound)) return false;
  return true;
}

// Bytes of L, U and the off-diagonal blocks (entries and row indices) and
// the factor's per-row arrays and scratch.
template <class S>
int64_t klu_numeric_bytes(const klu_numeric* N, int64_t n) {
  return (4 + static_cast<int64_t>(sizeof(S))) * (static_cast<int64_t>(N->lnz) + N->unz + N->nzoff) +
         (24 + 5 * static_cast<int64_t>(sizeof(S))) * n;
}

Failure klu_solve_failure(int status) {
  return internal_error("korvane(klu): klu_solve failed (status " + std::to_string(status) + ")");
}

// Solves a column-major n x ncols block in place.
template <class S>
bool klu_solve_block(const KluPattern& p, klu_numeric* numeric, int trans, int64_t n, int64_t ncols, S* block,
                     klu_common& common) {
  common.status = KLU_OK;
  int done = lib_solve(p.symbolic.get(), numeric, static_cast<int>(n), static_cast<int>(ncols), block, trans,
                       &common);
  return done && common.status == KLU_OK;
}

template <class S>
void keep_values(KluNumeric& holder, const std::vector<S>& scattered) {
  const auto* words = reinterpret_cast<const double*>(scattered.data());
  holder.values.assign(words, words + scattered.size() * (sizeof(S) / sizeof(double)));
  holder.charge.add(static_cast<int64_t>(holder.values.size() * sizeof(double)));
}

template <class S>
const S* kept_values(const KluNumeric& holder) {
  return reinterpret_cast<const S*>(holder.values.data());
}

}  // namespace

ffi::ErrorOr<KluPatternRef> klu_analyse(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n) {
  auto pattern = std::make_shared<KluPattern>();
  KORVANE_RETURN_IF_ERROR(build_csc(Ai, Aj, nnz, n, Klu::prefix, false, *pattern));
  pattern->assign_key(Ai, Aj, nnz, n);
  if (n == 0) return pattern;  // an empty system needs no analysis and no factor
  klu_common common;
  klu_defaults(&common);
  pattern->symbolic.reset(klu_analyze(static_cast<int>(n), pattern->col_ptr.data(), pattern->row_idx.data(),
                                      &common));
  if (common.status == KLU_OUT_OF_MEMORY)
    return internal_error(out_of_memory_message(Klu::prefix, "klu_analyze (status -2)"));
  if (!pattern->symbolic || common.status != KLU_OK)
    return invalid_argument("korvane(klu): klu_analyze failed (status " + std::to_string(common.status) + ")");
  pattern->factor_entries = pattern->symbolic->lnz + pattern->symbolic->unz;
  return pattern;
}

template <class S>
ffi::ErrorOr<KluNumericRef> klu_factorize(KluPattern& p, const S* Ax, int64_t nnz, KluNumericPtr recycled) {
  auto holder = std::make_shared<KluNumeric>();
  if (p.n == 0) return holder;
  KluThreadState& st = klu_thread_state();
  auto& scattered = st.values_of(static_cast<S*>(nullptr));
  scatter_values(p, Ax, nnz, scattered);
  int* Ap = p.col_ptr.data();
  int* Ai = p.row_idx.data();
  S* values = scattered.data();
  if (recycled) {
    // Refactorization keeps the old pivot order; keep it only while the
    // pivot growth stays acceptable and the multipliers stay bounded.
    st.common.status = KLU_OK;
    bool accepted = lib_refactor(Ap, Ai, values, p.symbolic.get(), recycled.get(), &st.common) &&
                    st.common.status == KLU_OK &&
                    lib_rgrowth(Ap, Ai, values, p.symbolic.get(), recycled.get(), &st.common) &&
                    acceptable_growth(st.common.rgrowth) &&
                    multipliers_bounded<S>(p.symbolic.get(), recycled.get(), p.n, st.common);
    st.common.status = KLU_OK;
    if (accepted && numerically_singular<S>(p.symbolic.get(), recycled.get(), st.common)) accepted = false;
    if (accepted) {
      holder->numeric = std::move(recycled);
      keep_values(*holder, scattered);
      holder->charge.add(klu_numeric_bytes<S>(holder->numeric.get(), p.n));
      return holder;
    }
    recycled.reset();
  }
  st.common.status = KLU_OK;
  holder->numeric.reset(lib_factor(Ap, Ai, values, p.symbolic.get(), &st.common));
  const int status = st.common.status;
  st.common.status = KLU_OK;
  if (status == KLU_OUT_OF_MEMORY)
    return internal_error(out_of_memory_message(Klu::prefix, "klu_factor (status -2)"));
  if (!holder->numeric || status != KLU_OK)
    return internal_error("korvane(klu): klu_factor failed (status " + std::to_string(status) +
                          "; matrix may be singular)");
  if (numerically_singular<S>(p.symbolic.get(), holder->numeric.get(), st.common))
    return internal_error(KluEngine<S>::kEmptyRowOrColumn);
  keep_values(*holder, scattered);
  holder->charge.add(klu_numeric_bytes<S>(holder->numeric.get(), p.n));
  return holder;
}

template <class S>
ffi::Error klu_solve_one(const KluPattern& p, KluNumeric& holder, int trans, const S* b, int64_t n, int64_t nrhs,
                         S* x, int64_t ld) {
  if (n == 0 || nrhs == 0) return ok();
  const Columns cols{n, ld};
  const int64_t workers = worker_count(nrhs);
  if (workers == 1) {
    KluThreadState& st = klu_thread_state();
    auto& rhs = st.rhs_of(static_cast<S*>(nullptr));
    rhs.resize(n * nrhs);
    gather_columns(b, cols, 0, nrhs, rhs.data());
    bool solved;
    {
      // The factor's own Xwork is scratch for the solve.
      std::lock_guard<std::mutex> lock(holder.solve_mutex);
      auto again = [&](S* block) {
        return klu_solve_block(p, holder.numeric.get(), trans, n, nrhs, block, st.common);
      };
      solved = again(rhs.data()) &&
               refine(p, kept_values<S>(holder), trans, b, cols, 0, nrhs, rhs.data(), again);
    }
    if (!solved) {
      const int status = st.common.status;
      st.common.status = KLU_OK;
      return klu_solve_failure(status);
    }
    scatter_columns(rhs.data(), cols, 0, nrhs, x);
    return ok();
  }
  return for_each_panel(nrhs, workers, [&]() -> PanelRoutine {
    // Each worker gets a copy of the factor's descriptor with its own scratch,
    // so panels never touch the shared Xwork and need no lock.
    struct Worker {
      klu_common common;
      klu_numeric copy;
      std::vector<S> xwork, panel;  // Xwork: 4 n entries of the value type
    };
    auto w = std::make_shared<Worker>();
    klu_defaults(&w->common);
    w->copy = *holder.numeric;
    w->xwork.assign(4 * n, S(0));
    w->copy.Xwork = w->xwork.data();
    return [w, &p, &holder, trans, b, n, cols, x](int64_t c, int64_t width) -> ffi::Error {
      w->panel.resize(n * width);
      gather_columns(b, cols, c, width, w->panel.data());
      auto again = [&](S* block) { return klu_solve_block(p, &w->copy, trans, n, width, block, w->common); };
      if (!again(w->panel.data()) ||
          !refine(p, kept_values<S>(holder), trans, b, cols, c, width, w->panel.data(), again))
        return klu_solve_failure(w->common.status);
      scatter_columns(w->panel.data(), cols, c, width, x);
      return ok();
    };
  });
}

template <class S>
double klu_log_abs_det(const S* Udiag, const double* Rs, int64_t n) {
  if (n <= 0) return 0.0;
  double sum = 0.0;
  const double nan = std::nan("");
  for (int64_t k = 0; k < n; ++k) {
    const double u = std::abs(Udiag[k]);
    if (u == 0.0 || !is_finite(u)) return nan;
    sum += std::log(u);
  }
  if (Rs) {
    for (int64_t i = 0; i < n; ++i) {
      const double r = Rs[i];
      if (r == 0.0 || !is_finite(r)) return nan;
      sum += std::log(std::fabs(r));
    }
  }
  return sum;
}

}  // namespace korvane

namespace korvane {

namespace {
// +1 for an even permutation, -1 for an odd one (n minus its cycle count).
double parity(const int* perm, int64_t n) {
  std::vector<char> seen(n, 0);
  int64_t cycles = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    ++cycles;
    for (int64_t j = i; !seen[j]; j = perm[j]) seen[j] = 1;
  }
  return (n - cycles) % 2 == 0 ? 1.0 : -1.0;
}
}  // namespace

template <class S>
S klu_sign_of_det(const klu_symbolic* symbolic, const klu_numeric* numeric, int64_t n) {
  const S* Udiag = static_cast<const S*>(numeric->Udiag);
  S sign = parity(numeric->Pnum, n) * parity(symbolic->Q, n);
  for (int64_t k = 0; k < n; ++k) {
    const double m = std::abs(Udiag[k]);
    if (m == 0.0) return S(0);
    sign *= Udiag[k] / m;
    // A product of unit phases drifts off the unit circle; renormalise.
    if constexpr (kIsComplex<S>) sign /= std::abs(sign);
  }
  return sign;
}

namespace {

// L (unit lower), U (upper) of the diagonal blocks, permutations, scaling
// and block boundaries, as klu_extract gives them.
template <class S>
struct KluFactors {
  std::vector<int> Lp, Li, Up, Ui, P, Q, R;
  std::vector<S> Lx, Ux;
  std::vector<double> Rs;
};

bool lib_extract(klu_numeric* N, klu_symbolic* Sy, KluFactors<double>& f, klu_common* c) {
  return klu_extract(N, Sy, f.Lp.data(), f.Li.data(), f.Lx.data(), f.Up.data(), f.Ui.data(), f.Ux.data(), nullptr,
                     nullptr, nullptr, f.P.data(), f.Q.data(), f.Rs.data(), f.R.data(), c);
}
bool lib_extract(klu_numeric* N, klu_symbolic* Sy, KluFactors<Complex>& f, klu_common* c) {
  std::vector<double> lx(f.Lx.size()), lz(f.Lx.size()), ux(f.Ux.size()), uz(f.Ux.size());
  if (!klu_z_extract(N, Sy, f.Lp.data(), f.Li.data(), lx.data(), lz.data(), f.Up.data(), f.Ui.data(), ux.data(),
                     uz.data(), nullptr, nullptr, nullptr, nullptr, f.P.data(), f.Q.data(), f.Rs.data(), f.R.data(),
                     c))
    return false;
  for (size_t k = 0; k < lx.size(); ++k) f.Lx[k] = Complex(lx[k], lz[k]);
  for (size_t k = 0; k < ux.size(); ++k) f.Ux[k] = Complex(ux[k], uz[k]);
  return true;
}

// Splits compressed columns into the strict part (rows below the diagonal
// when lower, above it otherwise) and the diagonal.
template <class S>
void split_triangle(int n, const std::vector<int>& p, const std::vector<int>& i, const std::vector<S>& x, bool lower,
                    StrictCsc<S>& strict, std::vector<S>* diag) {
  strict.p.assign(n + 1, 0);
  strict.i.clear();
  strict.x.clear();
  for (int j = 0; j < n; ++j) {
    for (int q = p[j]; q < p[j + 1]; ++q) {
      if (i[q] == j) {
        if (diag) (*diag)[j] = x[q];
      } else if ((i[q] > j) == lower) {
        strict.i.push_back(i[q]);
        strict.x.push_back(x[q]);
      }
    }
    strict.p[j + 1] = static_cast<int>(strict.i.size());
  }
}

}  // namespace

template <class S>
ffi::Error klu_logdet_grad(const KluPattern& p, KluNumeric& holder, int64_t nnz, S* out) {
  const int n = static_cast<int>(p.n);
  if (n == 0) return ok();
  klu_numeric* N = holder.numeric.get();
  klu_symbolic* Sy = p.symbolic.get();
  KluFactors<S> f;
  f.Lp.resize(n + 1);
  f.Li.resize(std::max(N->lnz, 1));
  f.Lx.resize(std::max(N->lnz, 1));
  f.Up.resize(n + 1);
  f.Ui.resize(std::max(N->unz, 1));
  f.Ux.resize(std::max(N->unz, 1));
  f.P.resize(n);
  f.Q.resize(n);
  f.Rs.resize(n);
  f.R.resize(Sy->nblocks + 1);
  klu_common common;
  klu_defaults(&common);
  if (!lib_extract(N, Sy, f, &common))
    return internal_error("korvane(klu): klu_extract failed (status " + std::to_string(common.status) + ")");
  StrictCsc<S> lower, upper;
  std::vector<S> diag(n, S(0));
  split_triangle<S>(n, f.Lp, f.Li, f.Lx, true, lower, nullptr);
  split_triangle(n, f.Up, f.Ui, f.Ux, false, upper, &diag);
  // P (R\A) Q = L U + F, with F above the diagonal blocks: inv(A) =
  // Q inv(B) P inv(R), and inv(B) vanishes below the diagonal blocks, where
  // the transposes of F's positions lie.
  std::vector<int> pinv(n), qinv(n);
  for (int k = 0; k < n; ++k) {
    pinv[f.P[k]] = k;
    qinv[f.Q[k]] = k;
  }
  std::vector<int> block_of(n);
  for (int k = 0; k < Sy->nblocks; ++k)
    for (int t = f.R[k]; t < f.R[k + 1]; ++t) block_of[t] = k;
  // Entry (i, j) at (r, c) of B needs inv(B)(c, r), which vanishes below the
  // diagonal blocks.
  std::vector<std::pair<int, int>> needed;
  for (int64_t e = 0; e < nnz; ++e) {
    const int r = pinv[p.ai_key[e]], c = qinv[p.aj_key[e]];
    if (block_of[r] == block_of[c]) needed.emplace_back(c, r);
  }
  LuInverse<S> Z(n, lower, upper, diag, needed);
  // KLU keeps the scale factors in pivot order: Rs[k] scales row P[k].
  for (int64_t e = 0; e < nnz; ++e) {
    const int r = pinv[p.ai_key[e]], c = qinv[p.aj_key[e]];
    out[e] = block_of[r] == block_of[c] ? Z.at(c, r) / f.Rs[r] : S(0);
  }
  return ok();
}

#define KORVANE_KLU_INSTANTIATE(S)                                                                             \
  template ffi::ErrorOr<KluNumericRef> klu_factorize<S>(KluPattern&, const S*, int64_t, KluNumericPtr);         \
  template ffi::Error klu_solve_one<S>(const KluPattern&, KluNumeric&, int, const S*, int64_t, int64_t, S*,    \
                                       int64_t);                                                             \
  template double klu_log_abs_det<S>(const S*, const double*, int64_t);                                       \
  template S klu_sign_of_det<S>(const klu_symbolic*, const klu_numeric*, int64_t);                           \
  template ffi::Error klu_logdet_grad<S>(const KluPattern&, KluNumeric&, int64_t, S*);
KORVANE_KLU_INSTANTIATE(double)
KORVANE_KLU_INSTANTIATE(Complex)
#undef KORVANE_KLU_INSTANTIATE

}  // namespace korvane
