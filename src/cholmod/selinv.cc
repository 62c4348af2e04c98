#include "cholmod/selinv.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "cholmod/blas_sections.h"
#include "cholmod/supernodes.h"
#include "sparse/dense_blas.h"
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

// output[e] = Z(ai_key[e], aj_key[e]) for Z's lower triangle (permuted)
// stored at at(row, column) (row >= column; -1 where the pattern has no entry).
template <class S, class At>
void read_entries(const CholPattern& pattern, const cholmod_factor* L, const S* Z, int64_t nnz, S* output,
                  const At& at) {
  const int64_t n = static_cast<int64_t>(L->n);
  const int* Perm = static_cast<const int*>(L->Perm);
  std::vector<int> iperm(n);
  for (int64_t k = 0; k < n; ++k) iperm[Perm[k]] = static_cast<int>(k);
  for (int64_t e = 0; e < nnz; ++e) {
    const int p = iperm[pattern.ai_key[e]], q = iperm[pattern.aj_key[e]];
    const int64_t where = at(std::max(p, q), std::min(p, q));
    const S z = where >= 0 ? Z[where] : S(0);
    output[e] = p >= q ? z : conj_of(z);
  }
}

template <class S>
void read_simplicial(const CholPattern& pattern, const cholmod_factor* L, const std::vector<S>& Z, int64_t nnz,
                     S* output) {
  const int* Lp = static_cast<const int*>(L->p);
  const int* Li = static_cast<const int*>(L->i);
  // Rows ascend within a column, so a binary search finds the position.
  read_entries(pattern, L, Z.data(), nnz, output, [&](int row, int col) { return position(Lp, Li, row, col); });
}

// Lower triangle of Z(R, R) (nr x nr, column-major) for the rows R below
// supernode s, gathered from the later supernodes' blocks of Z, and of dZ
// too when given. The pattern is closed, so every row of R below a column of
// R is in that column's supernode; a run of columns of one supernode t shares
// the rows' offsets in t.
template <class S>
ffi::Error gather_below(const Supernodes& sn, const int* R, int nr, std::vector<int>& rel, const S* Z, S* zrr,
                        const S* dZ = nullptr, S* dzrr = nullptr) {
  const bool closed = sn.for_each_below(R, nr, rel, [&](int v, size_t column) {
    const size_t dst = static_cast<size_t>(v) * nr;
    for (int q = v; q < nr; ++q) zrr[dst + q] = Z[column + rel[q]];
    if (dZ)
      for (int q = v; q < nr; ++q) dzrr[dst + q] = dZ[column + rel[q]];
  });
  return closed ? ok() : internal_error("korvane: selected inversion found the factor's pattern not closed");
}

// Copies rows [r0, r0 + m) of a column-major block (leading dimension ld) to
// a packed m x n one, or back.
template <class S>
void copy_rows(const S* from, int ld, int r0, int m, int n, S* to) {
  for (int c = 0; c < n; ++c)
    std::copy(from + static_cast<size_t>(c) * ld + r0, from + static_cast<size_t>(c) * ld + r0 + m,
              to + static_cast<size_t>(c) * m);
}
template <class S>
void store_rows(const S* from, int m, int n, S* to, int ld, int r0) {
  for (int c = 0; c < n; ++c)
    std::copy(from + static_cast<size_t>(c) * m, from + static_cast<size_t>(c + 1) * m,
              to + static_cast<size_t>(c) * ld + r0);
}

// The lower triangle of the n x n block w into the diagonal block of a
// supernode (leading dimension ld), its diagonal made real.
template <class S>
void store_diagonal_block(const S* w, int n, S* to, int ld) {
  for (int c = 0; c < n; ++c) {
    to[static_cast<size_t>(c) * ld + c] = real_diagonal(w[static_cast<size_t>(c) * n + c]);
    for (int r = c + 1; r < n; ++r) to[static_cast<size_t>(c) * ld + r] = w[static_cast<size_t>(c) * n + r];
  }
}

// The Takahashi recurrences by supernodes, on the supernodal LL' factor:
// for supernode s with columns J and rows R below them, U = L(R, J) inv(L(J, J)),
// Z(R, J) = -Z(R, R) U and Z(J, J) = inv(L(J, J))' inv(L(J, J)) + U' Z(R, R) U,
// supernodes from last to first, as dense BLAS-3 blocks. Z has L's layout.
template <class S>
ffi::Error supernodal_takahashi(const cholmod_factor* L, const Supernodes& sn, std::vector<S>& Z) {
  const S* Lx = static_cast<const S*>(L->x);
  Z.assign(L->xsize, S(0));
  const auto [max_rows, max_cols] = sn.largest_block();
  std::vector<S> zrr(static_cast<size_t>(max_rows) * max_rows), u(static_cast<size_t>(max_rows) * max_cols),
      y(u.size()), w(static_cast<size_t>(max_cols) * max_cols);
  std::vector<int> rel(max_rows);
  for (int64_t s = sn.count - 1; s >= 0; --s) {
    const int nc = sn.columns(s), nrows = sn.rows(s), nr = nrows - nc;
    const S* block = Lx + sn.px[s];
    S* zblock = Z.data() + sn.px[s];
    // w := inv(L(J, J))' inv(L(J, J)), lower triangle.
    copy_rows(block, nrows, 0, nc, nc, w.data());
    if (blas::trtri_lower(nc, w.data(), nc) != 0 || blas::lauum_lower(nc, w.data(), nc) != 0)
      return internal_error("korvane: selected inversion met a singular diagonal block");
    if (nr > 0) {
      KORVANE_RETURN_IF_ERROR(gather_below(sn, sn.Ls + sn.pi[s] + nc, nr, rel, Z.data(), zrr.data()));
      // u := L(R, J) inv(L(J, J)); Z(R, J) = -Z(R, R) u; w += -u' Z(R, J).
      copy_rows(block, nrows, nc, nr, nc, u.data());
      blas::trsm('R', 'L', 'N', nr, nc, S(1), block, nrows, u.data(), nr);
      blas::hemm_left_lower(nr, nc, S(-1), zrr.data(), nr, u.data(), nr, S(0), y.data(), nr);
      blas::gemm('C', 'N', nc, nc, nr, S(-1), u.data(), nr, y.data(), nr, S(1), w.data(), nc);
      store_rows(y.data(), nr, nc, zblock, nrows, nc);
    }
    store_diagonal_block(w.data(), nc, zblock, nrows);
  }
  return ok();
}

// The tangent dL of the supernodal LL' factor for the tangent dA of A, given
// in dL on L's layout (lower triangles): L dL' + dL L' = dA, left-looking by
// supernodes as the factorization itself. Supernode s first takes the
// tangents of the updates from its descendants d, dL_d(R_d, :) L_d(J_d, :)' +
// L_d(R_d, :) dL_d(J_d, :)', then dL(J, J) = L(J, J) Phi(inv(L(J, J)) dC(J, J)
// inv(L(J, J))') (Phi: the lower triangle, half the diagonal) and dL(R, J) =
// (dC(R, J) - L(R, J) dL(J, J)') inv(L(J, J))'.
void supernodal_factor_tangent(const cholmod_factor* L, const Supernodes& sn, std::vector<double>& dL) {
  const double* Lx = static_cast<const double*>(L->x);
  const int64_t n = static_cast<int64_t>(L->n);
  std::vector<int> head(sn.count, -1), next(sn.count, -1), pos(sn.count, 0), map(n, 0);
  const int max_cols = sn.largest_block().second;
  std::vector<double> t, x(static_cast<size_t>(max_cols) * max_cols);
  auto link = [&](int d) {  // d waits for the supernode of its next row
    if (pos[d] >= sn.rows(d)) return;
    const int owner = sn.of_column[sn.Ls[sn.pi[d] + pos[d]]];
    next[d] = head[owner];
    head[owner] = d;
  };
  for (int64_t s = 0; s < sn.count; ++s) {
    const int k1 = sn.super[s], k2 = sn.super[s + 1], nc = k2 - k1, nrows = sn.rows(s), nr = nrows - nc;
    const int* rows = sn.Ls + sn.pi[s];
    for (int r = 0; r < nrows; ++r) map[rows[r]] = r;
    double* dblock = dL.data() + sn.px[s];
    const double* block = Lx + sn.px[s];
    int d = head[s];
    head[s] = -1;
    while (d >= 0) {
      const int following = next[d];
      const int drows = sn.rows(d), dcols = sn.columns(d);
      const int* dr = sn.Ls + sn.pi[d];
      const int p1 = pos[d];
      int p2 = p1;
      while (p2 < drows && dr[p2] < k2) ++p2;
      const int m = drows - p1, k = p2 - p1;  // rows from p1 on; those in J
      const double* Ld = Lx + sn.px[d] + p1;
      const double* dLd = dL.data() + sn.px[d] + p1;
      t.resize(static_cast<size_t>(m) * k);
      blas::gemm('N', 'C', m, k, dcols, 1.0, dLd, drows, Ld, drows, 0.0, t.data(), m);
      blas::gemm('N', 'C', m, k, dcols, 1.0, Ld, drows, dLd, drows, 1.0, t.data(), m);
      for (int c = 0; c < k; ++c) {
        double* column = dblock + static_cast<size_t>(dr[p1 + c] - k1) * nrows;
        for (int r = c; r < m; ++r) column[map[dr[p1 + r]]] -= t[static_cast<size_t>(c) * m + r];
      }
      pos[d] = p2;
      link(d);
      d = following;
    }
    // x := inv(L(J, J)) dC(J, J) inv(L(J, J))' from dC's lower triangle.
    for (int c = 0; c < nc; ++c)
      for (int r = c; r < nc; ++r)
        x[static_cast<size_t>(c) * nc + r] = x[static_cast<size_t>(r) * nc + c] =
            dblock[static_cast<size_t>(c) * nrows + r];
    blas::trsm('L', 'L', 'N', nc, nc, 1.0, block, nrows, x.data(), nc);
    blas::trsm('R', 'L', 'C', nc, nc, 1.0, block, nrows, x.data(), nc);
    for (int c = 0; c < nc; ++c) {
      x[static_cast<size_t>(c) * nc + c] *= 0.5;
      for (int r = 0; r < c; ++r) x[static_cast<size_t>(c) * nc + r] = 0.0;
    }
    // dL(J, J) = L(J, J) Phi(x): lower triangular times lower triangular.
    for (int c = 0; c < nc; ++c)
      for (int r = 0; r < nc; ++r) {
        double sum = 0.0;
        if (r >= c)
          for (int q = c; q <= r; ++q)
            sum += block[static_cast<size_t>(q) * nrows + r] * x[static_cast<size_t>(c) * nc + q];
        dblock[static_cast<size_t>(c) * nrows + r] = sum;
      }
    if (nr > 0) {
      blas::gemm('N', 'C', nr, nc, nc, -1.0, block + nc, nrows, dblock, nrows, 1.0, dblock + nc, nrows);
      blas::trsm('R', 'L', 'C', nr, nc, 1.0, block, nrows, dblock + nc, nrows);
    }
    pos[s] = nc;
    link(static_cast<int>(s));
  }
}

// Z and its tangent dZ for the factor tangent dL, by supernodes: with
// M = inv(L(J, J)), dM = -M dL(J, J) M, dU = (dL(R, J) - U dL(J, J)) M,
// dZ(R, J) = -(dZ(R, R) U + Z(R, R) dU) and
// dZ(J, J) = dM' M + M' dM - dU' Z(R, J) - U' dZ(R, J).
ffi::Error supernodal_takahashi_tangent(const cholmod_factor* L, const Supernodes& sn, const std::vector<double>& dL,
                                        std::vector<double>& Z, std::vector<double>& dZ) {
  const double* Lx = static_cast<const double*>(L->x);
  Z.assign(L->xsize, 0.0);
  dZ.assign(L->xsize, 0.0);
  const auto [max_rows, max_cols] = sn.largest_block();
  const size_t below = static_cast<size_t>(max_rows) * max_cols, square = static_cast<size_t>(max_cols) * max_cols;
  std::vector<double> zrr(static_cast<size_t>(max_rows) * max_rows), dzrr(zrr.size()), u(below), du(below), y(below),
      dy(below), w(square), dm(square), dw(square), m(square);
  std::vector<int> rel(max_rows);
  for (int64_t s = sn.count - 1; s >= 0; --s) {
    const int nc = sn.columns(s), nrows = sn.rows(s), nr = nrows - nc;
    const double* block = Lx + sn.px[s];
    const double* dblock = dL.data() + sn.px[s];
    // m := M (lower); dm := dM = -M dL(J, J) M.
    copy_rows(block, nrows, 0, nc, nc, m.data());
    for (int c = 0; c < nc; ++c)
      for (int r = 0; r < c; ++r) m[static_cast<size_t>(c) * nc + r] = 0.0;
    if (blas::trtri_lower(nc, m.data(), nc) != 0)
      return internal_error("korvane: selected inversion met a singular diagonal block");
    copy_rows(dblock, nrows, 0, nc, nc, dm.data());
    for (int c = 0; c < nc; ++c)
      for (int r = 0; r < c; ++r) dm[static_cast<size_t>(c) * nc + r] = 0.0;
    blas::trsm('L', 'L', 'N', nc, nc, -1.0, block, nrows, dm.data(), nc);
    blas::trsm('R', 'L', 'N', nc, nc, 1.0, block, nrows, dm.data(), nc);
    // w := M' M; dw := M' dM + (M' dM)'.
    blas::gemm('C', 'N', nc, nc, nc, 1.0, m.data(), nc, m.data(), nc, 0.0, w.data(), nc);
    blas::gemm('C', 'N', nc, nc, nc, 1.0, m.data(), nc, dm.data(), nc, 0.0, dw.data(), nc);
    for (int c = 0; c < nc; ++c)
      for (int r = c; r < nc; ++r) {
        const double sum = dw[static_cast<size_t>(c) * nc + r] + dw[static_cast<size_t>(r) * nc + c];
        dw[static_cast<size_t>(c) * nc + r] = dw[static_cast<size_t>(r) * nc + c] = sum;
      }
    if (nr > 0) {
      KORVANE_RETURN_IF_ERROR(
          gather_below(sn, sn.Ls + sn.pi[s] + nc, nr, rel, Z.data(), zrr.data(), dZ.data(), dzrr.data()));
      copy_rows(block, nrows, nc, nr, nc, u.data());
      blas::trsm('R', 'L', 'N', nr, nc, 1.0, block, nrows, u.data(), nr);
      copy_rows(dblock, nrows, nc, nr, nc, du.data());
      blas::gemm('N', 'N', nr, nc, nc, -1.0, u.data(), nr, dblock, nrows, 1.0, du.data(), nr);
      blas::trsm('R', 'L', 'N', nr, nc, 1.0, block, nrows, du.data(), nr);
      blas::hemm_left_lower(nr, nc, -1.0, zrr.data(), nr, u.data(), nr, 0.0, y.data(), nr);
      blas::hemm_left_lower(nr, nc, -1.0, dzrr.data(), nr, u.data(), nr, 0.0, dy.data(), nr);
      blas::hemm_left_lower(nr, nc, -1.0, zrr.data(), nr, du.data(), nr, 1.0, dy.data(), nr);
      blas::gemm('C', 'N', nc, nc, nr, -1.0, u.data(), nr, y.data(), nr, 1.0, w.data(), nc);
      blas::gemm('C', 'N', nc, nc, nr, -1.0, du.data(), nr, y.data(), nr, 1.0, dw.data(), nc);
      blas::gemm('C', 'N', nc, nc, nr, -1.0, u.data(), nr, dy.data(), nr, 1.0, dw.data(), nc);
      store_rows(y.data(), nr, nc, Z.data() + sn.px[s], nrows, nc);
      store_rows(dy.data(), nr, nc, dZ.data() + sn.px[s], nrows, nc);
    }
    store_diagonal_block(w.data(), nc, Z.data() + sn.px[s], nrows);
    store_diagonal_block(dw.data(), nc, dZ.data() + sn.px[s], nrows);
  }
  return ok();
}

}  // namespace

template <class S>
ffi::Error selected_inverse(const CholPattern& pattern, CholNumeric& numeric, int64_t nnz, S* output) {
  BlasReader blas_section;
  const cholmod_factor* F = numeric.factor.get();
  if (F->is_super) {
    // Dense blocks on the factor itself: no simplicial copy.
    const Supernodes sn(F);
    std::vector<S> Z;
    KORVANE_RETURN_IF_ERROR(supernodal_takahashi<S>(F, sn, Z));
    read_entries(pattern, F, Z.data(), nnz, output, [&](int row, int col) { return sn.position(row, col); });
    return ok();
  }
  KORVANE_RETURN_IF_ERROR(ensure_ldl_copy(numeric));
  const cholmod_factor* L = numeric.ldl_copy.get();
  std::vector<S> Z;
  takahashi<S>(static_cast<int64_t>(L->n), static_cast<const int*>(L->p), static_cast<const int*>(L->i),
               static_cast<const S*>(L->x), Z);
  read_simplicial(pattern, L, Z, nnz, output);
  return ok();
}

namespace {

// dA's entries on L's layout at(row, column) (permuted, row >= column). The
// factor reads the upper triangle; with fold every entry counts at its mirror
// in it (the transposed map's input).
template <class At>
std::vector<double> tangent_on_factor(const CholPattern& pattern, const cholmod_factor* L, size_t size, int64_t nnz,
                                      const double* dAx, bool fold, const At& at) {
  const int64_t n = static_cast<int64_t>(L->n);
  const int* Perm = static_cast<const int*>(L->Perm);
  std::vector<int> iperm(n);
  for (int64_t k = 0; k < n; ++k) iperm[Perm[k]] = static_cast<int>(k);
  std::vector<double> dA(size, 0.0);
  for (int64_t e = 0; e < nnz; ++e) {
    const int i = pattern.ai_key[e], j = pattern.aj_key[e];
    if (i > j && !fold) continue;
    const int p = iperm[i], q = iperm[j];
    const int64_t where = at(std::max(p, q), std::min(p, q));
    if (where >= 0) dA[where] += dAx[e];
  }
  return dA;
}

}  // namespace

ffi::Error selected_inverse_jvp(const CholPattern& pattern, CholNumeric& numeric, int64_t nnz, const double* dAx,
                                bool fold, double* z, double* dz) {
  BlasReader blas_section;
  const cholmod_factor* F = numeric.factor.get();
  if (F->is_super) {
    const Supernodes sn(F);
    auto at = [&](int row, int col) { return sn.position(row, col); };
    std::vector<double> dL = tangent_on_factor(pattern, F, F->xsize, nnz, dAx, fold, at);
    supernodal_factor_tangent(F, sn, dL);
    std::vector<double> Z, dZ;
    KORVANE_RETURN_IF_ERROR(supernodal_takahashi_tangent(F, sn, dL, Z, dZ));
    read_entries(pattern, F, Z.data(), nnz, z, at);
    read_entries(pattern, F, dZ.data(), nnz, dz, at);
    return ok();
  }
  KORVANE_RETURN_IF_ERROR(ensure_ldl_copy(numeric));
  const cholmod_factor* L = numeric.ldl_copy.get();
  const int64_t n = static_cast<int64_t>(L->n);
  const int* Lp = static_cast<const int*>(L->p);
  const int* Li = static_cast<const int*>(L->i);
  const double* Lx = static_cast<const double*>(L->x);
  const int64_t size = n > 0 ? Lp[n] : 0;
  std::vector<double> dA = tangent_on_factor(pattern, L, size, nnz, dAx, fold,
                                             [&](int row, int col) { return position(Lp, Li, row, col); });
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
  read_simplicial(pattern, L, Z, nnz, z);
  read_simplicial(pattern, L, dZ, nnz, dz);
  return ok();
}

template ffi::Error selected_inverse<double>(const CholPattern&, CholNumeric&, int64_t, double*);
template ffi::Error selected_inverse<Complex>(const CholPattern&, CholNumeric&, int64_t, Complex*);

}  // namespace korvane
