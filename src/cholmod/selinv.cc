#include "cholmod/selinv.h"

#include <algorithm>
#include <vector>

#include "sparse/value_type.h"

namespace korvane {

ffi::Error ensure_ldl_copy(CholNumeric& numeric) {
  std::lock_guard<std::mutex> lock(numeric.ldl_mutex);
  if (numeric.ldl_copy) return ok();
  CholWorkspace& ws = chol_workspace();
  FactorPtr copy(cholmod_copy_factor(numeric.factor.get(), &ws.common));
  if (!copy) return internal_error("korvane: cholmod_copy_factor failed");
  if (!cholmod_change_factor(numeric.factor->xtype, /*to_ll=*/0, /*to_super=*/0, /*to_packed=*/1,
                             /*to_monotonic=*/1, copy.get(), &ws.common) ||
      copy->is_super || copy->is_ll)
    return internal_error("korvane: cholmod_change_factor failed");
  numeric.charge.add(chol_factor_bytes_of(copy.get()));
  numeric.ldl_copy = std::move(copy);
  return ok();
}

// Z = inv(A) = L^-H D^-1 L^-1 on the pattern of L, columns from last to
// first: for i > j, Z(i, j) = -sum_{k > j} Z(i, k) L(k, j), and
// Z(j, j) = 1/d_j - sum_{k > j} conj(Z(k, j)) L(k, j). Z(i, k) for i < k is
// read as conj(Z(k, i)) (Hermitian; the identity for real values).
template <class S>
ffi::Error selected_inverse(const CholPattern& pattern, CholNumeric& numeric, int64_t nnz, S* output) {
  KORVANE_RETURN_IF_ERROR(ensure_ldl_copy(numeric));
  const cholmod_factor* L = numeric.ldl_copy.get();
  const int64_t n = static_cast<int64_t>(L->n);
  const int* Lp = static_cast<const int*>(L->p);
  const int* Li = static_cast<const int*>(L->i);
  const S* Lx = static_cast<const S*>(L->x);
  const int* Perm = static_cast<const int*>(L->Perm);

  std::vector<S> Z(n > 0 ? Lp[n] : 0, S(0));
  std::vector<S> acc;
  std::vector<int> rel;
  // Columns from last to first: a column's inverse entries need all later ones.
  for (int64_t j = n - 1; j >= 0; --j) {
    const int f = Lp[j];
    const int m = Lp[j + 1] - f - 1;
    const int* r = Li + f + 1;
    const S* l = Lx + f + 1;
    const double d = real_of(Lx[f]);  // D is real
    if (m == 0) {
      Z[f] = S(1.0 / d);
      continue;
    }
    acc.assign(m, S(0));
    rel.resize(m);
    int base = -1;  // the t whose column the offsets in rel were found in
    for (int t = 0; t < m; ++t) {
      // Z(r_u, r_t) for u > t lies in column r_t below its diagonal.
      const int rt = r[t];
      const int q = Lp[rt] + 1;
      const int len = Lp[rt + 1] - q;
      acc[t] += Z[Lp[rt]] * l[t];
      const S lt = l[t];
      S* a = acc.data();
      if (len == m - t - 1) {
        // Column r_t holds exactly rows r_{t+1..m-1} (the usual case inside a
        // supernode): one contiguous axpy and dot, in independent sums.
        const S* zc = Z.data() + q - (t + 1);
        S d0(0), d1(0), d2(0), d3(0);
        int u = t + 1;
        for (; u + 3 < m; u += 4) {
          a[u] += lt * zc[u];
          a[u + 1] += lt * zc[u + 1];
          a[u + 2] += lt * zc[u + 2];
          a[u + 3] += lt * zc[u + 3];
          d0 += conj_of(zc[u]) * l[u];
          d1 += conj_of(zc[u + 1]) * l[u + 1];
          d2 += conj_of(zc[u + 2]) * l[u + 2];
          d3 += conj_of(zc[u + 3]) * l[u + 3];
        }
        for (; u < m; ++u) {
          a[u] += lt * zc[u];
          d0 += conj_of(zc[u]) * l[u];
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
      const S* zc = Z.data() + q - shift;
      S dot(0);
      for (int u = t + 1; u < m; ++u) {
        const int k = rel[u];
        if (k < 0) continue;  // absent from the pattern: the inverse entry is not needed
        const S z = zc[k];
        a[u] += lt * z;
        dot += conj_of(z) * l[u];
      }
      acc[t] += dot;
    }
    S diag(1.0 / d);
    for (int t = 0; t < m; ++t) {
      Z[f + 1 + t] = -acc[t];
      diag -= conj_of(Z[f + 1 + t]) * l[t];
    }
    Z[f] = S(real_of(diag));  // the diagonal of a Hermitian inverse is real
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
    const S z = (hit != last && *hit == row) ? Z[hit - Li] : S(0);
    output[e] = p > q ? z : conj_of(z);  // Z holds the lower triangle (permuted)
  }
  return ok();
}

template ffi::Error selected_inverse<double>(const CholPattern&, CholNumeric&, int64_t, double*);
template ffi::Error selected_inverse<Complex>(const CholPattern&, CholNumeric&, int64_t, Complex*);

}  // namespace korvane
