#include "cholmod/selinv.h"

#include <algorithm>
#include <utility>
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
namespace {

// 1/d for the diagonal d of D, which is real for a Hermitian A.
double inverse_pivot(double d) { return 1.0 / d; }
Complex inverse_pivot(const Complex& d) { return Complex(1.0 / d.real()); }
// The diagonal of a Hermitian inverse is real.
double real_diagonal(double z) { return z; }
Complex real_diagonal(const Complex& z) { return Complex(z.real()); }

// acc := Z(N, N) l for column j's rows N below its diagonal (Z read from
// `Z`, lower triangle stored; the upper part as its conjugate), from the
// columns after j. The same product serves the recurrence (l = L(N, j)) and
// its tangent (Z or dZ, l or dl).
template <class S>
void block_product(const int* Lp, const int* Li, int64_t j, const S* l, const std::vector<S>& Z,
                   std::vector<S>& acc, std::vector<int>& rel) {
  const int f = Lp[j];
  const int m = Lp[j + 1] - f - 1;
  const int* r = Li + f + 1;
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
}

// Z on the pattern of L (Lx: L below the diagonal, D on it).
template <class S>
void takahashi(int64_t n, const int* Lp, const int* Li, const S* Lx, std::vector<S>& Z) {
  Z.assign(n > 0 ? Lp[n] : 0, S(0));
  std::vector<S> acc;
  std::vector<int> rel;
  // Columns from last to first: a column's inverse entries need all later ones.
  for (int64_t j = n - 1; j >= 0; --j) {
    const int f = Lp[j];
    const int m = Lp[j + 1] - f - 1;
    const S* l = Lx + f + 1;
    const S inv_d = inverse_pivot(Lx[f]);
    if (m == 0) {
      Z[f] = inv_d;
      continue;
    }
    block_product(Lp, Li, j, l, Z, acc, rel);
    S diag = inv_d;
    for (int t = 0; t < m; ++t) {
      Z[f + 1 + t] = -acc[t];
      diag -= conj_of(Z[f + 1 + t]) * l[t];
    }
    Z[f] = real_diagonal(diag);
  }
}

// dZ, the tangent of Z for tangents dLx of L and D (real values): the
// recurrence differentiated, dZ(N, j) = -(dZ(N, N) l + Z(N, N) dl) and
// dZ(j, j) = -dd/d^2 - dZ(N, j)' l - Z(N, j)' dl, as two block products.
void takahashi_tangent(int64_t n, const int* Lp, const int* Li, const double* Lx, const double* dLx,
                       const std::vector<double>& Z, std::vector<double>& dZ) {
  dZ.assign(Z.size(), 0.0);
  std::vector<double> acc, dacc;
  std::vector<int> rel;
  for (int64_t j = n - 1; j >= 0; --j) {
    const int f = Lp[j];
    const int m = Lp[j + 1] - f - 1;
    const double* l = Lx + f + 1;
    const double* dl = dLx + f + 1;
    double diag = -dLx[f] / (Lx[f] * Lx[f]);
    if (m > 0) {
      block_product(Lp, Li, j, l, dZ, dacc, rel);
      block_product(Lp, Li, j, dl, Z, acc, rel);
      for (int t = 0; t < m; ++t) {
        dZ[f + 1 + t] = -(dacc[t] + acc[t]);
        diag -= dZ[f + 1 + t] * l[t] + Z[f + 1 + t] * dl[t];
      }
    }
    dZ[f] = diag;
  }
}

// Position of entry (row, column) of L's pattern (row >= column), or -1.
int position(const int* Lp, const int* Li, int row, int column) {
  if (row == column) return Lp[column];
  const int* first = Li + Lp[column] + 1;
  const int* last = Li + Lp[column + 1];
  const int* hit = std::lower_bound(first, last, row);
  return (hit != last && *hit == row) ? static_cast<int>(hit - Li) : -1;
}

// output[e] = Z(ai_key[e], aj_key[e]), Z given on L's (permuted) pattern.
template <class S>
void read_entries(const CholPattern& pattern, const cholmod_factor* L, const std::vector<S>& Z, int64_t nnz,
                  S* output) {
  const int64_t n = static_cast<int64_t>(L->n);
  const int* Lp = static_cast<const int*>(L->p);
  const int* Li = static_cast<const int*>(L->i);
  const int* Perm = static_cast<const int*>(L->Perm);
  std::vector<int> iperm(n);
  for (int64_t k = 0; k < n; ++k) iperm[Perm[k]] = static_cast<int>(k);
  for (int64_t e = 0; e < nnz; ++e) {
    const int p = iperm[pattern.ai_key[e]], q = iperm[pattern.aj_key[e]];
    if (p == q) {
      output[e] = Z[Lp[p]];
      continue;
    }
    // Rows ascend within a column, so a binary search finds the position.
    const int at = position(Lp, Li, std::max(p, q), std::min(p, q));
    const S z = at >= 0 ? Z[at] : S(0);
    output[e] = p > q ? z : conj_of(z);  // Z holds the lower triangle (permuted)
  }
}

}  // namespace

template <class S>
ffi::Error selected_inverse(const CholPattern& pattern, CholNumeric& numeric, int64_t nnz, S* output) {
  KORVANE_RETURN_IF_ERROR(ensure_ldl_copy(numeric));
  const cholmod_factor* L = numeric.ldl_copy.get();
  std::vector<S> Z;
  takahashi<S>(static_cast<int64_t>(L->n), static_cast<const int*>(L->p), static_cast<const int*>(L->i),
               static_cast<const S*>(L->x), Z);
  read_entries(pattern, L, Z, nnz, output);
  return ok();
}

ffi::Error selected_inverse_jvp(const CholPattern& pattern, CholNumeric& numeric, int64_t nnz, const double* dAx,
                                bool fold, double* z, double* dz) {
  KORVANE_RETURN_IF_ERROR(ensure_ldl_copy(numeric));
  const cholmod_factor* L = numeric.ldl_copy.get();
  const int64_t n = static_cast<int64_t>(L->n);
  const int* Lp = static_cast<const int*>(L->p);
  const int* Li = static_cast<const int*>(L->i);
  const double* Lx = static_cast<const double*>(L->x);
  const int* Perm = static_cast<const int*>(L->Perm);
  const int64_t size = n > 0 ? Lp[n] : 0;
  // dA on L's permuted pattern. The factor reads the upper triangle; with
  // fold every entry counts at its mirror in it (the transposed map's input).
  std::vector<int> iperm(n);
  for (int64_t k = 0; k < n; ++k) iperm[Perm[k]] = static_cast<int>(k);
  std::vector<double> dA(size, 0.0);
  for (int64_t e = 0; e < nnz; ++e) {
    const int i = pattern.ai_key[e], j = pattern.aj_key[e];
    if (i > j && !fold) continue;
    const int p = iperm[i], q = iperm[j];
    const int at = position(Lp, Li, std::max(p, q), std::min(p, q));
    if (at >= 0) dA[at] += dAx[e];
  }
  // Tangent of L D L' = A, left-looking: c = A(:, j) - sum_k L(:, k) D_k
  // L(j, k) over the columns k with L(j, k) != 0, D_j = c_j, L(:, j) = c / D_j.
  std::vector<std::vector<std::pair<int, int>>> row_entries(n);  // row j: (column k, position of L(j, k))
  for (int64_t k = 0; k < n; ++k)
    for (int p = Lp[k] + 1; p < Lp[k + 1]; ++p) row_entries[Li[p]].emplace_back(static_cast<int>(k), p);
  std::vector<double> dL(size, 0.0);
  std::vector<int> slot(n, -1);
  for (int64_t j = 0; j < n; ++j) {
    for (int p = Lp[j]; p < Lp[j + 1]; ++p) {
      slot[Li[p]] = p;
      dL[p] = dA[p];  // dc, until the end of the column
    }
    for (const auto& [k, pjk] : row_entries[j]) {
      const double D = Lx[Lp[k]], dD = dL[Lp[k]], Ljk = Lx[pjk], dLjk = dL[pjk];
      for (int q = pjk; q < Lp[k + 1]; ++q)
        dL[slot[Li[q]]] -= dL[q] * D * Ljk + Lx[q] * (dD * Ljk + D * dLjk);
    }
    const double D = Lx[Lp[j]], dD = dL[Lp[j]];
    for (int p = Lp[j] + 1; p < Lp[j + 1]; ++p) dL[p] = (dL[p] - Lx[p] * dD) / D;
    for (int p = Lp[j]; p < Lp[j + 1]; ++p) slot[Li[p]] = -1;
  }
  std::vector<double> Z, dZ;
  takahashi<double>(n, Lp, Li, Lx, Z);
  takahashi_tangent(n, Lp, Li, Lx, dL.data(), Z, dZ);
  read_entries(pattern, L, Z, nnz, z);
  read_entries(pattern, L, dZ, nnz, dz);
  return ok();
}

template ffi::Error selected_inverse<double>(const CholPattern&, CholNumeric&, int64_t, double*);
template ffi::Error selected_inverse<Complex>(const CholPattern&, CholNumeric&, int64_t, Complex*);

}  // namespace korvane
