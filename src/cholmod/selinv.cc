#include "cholmod/selinv.h"

#include <algorithm>
#include <vector>

namespace korvane {

ffi::Error ensure_ldl_copy(CholNumeric& numeric) {
  std::lock_guard<std::mutex> lock(numeric.ldl_mutex);
  if (numeric.ldl_copy) return ok();
  CholWorkspace& ws = chol_workspace();
  FactorPtr copy(cholmod_copy_factor(numeric.factor.get(), &ws.common));
  if (!copy) return internal_error("korvane: cholmod_copy_factor failed");
  if (!cholmod_change_factor(CHOLMOD_REAL, /*to_ll=*/0, /*to_super=*/0, /*to_packed=*/1,
                             /*to_monotonic=*/1, copy.get(), &ws.common) ||
      copy->is_super || copy->is_ll)
    return internal_error("korvane: cholmod_change_factor failed");
  numeric.charge.add(chol_factor_bytes_of(copy.get()));
  numeric.ldl_copy = std::move(copy);
  return ok();
}

ffi::Error selected_inverse(const CholPattern& pattern, CholNumeric& numeric, int64_t nnz, double* output) {
  KORVANE_RETURN_IF_ERROR(ensure_ldl_copy(numeric));
  const cholmod_factor* L = numeric.ldl_copy.get();
  const int64_t n = static_cast<int64_t>(L->n);
  const int* Lp = static_cast<const int*>(L->p);
  const int* Li = static_cast<const int*>(L->i);
  const double* Lx = static_cast<const double*>(L->x);
  const int* Perm = static_cast<const int*>(L->Perm);

  std::vector<double> Z(n > 0 ? Lp[n] : 0, 0.0);
  std::vector<double> acc;
  std::vector<int> rel;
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
    rel.resize(m);
    int base = -1;  // the t whose column the offsets in rel were found in
    for (int t = 0; t < m; ++t) {
      // Z(r_u, r_t) for u > t lies in column r_t below its diagonal.
      const int rt = r[t];
      const int q = Lp[rt] + 1;
      const int len = Lp[rt + 1] - q;
      acc[t] += Z[Lp[rt]] * l[t];
      const double lt = l[t];
      double* a = acc.data();
      if (len == m - t - 1) {
        // Column r_t holds exactly rows r_{t+1..m-1} (the usual case inside a
        // supernode): one contiguous axpy and dot, in independent sums.
        const double* zc = Z.data() + q - (t + 1);
        double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
        int u = t + 1;
        for (; u + 3 < m; u += 4) {
          a[u] += lt * zc[u];
          a[u + 1] += lt * zc[u + 1];
          a[u + 2] += lt * zc[u + 2];
          a[u + 3] += lt * zc[u + 3];
          d0 += zc[u] * l[u];
          d1 += zc[u + 1] * l[u + 1];
          d2 += zc[u + 2] * l[u + 2];
          d3 += zc[u + 3] * l[u + 3];
        }
        for (; u < m; ++u) {
          a[u] += lt * zc[u];
          d0 += zc[u] * l[u];
        }
        acc[t] += (d0 + d1) + (d2 + d3);
        base = -1;
        continue;
      }
      // Consecutive columns of one supernode: column r_t is column r_{t-1}
      // without its first row, so the offsets found for r_base still hold,
      // shifted by t - base. Otherwise one merge walk over both ascending
      // row lists finds them.
      const bool same_run = base >= 0 && rt == r[t - 1] + 1 && Li[Lp[rt - 1] + 1] == rt &&
                            len == Lp[rt] - Lp[rt - 1] - 2;
      if (!same_run) {
        base = t;
        int p = q;
        const int end = q + len;
        for (int u = t + 1; u < m; ++u) {
          while (p < end && Li[p] < r[u]) ++p;
          rel[u] = (p < end && Li[p] == r[u]) ? p - q : -1;
        }
      }
      const int shift = t - base;
      const double* zc = Z.data() + q - shift;
      double dot = 0.0;
      for (int u = t + 1; u < m; ++u) {
        const int k = rel[u];
        if (k < 0) continue;  // absent from the pattern: the inverse entry is not needed
        const double z = zc[k];
        a[u] += lt * z;
        dot += z * l[u];
      }
      acc[t] += dot;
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
  return ok();
}

}  // namespace korvane
