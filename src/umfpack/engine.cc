#include "umfpack/engine.h"

#include <umfpack.h>

#include <cmath>
#include <vector>

#include "sparse/panel.h"
#include "sparse/settings.h"

namespace korvane {

UmfNumericHolder::~UmfNumericHolder() {
  if (numeric) umfpack_di_free_numeric(&numeric);
}

UmfPattern::~UmfPattern() {
  if (symbolic) umfpack_di_free_symbolic(&symbolic);
}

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

UmfPatternRef umf_build_pattern(const int32_t* Ai, const int32_t* Aj, const double* values, int64_t nnz, int64_t n,
                                std::string& message) {
  auto pattern = std::make_shared<UmfPattern>();
  if (!build_csc(Ai, Aj, nnz, n, "korvane(umfpack): ", false, *pattern, message)) return nullptr;
  pattern->assign_key(Ai, Aj, nnz, n);
  if (n == 0) return pattern;  // an empty system needs no analysis and no factor
  std::vector<double> analysis;
  if (values) scatter_values(*pattern, values, nnz, analysis);
  double control[UMFPACK_CONTROL];
  umf_control(control);
  const int status = umfpack_di_symbolic(static_cast<int>(n), static_cast<int>(n), pattern->col_ptr.data(),
                                         pattern->row_idx.data(), values ? analysis.data() : nullptr,
                                         &pattern->symbolic, control, nullptr);
  if (status != UMFPACK_OK || !pattern->symbolic) {
    message = "korvane(umfpack): umfpack_di_symbolic failed (status " + std::to_string(status) + ")";
    return nullptr;
  }
  return pattern;
}

UmfNumericRef umf_factorize(UmfPattern& p, const double* Ax, int64_t nnz, std::string& message) {
  if (p.n == 0) return std::make_shared<UmfNumericHolder>();
  UmfThreadState& st = umf_thread_state();
  scatter_values(p, Ax, nnz, st.values);
  auto holder = std::make_shared<UmfNumericHolder>();
  const int status = umfpack_di_numeric(p.col_ptr.data(), p.row_idx.data(), st.values.data(), p.symbolic,
                                        &holder->numeric, st.control, nullptr);
  if (status != UMFPACK_OK || !holder->numeric) {
    message = "korvane(umfpack): umfpack_di_numeric failed (status " + std::to_string(status) +
              "; matrix may be singular)";
    return nullptr;
  }
  return holder;
}

struct UmfCacheEngine {
  using Pattern = UmfPattern;
  using Numeric = UmfNumericHolder;
  using Recycled = std::nullptr_t;
  static constexpr bool kRecycles = false;
  static std::atomic<uint64_t>& capacity() { return umf_cache_size; }
  static std::atomic<uint64_t>& counter() { return umf_factorization_count; }
  static Recycled detach(Numeric&) { return nullptr; }
  static std::shared_ptr<Numeric> factorize(Pattern& p, const double* Ax, int64_t nnz, Recycled, std::string& m) {
    return umf_factorize(p, Ax, nnz, m);
  }
};

// Solves columns [c0, c0 + w) one at a time with this thread's workspaces.
std::string umf_solve_panel(void* numeric, int sys, const double* b, int64_t n, int64_t nrhs, int64_t c0,
                            int64_t w, double* x) {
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
      for (int64_t i = 0; i < n; ++i) st.gather[i] = b[i * nrhs + c];
      status = umfpack_di_wsolve(sys, nullptr, nullptr, nullptr, st.solution.data(), st.gather.data(), numeric,
                                 st.control, nullptr, st.iwork.data(), st.work.data());
      if (status != UMFPACK_OK) break;
      for (int64_t i = 0; i < n; ++i) x[i * nrhs + c] = st.solution[i];
    }
  }
  if (status != UMFPACK_OK)
    return "korvane(umfpack): umfpack_di_solve failed (status " + std::to_string(status) + ")";
  return {};
}

}  // namespace

UmfPatternRef umf_get_pattern(const int32_t* Ai, const int32_t* Aj, const double* values, int64_t nnz, int64_t n,
                              std::string& message) {
  return umf_pattern_cache().find_or_build(Ai, Aj, nnz, n, message, [&](std::string& m) {
    return umf_build_pattern(Ai, Aj, values, nnz, n, m);
  });
}

UmfNumericRef umf_get_numeric(UmfPattern& pattern, const double* Ax, int64_t nnz, std::string& message) {
  return find_or_factor<UmfCacheEngine>(pattern, Ax, nnz, message);
}

ffi::Error umf_solve_one(const UmfNumericHolder& holder, bool trans, const double* b, int64_t n, int64_t nrhs,
                         double* x) {
  if (n == 0 || nrhs == 0) return ffi::Error::Success();
  const int sys = trans ? UMFPACK_At : UMFPACK_A;
  const int64_t workers = worker_count(nrhs);
  std::string m;
  if (workers == 1) {
    m = umf_solve_panel(holder.numeric, sys, b, n, nrhs, 0, nrhs, x);
  } else {
    m = for_each_panel(nrhs, workers, [&]() -> PanelRoutine {
      return [&](int64_t c, int64_t w) { return umf_solve_panel(holder.numeric, sys, b, n, nrhs, c, w, x); };
    });
  }
  return m.empty() ? ffi::Error::Success() : internal_error(std::move(m));
}

double umf_log_abs_det(void* numeric) {
  double mantissa = 0.0, exponent = 0.0;
  const int status = umfpack_di_get_determinant(&mantissa, &exponent, numeric, nullptr);
  const double nan = std::nan("");
  if (status != UMFPACK_OK && status != UMFPACK_WARNING_determinant_underflow &&
      status != UMFPACK_WARNING_determinant_overflow)
    return nan;
  if (mantissa == 0.0 || !(std::fabs(mantissa) <= 1.7976931348623157e308)) return nan;
  if (!(std::fabs(exponent) <= 1.7976931348623157e308)) return nan;
  return std::log(std::fabs(mantissa)) + exponent * 2.302585092994046;
}

}  // namespace korvane
