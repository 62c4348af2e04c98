#include "cholmod/selinv.h"

#include <algorithm>
#include <vector>

namespace korvane {

ffi::Error ensure_ldl_copy(CholNumeric& numeric) {
  std::lock_guard<std::mutex> lock(numeric.ldl_mutex);
  if (numeric.ldl_copy) return ffi::Error::Success();
  CholWorkspace& ws = chol_workspace();
  FactorPtr copy(cholmod_copy_factor(numeric.factor, &ws.common));
  if (!copy) return internal_error("korvane: cholmod_copy_factor failed");
  if (!cholmod_change_factor(CHOLMOD_REAL, /*to_ll=*/0, /*to_super=*/0, /*to_packed=*/1,
                             /*to_monotonic=*/1, copy.get(), &ws.common) ||
      copy->is_super || copy->is_ll)
    return internal_error("korvane: cholmod_change_factor failed");
  numeric.ldl_copy = copy.release();
  return ffi::Error::Success();
}

ffi::Error selected_inverse(const CholPattern& pattern, CholNumeric& numeric, int64_t nnz, double* output) {
  if (auto e = ensure_ldl_copy(numeric); e.failure()) return e;
  const cholmod_factor* L = numeric.ldl_copy;
  const int64_t n = static_cast<int64_t>(L->n);
  const int* Lp = static_cast<const int*>(L->p);
  const int* Li = static_cast<const int*>(L->i);
  const double* Lx = static_cast<const double*>(L->x);
  const int* Perm = static_cast<const int*>(L->Perm);

  std::vector<double> Z(n > 0 ? Lp[n] : 0, 0.0);
  std::vector<double> w(n, 0.0);
  std::vector<double> acc;
  // Columns from last to first: a column's inverse entries need all later ones.
  for (int64_t j = n - 1; j >= 0; --j) {
    const int f = Lp[j];
    const int m = Lp[j + 1] - f - 1;
    const int* r = Li + f + 1;
    const double* l = Lx + f + 1;
    if (m == 0) {
      Z[f] = 1.0 / Lx[f];
      continue;
    }
    acc.assign(m, 0.0);
    for (int t = 0; t < m; ++t) {
      const int rt = r[t];
      const int begin = Lp[rt], end = Lp[rt + 1];
      w[rt] = Z[begin];
      for (int q = begin + 1; q < end; ++q) w[Li[q]] = Z[q];
      acc[t] += w[rt] * l[t];
      for (int u = t + 1; u < m; ++u) {
        acc[u] += l[t] * w[r[u]];
        acc[t] += w[r[u]] * l[u];
      }
      w[rt] = 0.0;
      for (int q = begin + 1; q < end; ++q) w[Li[q]] = 0.0;
    }
    double diag = 1.0 / Lx[f];
    for (int t = 0; t < m; ++t) {
      Z[f + 1 + t] = -acc[t];
      diag -= Z[f + 1 + t] * l[t];
    }
    Z[f] = diag;
  }

  std::vector<int> iperm(n);
  for (int64_t k = 0; k < n; ++k) iperm[Perm[k]] = static_cast<int>(k);
  for (int64_t e = 0; e < nnz; ++e) {
    const int p = iperm[pattern.ai_key[e]], q = iperm[pattern.aj_key[e]];
    if (p == q) {
      output[e] = Z[Lp[p]];
      continue;
    }
    const int c = std::min(p, q), row = std::max(p, q);
    // Rows ascend within a column, so a binary search finds the position.
    const int* first = Li + Lp[c] + 1;
    const int* last = Li + Lp[c + 1];
    const int* hit = std::lower_bound(first, last, row);
    output[e] = (hit != last && *hit == row) ? Z[hit - Li] : 0.0;
  }
  return ffi::Error::Success();
}

}  // namespace korvane
