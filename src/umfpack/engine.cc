#include "umfpack/engine.h"

#include <umfpack.h>

#include <cmath>
#include <string>
#include <vector>

#include "sparse/columns.h"
#include "sparse/finite.h"
#include "sparse/panel.h"

namespace korvane {

void UmfNumericFree::operator()(void* numeric) const { umfpack_di_free_numeric(&numeric); }
void UmfSymbolicFree::operator()(void* symbolic) const { umfpack_di_free_symbolic(&symbolic); }

namespace {

// UMFPACK's defaults, silent and without iterative refinement.
void umf_control(double* control) {
  umfpack_di_defaults(control);
  control[UMFPACK_PRL] = 0.0;
  control[UMFPACK_IRSTEP] = 0.0;
}

struct UmfThreadState {
  double control[UMFPACK_CONTROL];
  bool initialised = false;
  std::vector<double> values, gather, solution, work;
  std::vector<int> iwork;
};

UmfThreadState& umf_thread_state() {
  thread_local UmfThreadState state;
  if (!state.initialised) {
    umf_control(state.control);
    state.initialised = true;
  }
  return state;
}

// Solves columns [c0, c0 + w) one at a time with this thread's workspaces.
ffi::Error umf_solve_panel(void* numeric, int sys, const double* b, int64_t n, int64_t nrhs, int64_t c0, int64_t w,
                           double* x) {
  UmfThreadState& st = umf_thread_state();
  st.iwork.resize(n);
  st.work.resize(n);
  int status = UMFPACK_OK;
  if (nrhs == 1) {
    status = umfpack_di_wsolve(sys, nullptr, nullptr, nullptr, x, b, numeric, st.control, nullptr,
                               st.iwork.data(), st.work.data());
  } else {
    st.gather.resize(n);
    st.solution.resize(n);
    for (int64_t c = c0; c < c0 + w; ++c) {
      gather_columns(b, n, nrhs, c, 1, st.gather.data());
      status = umfpack_di_wsolve(sys, nullptr, nullptr, nullptr, st.solution.data(), st.gather.data(), numeric,
                                 st.control, nullptr, st.iwork.data(), st.work.data());
      if (status != UMFPACK_OK) break;
      scatter_columns(st.solution.data(), n, nrhs, c, 1, x);
    }
  }
  if (status != UMFPACK_OK)
    return internal_error("korvane(umfpack): umfpack_di_solve failed (status " + std::to_string(status) + ")");
  return ok();
}

}  // namespace

ffi::ErrorOr<UmfPatternRef> umf_analyse(const int32_t* Ai, const int32_t* Aj, const double* values, int64_t nnz,
                                        int64_t n) {
  auto pattern = std::make_shared<UmfPattern>();
  KORVANE_RETURN_IF_ERROR(build_csc(Ai, Aj, nnz, n, Umfpack::prefix, false, *pattern));
  pattern->assign_key(Ai, Aj, nnz, n);
  if (n == 0) return pattern;  // an empty system needs no analysis and no factor
  std::vector<double> analysis;
  if (values) scatter_values(*pattern, values, nnz, analysis);
  double control[UMFPACK_CONTROL];
  umf_control(control);
  void* symbolic = nullptr;
  const int status = umfpack_di_symbolic(static_cast<int>(n), static_cast<int>(n), pattern->col_ptr.data(),
                                         pattern->row_idx.data(), values ? analysis.data() : nullptr, &symbolic,
                                         control, nullptr);
  pattern->symbolic.reset(symbolic);
  if (status != UMFPACK_OK || !symbolic)
    return invalid_argument("korvane(umfpack): umfpack_di_symbolic failed (status " + std::to_string(status) + ")");
  return pattern;
}

ffi::ErrorOr<UmfNumericRef> umf_factorize(UmfPattern& p, const double* Ax, int64_t nnz) {
  auto holder = std::make_shared<UmfNumeric>();
  if (p.n == 0) return holder;
  UmfThreadState& st = umf_thread_state();
  scatter_values(p, Ax, nnz, st.values);
  void* numeric = nullptr;
  double info[UMFPACK_INFO];
  const int status = umfpack_di_numeric(p.col_ptr.data(), p.row_idx.data(), st.values.data(), p.symbolic.get(),
                                        &numeric, st.control, info);
  holder->numeric.reset(numeric);
  if (status != UMFPACK_OK || !numeric)
    return internal_error("korvane(umfpack): umfpack_di_numeric failed (status " + std::to_string(status) +
                          "; matrix may be singular)");
  // UMFPACK reports the numeric object's final size in its own units.
  holder->charge.add(static_cast<int64_t>(info[UMFPACK_NUMERIC_SIZE] * info[UMFPACK_SIZE_OF_UNIT]));
  return holder;
}

ffi::Error umf_solve_one(const UmfNumeric& holder, bool trans, const double* b, int64_t n, int64_t nrhs,
                         double* x) {
  if (n == 0 || nrhs == 0) return ok();
  const int sys = trans ? UMFPACK_At : UMFPACK_A;
  void* numeric = holder.numeric.get();
  const int64_t workers = worker_count(nrhs);
  if (workers == 1) return umf_solve_panel(numeric, sys, b, n, nrhs, 0, nrhs, x);
  return for_each_panel(nrhs, workers, [&]() -> PanelRoutine {
    return [&](int64_t c, int64_t w) { return umf_solve_panel(numeric, sys, b, n, nrhs, c, w, x); };
  });
}

double umf_log_abs_det(void* numeric) {
  double mantissa = 0.0, exponent = 0.0;
  const int status = umfpack_di_get_determinant(&mantissa, &exponent, numeric, nullptr);
  const double nan = std::nan("");
  if (status != UMFPACK_OK && status != UMFPACK_WARNING_determinant_underflow &&
      status != UMFPACK_WARNING_determinant_overflow)
    return nan;
  if (mantissa == 0.0 || !is_finite(mantissa) || !is_finite(exponent)) return nan;
  return std::log(std::fabs(mantissa)) + exponent * kLn10;
}

double umf_sign_of_det(void* numeric) {
  double mantissa = 0.0, exponent = 0.0;
  const int status = umfpack_di_get_determinant(&mantissa, &exponent, numeric, nullptr);
  if (status != UMFPACK_OK && status != UMFPACK_WARNING_determinant_underflow &&
      status != UMFPACK_WARNING_determinant_overflow)
    return 0.0;
  return mantissa > 0.0 ? 1.0 : (mantissa < 0.0 ? -1.0 : 0.0);
}

}  // namespace korvane
