#include "cholmod/pattern.h"

#include <cmath>
#include <vector>

#include "sparse/settings.h"

namespace korvane {

cholmod_sparse chol_sparse_view(CholPattern& p, double* values) {
  cholmod_sparse A{};
  A.nrow = A.ncol = static_cast<size_t>(p.n);
  A.nzmax = static_cast<size_t>(p.nz);
  A.p = p.col_ptr.data();
  A.i = p.row_idx.data();
  A.nz = nullptr;
  A.x = values;
  A.z = nullptr;
  A.stype = 1;
  A.itype = CHOLMOD_INT;
  A.xtype = CHOLMOD_REAL;
  A.dtype = CHOLMOD_DOUBLE;
  A.sorted = 1;
  A.packed = 1;
  return A;
}

CholPatternRef chol_build_pattern(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n,
                                  std::string& message) {
  auto pattern = std::make_shared<CholPattern>();
  if (!build_csc(Ai, Aj, nnz, n, "korvane: ", /*upper_only=*/true, *pattern, message)) return nullptr;
  pattern->assign_key(Ai, Aj, nnz, n);

  CholWorkspace& ws = chol_workspace();
  std::vector<double> zeros(pattern->row_idx.size(), 0.0);
  cholmod_sparse A = chol_sparse_view(*pattern, zeros.data());
  ws.common.status = 0;
  pattern->symbolic = cholmod_analyze(&A, &ws.common);
  if (!pattern->symbolic || ws.common.status < 0) {
    message = "korvane: cholmod_analyze failed (status " + std::to_string(ws.common.status) + ")";
    return nullptr;
  }
  return pattern;
}

PatternCache<CholPattern>& chol_pattern_cache();

CholPatternRef chol_get_pattern(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n,
                                std::string& message) {
  CholWorkspace& ws = chol_thread_workspace();
  const uint64_t g = chol_cache_generation.load();
  if (ws.memo_generation == g) {
    if (CholPatternRef p = ws.memo.lock(); p && p->same_key(Ai, Aj, nnz, n)) return p;
  }
  CholPatternRef p = chol_pattern_cache().find_or_build(
      Ai, Aj, nnz, n, message, [&](std::string& m) { return chol_build_pattern(Ai, Aj, nnz, n, m); });
  if (p) {
    ws.memo = p;
    ws.memo_generation = g;
  }
  return p;
}

double chol_log_det(const cholmod_factor* L) {
  double s = 0.0;
  const double* x = static_cast<const double*>(L->x);
  if (L->is_super) {
    const int* super = static_cast<const int*>(L->super);
    const int* pi = static_cast<const int*>(L->pi);
    const int* px = static_cast<const int*>(L->px);
    for (size_t j = 0; j < L->nsuper; ++j) {
      const int ncols = super[j + 1] - super[j];
      const int nrows = pi[j + 1] - pi[j];
      for (int c = 0; c < ncols; ++c) s += 2.0 * std::log(x[px[j] + c * nrows + c]);
    }
  } else {
    const int* p = static_cast<const int*>(L->p);
    const int* nzc = static_cast<const int*>(L->nz);
    for (size_t j = 0; j < L->n; ++j) {
      if (nzc && nzc[j] == 0) continue;
      const double d = x[p[j]];
      s += L->is_ll ? 2.0 * std::log(d) : std::log(d);
    }
  }
  return s;
}

CholNumericRef chol_factorize(CholPattern& pattern, const double* Ax, int64_t nnz, FactorPtr recycled,
                              std::string& message) {
  CholWorkspace& ws = chol_workspace();
  scatter_values(pattern, Ax, nnz, ws.values);
  auto numeric = std::make_shared<CholNumeric>();
  if (recycled) {
    numeric->factor = recycled.release();
  } else {
    ws.common.status = 0;
    numeric->factor = cholmod_copy_factor(pattern.symbolic, &ws.common);
    if (!numeric->factor) {
      message = "korvane: cholmod_copy_factor failed (status " + std::to_string(ws.common.status) + ")";
      return nullptr;
    }
  }
  cholmod_sparse A = chol_sparse_view(pattern, ws.values.data());
  ws.common.status = 0;
  cholmod_factorize(&A, numeric->factor, &ws.common);
  if (ws.common.status == CHOLMOD_NOT_POSDEF) {
    message = "korvane: matrix is not positive definite (failure at column " +
              std::to_string(numeric->factor->minor) + ")";
    return nullptr;
  }
  if (ws.common.status < 0) {
    message = "korvane: cholmod_factorize failed (status " + std::to_string(ws.common.status) + ")";
    return nullptr;
  }
  numeric->logdet = chol_log_det(numeric->factor);
  if (!(std::fabs(numeric->logdet) <= 1.7976931348623157e308)) {
    message = "korvane: matrix is not positive definite";
    return nullptr;
  }
  return numeric;
}

namespace {
struct CholCacheEngine {
  using Pattern = CholPattern;
  using Numeric = CholNumeric;
  using Recycled = FactorPtr;
  static constexpr bool kRecycles = true;
  static std::atomic<uint64_t>& capacity() { return num_cache_size; }
  static std::atomic<uint64_t>& counter() { return chol_factorization_count; }
  static Recycled detach(Numeric& num) {
    Recycled r(num.factor);
    num.factor = nullptr;
    return r;
  }
  static std::shared_ptr<Numeric> factorize(Pattern& p, const double* Ax, int64_t nnz, Recycled r,
                                            std::string& m) {
    return chol_factorize(p, Ax, nnz, std::move(r), m);
  }
};
}  // namespace

CholNumericRef chol_get_numeric(CholPattern& pattern, const double* Ax, int64_t nnz, std::string& message) {
  return find_or_factor<CholCacheEngine>(pattern, Ax, nnz, message);
}

}  // namespace korvane
