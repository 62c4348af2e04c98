#include "umfpack/engine.h"

#include <umfpack.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sparse/columns.h"
#include "sparse/finite.h"
#include "sparse/memory_headroom.h"
#include "sparse/lu_selinv.h"
#include "sparse/panel.h"

namespace korvane {

void UmfNumericFree::operator()(void* numeric) const {
  if (complex)
    umfpack_zi_free_numeric(&numeric);
  else
    umfpack_di_free_numeric(&numeric);
}
void UmfSymbolicFree::operator()(void* symbolic) const {
  if (complex)
    umfpack_zi_free_symbolic(&symbolic);
  else
    umfpack_di_free_symbolic(&symbolic);
}

namespace {

// UMFPACK's routine for each value type: umfpack_di_* for double,
// umfpack_zi_* with packed complex arrays (null imaginary parts) for Complex.
const double* raw(const Complex* p) { return reinterpret_cast<const double*>(p); }
double* raw(Complex* p) { return reinterpret_cast<double*>(p); }

template <class S>
struct Umf;
template <>
struct Umf<double> {
  static constexpr const char* symbolic_name = "umfpack_di_symbolic";
  static constexpr const char* numeric_name = "umfpack_di_numeric";
  static constexpr const char* solve_name = "umfpack_di_solve";
  static constexpr int kWork = 1;  // W entries per row without iterative refinement
  static int symbolic(int n, const int* Ap, const int* Ai, const double* Ax, void** S, const double* c, double* i) {
    return umfpack_di_symbolic(n, n, Ap, Ai, Ax, S, c, i);
  }
  static int numeric(const int* Ap, const int* Ai, const double* Ax, void* S, void** N, const double* c, double* i) {
    return umfpack_di_numeric(Ap, Ai, Ax, S, N, c, i);
  }
  static int wsolve(int sys, double* X, const double* B, void* N, const double* c, int* Wi, double* W) {
    return umfpack_di_wsolve(sys, nullptr, nullptr, nullptr, X, B, N, c, nullptr, Wi, W);
  }
  static int determinant(double* mantissa, double* exponent, void* N) {
    return umfpack_di_get_determinant(mantissa, exponent, N, nullptr);
  }
  static int system(int trans) { return trans ? UMFPACK_At : UMFPACK_A; }
  static int lunz(int* lnz, int* unz, int* n, int* nz_udiag, void* N) {
    return umfpack_di_get_lunz(lnz, unz, n, n, nz_udiag, N);
  }
  static int factors(int* Lp, int* Lj, double* Lx, int* Up, int* Ui, double* Ux, int* P, int* Q, double* D,
                     int* do_recip, double* Rs, void* N) {
    return umfpack_di_get_numeric(Lp, Lj, Lx, Up, Ui, Ux, P, Q, D, do_recip, Rs, N);
  }
};
template <>
struct Umf<Complex> {
  static constexpr const char* symbolic_name = "umfpack_zi_symbolic";
  static constexpr const char* numeric_name = "umfpack_zi_numeric";
  static constexpr const char* solve_name = "umfpack_zi_solve";
  static constexpr int kWork = 4;
  static int symbolic(int n, const int* Ap, const int* Ai, const Complex* Ax, void** S, const double* c,
                      double* i) {
    return umfpack_zi_symbolic(n, n, Ap, Ai, raw(Ax), nullptr, S, c, i);
  }
  static int numeric(const int* Ap, const int* Ai, const Complex* Ax, void* S, void** N, const double* c,
                     double* i) {
    return umfpack_zi_numeric(Ap, Ai, raw(Ax), nullptr, S, N, c, i);
  }
  static int wsolve(int sys, Complex* X, const Complex* B, void* N, const double* c, int* Wi, double* W) {
    return umfpack_zi_wsolve(sys, nullptr, nullptr, nullptr, nullptr, raw(X), nullptr, raw(B), nullptr, N, c,
                             nullptr, Wi, W);
  }
  static int determinant(Complex* mantissa, double* exponent, void* N) {
    return umfpack_zi_get_determinant(raw(mantissa), nullptr, exponent, N, nullptr);
  }
  // UMFPACK_At is the conjugate transpose, UMFPACK_Aat the plain one.
  static int system(int trans) { return trans == 0 ? UMFPACK_A : (trans == 2 ? UMFPACK_At : UMFPACK_Aat); }
  static int lunz(int* lnz, int* unz, int* n, int* nz_udiag, void* N) {
    return umfpack_zi_get_lunz(lnz, unz, n, n, nz_udiag, N);
  }
  static int factors(int* Lp, int* Lj, Complex* Lx, int* Up, int* Ui, Complex* Ux, int* P, int* Q, Complex* D,
                     int* do_recip, double* Rs, void* N) {
    return umfpack_zi_get_numeric(Lp, Lj, raw(Lx), nullptr, Up, Ui, raw(Ux), nullptr, P, Q, raw(D), nullptr,
                                  do_recip, Rs, N);
  }
};

// UMFPACK's defaults, silent and without iterative refinement.
void umf_control(double* control) {
  umfpack_di_defaults(control);
  control[UMFPACK_PRL] = 0.0;
  control[UMFPACK_IRSTEP] = 0.0;
}

template <class S>
struct UmfThreadState {
  double control[UMFPACK_CONTROL];
  bool initialised = false;
  std::vector<S> values, gather, solution;
  std::vector<double> work;
  std::vector<int> iwork;
};

template <class S>
UmfThreadState<S>& umf_thread_state() {
  thread_local UmfThreadState<S> state;
  if (!state.initialised) {
    umf_control(state.control);
    state.initialised = true;
  }
  return state;
}

// Solves columns [c0, c0 + w) one at a time with this thread's workspaces.
template <class S>
ffi::Error umf_solve_panel(void* numeric, int sys, const S* b, Columns cols, int64_t c0, int64_t w, S* x) {
  const int64_t n = cols.n;
  UmfThreadState<S>& st = umf_thread_state<S>();
  st.iwork.resize(n);
  st.work.resize(Umf<S>::kWork * n);
  int status = UMFPACK_OK;
  if (cols.stacked()) {  // each column in one piece: solved where it lies
    for (int64_t c = c0; c < c0 + w && status == UMFPACK_OK; ++c)
      status = Umf<S>::wsolve(sys, x + c * n, b + c * n, numeric, st.control, st.iwork.data(), st.work.data());
  } else {
    // Up to a panel's width of columns gathered at once (rows read in runs),
    // solved one by one, then scattered at once.
    const int64_t chunk = std::min(w, kPanelWidth);
    st.gather.resize(n * chunk);
    st.solution.resize(n * chunk);
    for (int64_t first = c0; first < c0 + w && status == UMFPACK_OK; first += chunk) {
      const int64_t width = std::min(chunk, c0 + w - first);
      gather_columns(b, cols, first, width, st.gather.data());
      for (int64_t c = 0; c < width && status == UMFPACK_OK; ++c)
        status = Umf<S>::wsolve(sys, st.solution.data() + c * n, st.gather.data() + c * n, numeric, st.control,
                                st.iwork.data(), st.work.data());
      if (status == UMFPACK_OK) scatter_columns(st.solution.data(), cols, first, width, x);
    }
  }
  if (status != UMFPACK_OK)
    return internal_error(std::string("korvane(umfpack): ") + Umf<S>::solve_name + " failed (status " +
                          std::to_string(status) + ")");
  return ok();
}

// The determinant as mantissa and base-10 exponent; false when UMFPACK
// could not give it.
template <class S>
bool umf_determinant(void* numeric, S& mantissa, double& exponent) {
  mantissa = S(0);
  exponent = 0.0;
  const int status = Umf<S>::determinant(&mantissa, &exponent, numeric);
  return status == UMFPACK_OK || status == UMFPACK_WARNING_determinant_underflow ||
         status == UMFPACK_WARNING_determinant_overflow;
}

}  // namespace

// More than a tenth of the diagonal too small to pivot on (under the
// symmetric strategy's pivot tolerance times its column's largest entry), as
// in quasi-definite KKT matrices with a tiny -delta I block: UMFPACK's
// automatic choice counts only exact zeros and takes the symmetric strategy
// for a full diagonal, which then pivots off it and fills in many times over
// (measured: 13.5 s and 47M entries against 0.53 s and 9M unsymmetric, KKT
// of order 40,500).
template <class S>
bool weak_diagonal(const CscPattern& p, const std::vector<S>& values, int64_t n) {
  int64_t weak = 0;
  for (int64_t j = 0; j < n; ++j) {
    double diag = 0.0, largest = 0.0;
    for (int q = p.col_ptr[j]; q < p.col_ptr[j + 1]; ++q) {
      const double a = std::abs(values[q]);
      largest = std::max(largest, a);
      if (p.row_idx[q] == j) diag = a;
    }
    if (diag < UMFPACK_DEFAULT_SYM_PIVOT_TOLERANCE * largest) ++weak;
  }
  return 10 * weak > n;
}

// UMFPACK stops only at an exactly zero pivot, so a matrix singular to
// working precision (an exactly copied row whose copies were assembled in a
// different order, a redundant constraint) gave a solution of size 1/eps
// without a word. The rule is KLU's: a pivot no larger than the rounding
// error elimination leaves in it is that error, not a value. Each pivot is
// measured against the largest entry of its own column of the row-scaled
// matrix (what UMFPACK pivots on), so that a column scaled far below the
// others is not taken for a singular one. KLU's partial pivoting keeps the
// multipliers near 1, where that error is about the unit roundoff u = 2^-53;
// UMFPACK takes a diagonal pivot down to 0.001 of its column (the symmetric
// strategy's tolerance), so the error it carries on may be 1/0.001 times
// larger: below 1000 u = 1.1e-13 a pivot is rounding. Measured: matrices
// with an exactly copied row reach 2.4e-14 (300 of them, n = 10 to 100, four
// value types), redundant KKT systems 1e-17; the collection's nonsingular
// matrices are all above 1.9e-9 (nnc1374, cond 3.7e14). Smallest over
// largest pivot, KLU's own measure, put nnc1374 at 1.9e-13, too close.
constexpr double kSingularPivotRatio = 0x1p-53 / UMFPACK_DEFAULT_SYM_PIVOT_TOLERANCE;

namespace {
Failure get_numeric_failure(int status) {
  if (status == UMFPACK_ERROR_out_of_memory)
    return internal_error(out_of_memory_message("korvane(umfpack): ", "umfpack_get_numeric (status -1)"));
  return internal_error("korvane(umfpack): umfpack_get_numeric failed (status " + std::to_string(status) + ")");
}
}  // namespace

// P R A Q = L U: pivot k is U(k, k), of column Q[k] of R A. A pivot that is
// not finite (overflow) is left to the log-determinant's own error.
template <class S>
ffi::Error check_working_precision(const UmfPattern& p, const std::vector<S>& values, void* numeric) {
  const int n = static_cast<int>(p.n);
  std::vector<int> Q(n);
  std::vector<S> D(n);
  std::vector<double> Rs(n), column_max(n, 0.0);
  int do_recip = 0;
  const int status = Umf<S>::factors(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, Q.data(),
                                     D.data(), &do_recip, Rs.data(), numeric);
  if (status != UMFPACK_OK) return get_numeric_failure(status);
  for (int j = 0; j < n; ++j)
    for (int q = p.col_ptr[j]; q < p.col_ptr[j + 1]; ++q) {
      const double r = do_recip ? Rs[p.row_idx[q]] : 1.0 / Rs[p.row_idx[q]];
      column_max[j] = std::max(column_max[j], std::abs(values[q]) * r);
    }
  bool singular = false;
  for (int k = 0; k < n; ++k) {
    const double pivot = std::abs(D[k]);
    if (!is_finite(pivot)) return ok();
    if (!(pivot >= kSingularPivotRatio * column_max[Q[k]])) singular = true;
  }
  if (singular) return internal_error(UmfpackEngine<S>::kEmptyRowOrColumn);
  return ok();
}

template <class S>
ffi::ErrorOr<UmfPatternRef> umf_analyse(const int32_t* Ai, const int32_t* Aj, const S* values, int64_t nnz,
                                        int64_t n) {
  auto pattern = std::make_shared<UmfPattern>();
  pattern->symbolic.get_deleter().complex = kIsComplex<S>;
  KORVANE_RETURN_IF_ERROR(build_csc(Ai, Aj, nnz, n, UmfpackEngine<S>::prefix, false, *pattern));
  pattern->assign_key(Ai, Aj, nnz, n);
  if (n == 0) return pattern;  // an empty system needs no analysis and no factor
  // Non-finite values are refused before the numeric factorization; the
  // analysis then orders by the pattern alone.
  if (values && !all_finite(values, nnz)) values = nullptr;
  std::vector<S> analysis;
  if (values) scatter_values(*pattern, values, nnz, analysis);
  double control[UMFPACK_CONTROL];
  umf_control(control);
  if (values && weak_diagonal(*pattern, analysis, n)) control[UMFPACK_STRATEGY] = UMFPACK_STRATEGY_UNSYMMETRIC;
  void* symbolic = nullptr;
  const int status = Umf<S>::symbolic(static_cast<int>(n), pattern->col_ptr.data(), pattern->row_idx.data(),
                                      values ? analysis.data() : nullptr, &symbolic, control, nullptr);
  pattern->symbolic.reset(symbolic);
  if (status == UMFPACK_ERROR_out_of_memory)
    return internal_error(out_of_memory_message(UmfpackEngine<S>::prefix, std::string(Umf<S>::symbolic_name) +
                                                                            " (status -1)"));
  if (status != UMFPACK_OK || !symbolic)
    return invalid_argument(std::string("korvane(umfpack): ") + Umf<S>::symbolic_name + " failed (status " +
                            std::to_string(status) + ")");
  // No estimate for the memory check: UMFPACK's analysis gives only upper
  // bounds, 8-13 times the actual factors on 3-D problems (1.16 GB against
  // 92 MB at 27,000 unknowns), which would refuse factorizations that fit.
  return pattern;
}

template <class S>
ffi::ErrorOr<UmfNumericRef> umf_factorize(UmfPattern& p, const S* Ax, int64_t nnz) {
  auto holder = std::make_shared<UmfNumeric>();
  holder->numeric.get_deleter().complex = kIsComplex<S>;
  if (p.n == 0) return holder;
  UmfThreadState<S>& st = umf_thread_state<S>();
  scatter_values(p, Ax, nnz, st.values);
  BlasWorkspace blas;
  KORVANE_RETURN_IF_ERROR(blas.acquire(UmfpackEngine<S>::prefix));
  void* numeric = nullptr;
  double info[UMFPACK_INFO];
  const int status =
      Umf<S>::numeric(p.col_ptr.data(), p.row_idx.data(), st.values.data(), p.symbolic.get(), &numeric, st.control,
                      info);
  holder->numeric.reset(numeric);
  if (status == UMFPACK_ERROR_out_of_memory)
    return internal_error(out_of_memory_message(UmfpackEngine<S>::prefix, std::string(Umf<S>::numeric_name) +
                                                                            " (status -1)"));
  if (status != UMFPACK_OK || !numeric)
    return internal_error(std::string("korvane(umfpack): ") + Umf<S>::numeric_name + " failed (status " +
                          std::to_string(status) + "; matrix may be singular)");
  KORVANE_RETURN_IF_ERROR(check_working_precision(p, st.values, numeric));
  // UMFPACK reports the numeric object's final size in its own units.
  holder->charge.add(static_cast<int64_t>(info[UMFPACK_NUMERIC_SIZE] * info[UMFPACK_SIZE_OF_UNIT]));
  return holder;
}

template <class S>
ffi::Error umf_solve_one(const UmfNumeric& holder, int trans, const S* b, int64_t n, int64_t nrhs, S* x,
                         int64_t ld) {
  if (n == 0 || nrhs == 0) return ok();
  const int sys = Umf<S>::system(trans);
  void* numeric = holder.numeric.get();
  const Columns cols{n, ld};
  const int64_t workers = worker_count(nrhs);
  if (workers == 1) return umf_solve_panel<S>(numeric, sys, b, cols, 0, nrhs, x);
  return for_each_panel(nrhs, workers, [&]() -> PanelRoutine {
    return [&](int64_t c, int64_t w) { return umf_solve_panel<S>(numeric, sys, b, cols, c, w, x); };
  });
}

template <class S>
double umf_log_abs_det(void* numeric) {
  S mantissa;
  double exponent;
  const double nan = std::nan("");
  if (!umf_determinant(numeric, mantissa, exponent)) return nan;
  const double m = std::abs(mantissa);
  if (m == 0.0 || !is_finite(m) || !is_finite(exponent)) return nan;
  return std::log(m) + exponent * kLn10;
}

template <class S>
S umf_sign_of_det(void* numeric) {
  S mantissa;
  double exponent;
  if (!umf_determinant(numeric, mantissa, exponent)) return S(0);
  if constexpr (!kIsComplex<S>) {
    return mantissa > 0.0 ? 1.0 : (mantissa < 0.0 ? -1.0 : 0.0);
  } else {
    const double m = std::abs(mantissa);
    if (m == 0.0) return S(0);
    // An overflowed mantissa is left to the log-determinant's error.
    return is_finite(m) ? mantissa / m : S(1);
  }
}

template <class S>
ffi::Error umf_logdet_grad(const UmfPattern& pat, const UmfNumeric& holder, int64_t nnz, S* out) {
  const int n = static_cast<int>(pat.n);
  if (n == 0) return ok();
  void* N = holder.numeric.get();
  int lnz = 0, unz = 0, order = 0, nz_udiag = 0;
  int status = Umf<S>::lunz(&lnz, &unz, &order, &nz_udiag, N);
  std::vector<int> Lp(n + 1), Lj(std::max(lnz, 1)), Up(n + 1), Ui(std::max(unz, 1)), P(n), Q(n);
  std::vector<S> Lx(std::max(lnz, 1)), Ux(std::max(unz, 1)), diag(n);
  std::vector<double> Rs(n);
  int do_recip = 0;
  if (status == UMFPACK_OK)
    status = Umf<S>::factors(Lp.data(), Lj.data(), Lx.data(), Up.data(), Ui.data(), Ux.data(), P.data(), Q.data(),
                             diag.data(), &do_recip, Rs.data(), N);
  if (status != UMFPACK_OK) return get_numeric_failure(status);
  // L comes by rows: its strict part, by columns.
  StrictCsc<S> lower, upper;
  lower.p.assign(n + 1, 0);
  for (int i = 0; i < n; ++i)
    for (int q = Lp[i]; q < Lp[i + 1]; ++q)
      if (Lj[q] < i) ++lower.p[Lj[q] + 1];
  for (int j = 0; j < n; ++j) lower.p[j + 1] += lower.p[j];
  lower.i.resize(lower.p[n]);
  lower.x.resize(lower.p[n]);
  std::vector<int> next(lower.p.begin(), lower.p.end() - 1);
  for (int i = 0; i < n; ++i)
    for (int q = Lp[i]; q < Lp[i + 1]; ++q)
      if (Lj[q] < i) {
        const int t = next[Lj[q]]++;
        lower.i[t] = i;
        lower.x[t] = Lx[q];
      }
  upper.p.assign(n + 1, 0);
  for (int j = 0; j < n; ++j) {
    for (int q = Up[j]; q < Up[j + 1]; ++q)
      if (Ui[q] < j) {
        upper.i.push_back(Ui[q]);
        upper.x.push_back(Ux[q]);
      }
    upper.p[j + 1] = static_cast<int>(upper.i.size());
  }
  // P R A Q = L U, with R = diag(Rs) or its inverse: inv(A) = Q inv(L U) P R.
  std::vector<int> pinv(n), qinv(n);
  for (int k = 0; k < n; ++k) {
    pinv[P[k]] = k;
    qinv[Q[k]] = k;
  }
  // Entry (i, j) at (r, c) of L U needs inv(L U)(c, r).
  std::vector<std::pair<int, int>> needed(nnz);
  for (int64_t e = 0; e < nnz; ++e) needed[e] = {qinv[pat.aj_key[e]], pinv[pat.ai_key[e]]};
  LuInverse<S> Z(n, lower, upper, diag, needed);
  for (int64_t e = 0; e < nnz; ++e) {
    const int i = pat.ai_key[e], j = pat.aj_key[e];
    const double r = do_recip ? Rs[i] : 1.0 / Rs[i];
    out[e] = Z.at(qinv[j], pinv[i]) * r;
  }
  return ok();
}

#define KORVANE_UMF_INSTANTIATE(S)                                                                        \
  template ffi::ErrorOr<UmfPatternRef> umf_analyse<S>(const int32_t*, const int32_t*, const S*, int64_t, \
                                                      int64_t);                                           \
  template ffi::ErrorOr<UmfNumericRef> umf_factorize<S>(UmfPattern&, const S*, int64_t);                \
  template ffi::Error umf_solve_one<S>(const UmfNumeric&, int, const S*, int64_t, int64_t, S*, int64_t); \
  template double umf_log_abs_det<S>(void*);                                                              \
  template S umf_sign_of_det<S>(void*);                                                                   \
  template ffi::Error umf_logdet_grad<S>(const UmfPattern&, const UmfNumeric&, int64_t, S*);
KORVANE_UMF_INSTANTIATE(double)
KORVANE_UMF_INSTANTIATE(Complex)
#undef KORVANE_UMF_INSTANTIATE

}  // namespace korvane
