#include "klu/engine.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <vector>

#include "sparse/panel.h"
#include "sparse/settings.h"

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
  std::vector<double> values;
  std::vector<double> rhs;
};

KluThreadState& klu_thread_state() {
  thread_local KluThreadState state;
  if (!state.initialised) {
    klu_defaults(&state.common);
    state.initialised = true;
  }
  return state;
}

KluPatternRef klu_build_pattern(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n,
                                std::string& message) {
  auto pattern = std::make_shared<KluPattern>();
  if (!build_csc(Ai, Aj, nnz, n, "korvane(klu): ", false, *pattern, message)) return nullptr;
  pattern->assign_key(Ai, Aj, nnz, n);
  if (n == 0) return pattern;  // an empty system needs no analysis and no factor
  klu_common common;
  klu_defaults(&common);
  pattern->symbolic.reset(klu_analyze(static_cast<int>(n), pattern->col_ptr.data(), pattern->row_idx.data(),
                                      &common));
  if (!pattern->symbolic || common.status != KLU_OK) {
    message = "korvane(klu): klu_analyze failed (status " + std::to_string(common.status) + ")";
    return nullptr;
  }
  return pattern;
}

bool acceptable_growth(double rgrowth) { return std::fabs(rgrowth) <= 1.7976931348623157e308 && rgrowth >= 1e-8; }

// A refactorization keeps the pivot order chosen for older values. klu_factor
// only takes a pivot whose multipliers stay within 1/tol, which is what bounds
// its backward error; the pivot-growth estimate alone can pass an order that
// the new values make unstable (a 2x2 with condition 2.6 lost six digits).
// So the old order is kept only while L's multipliers obey the same bound.
bool multipliers_bounded(klu_symbolic* symbolic, klu_numeric* numeric, int64_t n, klu_common& common) {
  const int lnz = numeric->lnz;
  std::vector<int> Lp(n + 1), Li(std::max(lnz, 1));
  std::vector<double> Lx(std::max(lnz, 1));
  if (!klu_extract(numeric, symbolic, Lp.data(), Li.data(), Lx.data(), nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &common))
    return false;
  const double bound = 1.0 / common.tol;
  for (int k = 0; k < lnz; ++k)
    if (!(std::fabs(Lx[k]) <= bound)) return false;
  return true;
}

KluNumericRef klu_factorize(KluPattern& p, const double* Ax, int64_t nnz, KluNumericPtr recycled,
                            std::string& message) {
  if (p.n == 0) return std::make_shared<KluNumericHolder>();
  KluThreadState& st = klu_thread_state();
  scatter_values(p, Ax, nnz, st.values);
  int* Ap = p.col_ptr.data();
  int* Ai = p.row_idx.data();
  double* values = st.values.data();
  if (recycled) {
    // Refactorization keeps the old pivot order; keep it only while the
    // pivot growth stays acceptable.
    st.common.status = KLU_OK;
    bool ok = klu_refactor(Ap, Ai, values, p.symbolic.get(), recycled.get(), &st.common) &&
              st.common.status == KLU_OK &&
              klu_rgrowth(Ap, Ai, values, p.symbolic.get(), recycled.get(), &st.common) &&
              acceptable_growth(st.common.rgrowth) &&
              multipliers_bounded(p.symbolic.get(), recycled.get(), p.n, st.common);
    st.common.status = KLU_OK;
    if (ok) {
      auto holder = std::make_shared<KluNumericHolder>();
      holder->numeric = std::move(recycled);
      return holder;
    }
    recycled.reset();
  }
  st.common.status = KLU_OK;
  KluNumericPtr fresh(klu_factor(Ap, Ai, values, p.symbolic.get(), &st.common));
  const int status = st.common.status;
  st.common.status = KLU_OK;
  if (!fresh || status != KLU_OK) {
    message = "korvane(klu): klu_factor failed (status " + std::to_string(status) + "; matrix may be singular)";
    return nullptr;
  }
  auto holder = std::make_shared<KluNumericHolder>();
  holder->numeric = std::move(fresh);
  return holder;
}

struct KluCacheEngine {
  using Pattern = KluPattern;
  using Numeric = KluNumericHolder;
  using Recycled = KluNumericPtr;
  static constexpr bool kRecycles = true;
  static std::atomic<uint64_t>& capacity() { return lu_cache_size; }
  static std::atomic<uint64_t>& counter() { return klu_factorization_count; }
  static Recycled detach(Numeric& holder) { return std::move(holder.numeric); }
  static std::shared_ptr<Numeric> factorize(Pattern& p, const double* Ax, int64_t nnz, Recycled r,
                                            std::string& m) {
    return klu_factorize(p, Ax, nnz, std::move(r), m);
  }
};

std::string klu_status_message(int status) {
  return "korvane(klu): klu_solve failed (status " + std::to_string(status) + ")";
}

// Solves a column-major n x ncols block in place.
bool klu_solve_block(const KluPattern& p, klu_numeric* numeric, bool trans, int64_t n, int64_t ncols,
                     double* block, klu_common& common) {
  common.status = KLU_OK;
  int ok = trans ? klu_tsolve(p.symbolic.get(), numeric, static_cast<int>(n), static_cast<int>(ncols), block,
                              &common)
                 : klu_solve(p.symbolic.get(), numeric, static_cast<int>(n), static_cast<int>(ncols), block,
                             &common);
  return ok && common.status == KLU_OK;
}

}  // namespace

KluPatternRef klu_get_pattern(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n, std::string& message) {
  return klu_pattern_cache().find_or_build(
      Ai, Aj, nnz, n, message, [&](std::string& m) { return klu_build_pattern(Ai, Aj, nnz, n, m); });
}

KluNumericRef klu_get_numeric(KluPattern& pattern, const double* Ax, int64_t nnz, std::string& message) {
  return find_or_factor<KluCacheEngine>(pattern, Ax, nnz, message);
}

ffi::Error klu_solve_one(const KluPattern& p, KluNumericHolder& holder, bool trans, const double* b, int64_t n,
                         int64_t nrhs, double* x) {
  if (n == 0 || nrhs == 0) return ffi::Error::Success();
  const int64_t workers = worker_count(nrhs);
  if (workers == 1) {
    KluThreadState& st = klu_thread_state();
    st.rhs.resize(n * nrhs);
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < nrhs; ++j) st.rhs[i + j * n] = b[i * nrhs + j];
    bool ok;
    {
      // The factor's own Xwork is scratch for the solve.
      std::lock_guard<std::mutex> lock(holder.solve_mutex);
      ok = klu_solve_block(p, holder.numeric.get(), trans, n, nrhs, st.rhs.data(), st.common);
    }
    if (!ok) {
      const int status = st.common.status;
      st.common.status = KLU_OK;
      return internal_error(klu_status_message(status));
    }
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < nrhs; ++j) x[i * nrhs + j] = st.rhs[i + j * n];
    return ffi::Error::Success();
  }
  std::string m = for_each_panel(nrhs, workers, [&]() -> PanelRoutine {
    // Each worker gets a copy of the factor's descriptor with its own scratch,
    // so panels never touch the shared Xwork and need no lock.
    struct Worker {
      klu_common common;
      klu_numeric copy;
      std::vector<double> xwork, panel;
    };
    auto w = std::make_shared<Worker>();
    klu_defaults(&w->common);
    w->copy = *holder.numeric;
    w->xwork.assign(4 * n, 0.0);
    w->copy.Xwork = w->xwork.data();
    return [w, &p, trans, b, n, nrhs, x](int64_t c, int64_t width) -> std::string {
      w->panel.resize(n * width);
      for (int64_t i = 0; i < n; ++i)
        for (int64_t k = 0; k < width; ++k) w->panel[i + k * n] = b[i * nrhs + c + k];
      if (!klu_solve_block(p, &w->copy, trans, n, width, w->panel.data(), w->common))
        return klu_status_message(w->common.status);
      for (int64_t i = 0; i < n; ++i)
        for (int64_t k = 0; k < width; ++k) x[i * nrhs + c + k] = w->panel[i + k * n];
      return {};
    };
  });
  return m.empty() ? ffi::Error::Success() : internal_error(std::move(m));
}

double klu_log_abs_det(const double* Udiag, const double* Rs, int64_t n) {
  if (n <= 0) return 0.0;
  double sum = 0.0;
  const double nan = std::nan("");
  for (int64_t k = 0; k < n; ++k) {
    const double u = Udiag[k];
    if (u == 0.0 || !(std::fabs(u) <= 1.7976931348623157e308)) return nan;
    sum += std::log(std::fabs(u));
  }
  if (Rs) {
    for (int64_t i = 0; i < n; ++i) {
      const double r = Rs[i];
      if (r == 0.0 || !(std::fabs(r) <= 1.7976931348623157e308)) return nan;
      sum += std::log(std::fabs(r));
    }
  }
  return sum;
}

}  // namespace korvane
