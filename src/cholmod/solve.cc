#include "cholmod/solve.h"

#include <cstring>
#include <string>

#include "cholmod/workspace.h"
#include "sparse/columns.h"
#include "sparse/panel.h"
#include "sparse/value_type.h"

namespace korvane {

// From this many columns a solve is split over the workers (below, one call
// with OpenBLAS's threads measured faster: bench/bench_scale_out.py).
constexpr int64_t kSplitColumns = 32;

template <class S>
ffi::Error chol_solve_panel(cholmod_factor* factor, int mode, const S* B, int64_t n, int64_t ld, int64_t col0,
                            int64_t ncols, S* out) {
  CholWorkspace& ws = chol_workspace();
  auto& typed = ws.of(static_cast<S*>(nullptr));
  const S* rhs = B;
  if (ld > 1) {
    typed.panel.resize(n * ncols);
    gather_columns(B, n, ld, col0, ncols, typed.panel.data());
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
  ws.common.status = 0;
  int ok = cholmod_solve2(mode, factor, &Bd, nullptr, &typed.X, nullptr, &typed.Y, &typed.E, &ws.common);
  if (!ok || !typed.X || ws.common.status < 0 || typed.X->nrow != static_cast<size_t>(n) ||
      typed.X->ncol != static_cast<size_t>(ncols))
    return internal_error("korvane: cholmod_solve failed (status " + std::to_string(ws.common.status) + ")");
  const S* X = static_cast<const S*>(typed.X->x);
  if (ld == 1)
    std::memcpy(out, X, sizeof(S) * n);
  else
    scatter_columns(X, n, ld, col0, ncols, out);
  return korvane::ok();
}

template <class S>
ffi::Error chol_solve_one(cholmod_factor* factor, int mode, const S* B, int64_t n, int64_t nrhs, S* out) {
  if (n == 0 || nrhs == 0) return ok();
  if (nrhs < kSplitColumns) return chol_solve_panel<S>(factor, mode, B, n, nrhs, 0, nrhs, out);
  if (nrhs <= kPanelWidth) {
    // Triangular solves are memory-bound: two halves on two workers, each
    // with single-threaded BLAS, beat one call with OpenBLAS's threads. The
    // halves are the same whatever the thread budget, so are the results.
    return for_each_panel(nrhs, (nrhs + 1) / 2, panel_workers(2), [&]() -> PanelRoutine {
      return [&](int64_t c, int64_t w) { return chol_solve_panel<S>(factor, mode, B, n, nrhs, c, w, out); };
    });
  }
  // Always the same 64-column panels, also on one worker: the BLAS then sees
  // the same blocks, so results do not depend on the thread budget.
  return for_each_panel(nrhs, worker_count(nrhs), [&]() -> PanelRoutine {
    return [&](int64_t c, int64_t w) { return chol_solve_panel<S>(factor, mode, B, n, nrhs, c, w, out); };
  });
}

template ffi::Error chol_solve_one<double>(cholmod_factor*, int, const double*, int64_t, int64_t, double*);
template ffi::Error chol_solve_one<Complex>(cholmod_factor*, int, const Complex*, int64_t, int64_t, Complex*);

}  // namespace korvane
