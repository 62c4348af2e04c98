#include "cholmod/indefinite.h"

#include <amd.h>
#include <cholmod.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "cholmod/blas_sections.h"
#include "cholmod/pattern.h"
#include "cholmod/supernodes.h"
#include "sparse/coo.h"
#include "sparse/dense_blas.h"
#include "sparse/finite.h"
#include "sparse/value_type.h"

namespace korvane {

namespace {

// A diagonal entry under this fraction of its row's largest is weak: alone
// as a pivot it would be tiny or zero (a KKT matrix's constraint rows).
constexpr double kWeakDiagonal = 0.01;
// A weak node pairs with a neighbour coupled within this fraction of its
// strongest coupling.
constexpr double kCoupling = 0.1;

struct CommonOwner {
  cholmod_common c{};
  CommonOwner() {
    cholmod_start(&c);
    c.print = 0;
    c.error_handler = nullptr;
  }
  ~CommonOwner() { cholmod_finish(&c); }
  CommonOwner(const CommonOwner&) = delete;
  CommonOwner& operator=(const CommonOwner&) = delete;
};

struct SymbolicFree {
  cholmod_common* c;
  void operator()(cholmod_factor* f) const { cholmod_free_factor(&f, c); }
};

// The upper triangle by columns (sparse/coo.h's CscPattern, duplicates
// merged) with |a| of each summed entry, and |a_kk| of each diagonal.
struct Upper {
  CscPattern csc;
  std::vector<double> magnitude;  // per slot
  std::vector<double> diagonal;
};

template <class S>
ffi::ErrorOr<Upper> upper_columns(const int32_t* ai, const int32_t* aj, const S* ax, int64_t nnz, int64_t n) {
  Upper u;
  KORVANE_RETURN_IF_ERROR(build_csc(ai, aj, nnz, n, "korvane: ", /*upper_only=*/true, u.csc));
  std::vector<S> sums(u.csc.row_idx.size(), S(0));
  for (int64_t e = 0; e < nnz; ++e)
    if (u.csc.entry_slot[e] >= 0) sums[u.csc.entry_slot[e]] += ax[e];
  u.magnitude.resize(sums.size());
  u.diagonal.assign(n, 0.0);
  for (int64_t j = 0; j < n; ++j)
    for (int q = u.csc.col_ptr[j]; q < u.csc.col_ptr[j + 1]; ++q) {
      u.magnitude[q] = std::abs(sums[q]);
      if (u.csc.row_idx[q] == j) u.diagonal[j] = u.magnitude[q];
    }
  return u;
}

// The elimination order: AMD's on the full pattern, then each weak diagonal
// moved to just after a strong neighbour it is coupled to, unless AMD
// already eliminates it later, so that the pair shares a supernode and its
// block pivot is the 2x2 one. Each neighbour serves one weak node: two weak
// nodes coupled to one neighbour alone make a singular block.
std::vector<int> paired_order(const Upper& u, int64_t n) {
  std::vector<double> rowmax(n, 0.0);
  std::vector<int> gp(n + 1, 0);
  for (int64_t j = 0; j < n; ++j)
    for (int q = u.csc.col_ptr[j]; q < u.csc.col_ptr[j + 1]; ++q) {
      const int r = u.csc.row_idx[q];
      rowmax[j] = std::max(rowmax[j], u.magnitude[q]);
      rowmax[r] = std::max(rowmax[r], u.magnitude[q]);
      if (r != j) {
        ++gp[j + 1];
        ++gp[r + 1];
      }
    }
  for (int64_t j = 0; j < n; ++j) gp[j + 1] += gp[j];
  std::vector<int> gi(std::max(gp[n], 1));
  std::vector<double> gx(gi.size());
  {
    std::vector<int> next(gp.begin(), gp.end() - 1);
    for (int64_t j = 0; j < n; ++j)
      for (int q = u.csc.col_ptr[j]; q < u.csc.col_ptr[j + 1]; ++q) {
        const int r = u.csc.row_idx[q];
        if (r == j) continue;
        gx[next[j]] = u.magnitude[q];
        gi[next[j]++] = r;
        gx[next[r]] = u.magnitude[q];
        gi[next[r]++] = static_cast<int>(j);
      }
  }
  std::vector<int> order(n);
  if (amd_order(static_cast<int>(n), gp.data(), gi.data(), order.data(), nullptr, nullptr) < AMD_OK)
    for (int64_t k = 0; k < n; ++k) order[k] = static_cast<int>(k);  // any order is exact; the check decides
  auto weak = [&](int k) { return u.diagonal[k] <= kWeakDiagonal * rowmax[k]; };
  std::vector<double> key(n);
  for (int64_t k = 0; k < n; ++k) key[order[k]] = static_cast<double>(k);
  const std::vector<double> position = key;
  std::vector<char> taken(n, 0);
  for (int64_t k = 0; k < n; ++k) {
    const int r = order[k];
    if (!weak(r)) continue;
    double strongest = 0.0;
    for (int q = gp[r]; q < gp[r + 1]; ++q)
      if (!weak(gi[q])) strongest = std::max(strongest, gx[q]);
    if (!(strongest > 0)) continue;
    // The first untaken neighbour coupled within kCoupling of the strongest,
    // else the first untaken one; with every neighbour taken, after the last.
    int partner = -1, any = -1;
    double last = -1.0;
    for (int q = gp[r]; q < gp[r + 1]; ++q) {
      const int h = gi[q];
      if (weak(h) || !(gx[q] > 0)) continue;
      last = std::max(last, position[h]);
      if (taken[h]) continue;
      if (any < 0 || position[h] < position[any]) any = h;
      if (gx[q] >= kCoupling * strongest && (partner < 0 || position[h] < position[partner])) partner = h;
    }
    if (partner < 0) partner = any;
    if (partner >= 0) taken[partner] = 1;
    const double after = partner >= 0 ? position[partner] : last;
    if (after > position[r]) key[r] = after + 0.5;
  }
  std::vector<int> perm(n);
  for (int64_t k = 0; k < n; ++k) perm[k] = static_cast<int>(k);
  std::stable_sort(perm.begin(), perm.end(), [&](int a, int b) { return key[a] < key[b]; });
  return perm;
}

// The transpose without conjugation: A is complex symmetric, not Hermitian.
constexpr char kTranspose = 'T';

// The block LDL' factors on L's supernodal layout: each supernode's
// diagonal block holds its Bunch-Kaufman factors (pivots in ipiv), the rows
// below it U = C(R, J) inv(C(J, J)), C being A after the earlier blocks'
// elimination. False if a diagonal block is exactly singular.
template <class S>
bool block_factorize(const Supernodes& sn, std::vector<S>& x, std::vector<int>& ipiv) {
  const auto [max_below, max_cols] = sn.largest_block();
  std::vector<S> ct(static_cast<size_t>(max_below) * max_cols), ut(ct.size()),
      update(static_cast<size_t>(max_below) * max_below), work(static_cast<size_t>(64) * std::max(max_cols, 1));
  std::vector<int> rel(max_below + 1);
  for (int64_t s = 0; s < sn.count; ++s) {
    const int nc = sn.columns(s), nrows = sn.rows(s), nr = nrows - nc;
    S* block = x.data() + sn.px[s];
    int* piv = ipiv.data() + sn.super[s];
    if (blas::sytrf_lower(nc, block, nrows, piv, work.data(), static_cast<int>(work.size())) != 0) return false;
    if (nr == 0) continue;
    // ct := C(R, J)', ut := inv(C(J, J)) ct = U'.
    for (int c = 0; c < nc; ++c)
      for (int r = 0; r < nr; ++r) ct[static_cast<size_t>(r) * nc + c] = block[static_cast<size_t>(c) * nrows + nc + r];
    std::copy(ct.begin(), ct.begin() + static_cast<size_t>(nc) * nr, ut.begin());
    blas::sytrs_lower(nc, nr, block, nrows, piv, ut.data(), nc);
    // The lower triangle of U C(R, J)', by column panels.
    constexpr int kPanel = 128;
    for (int c0 = 0; c0 < nr; c0 += kPanel) {
      const int width = std::min(kPanel, nr - c0);
      blas::gemm(kTranspose, 'N', nr - c0, width, nc, S(1), ut.data() + static_cast<size_t>(c0) * nc, nc,
                 ct.data() + static_cast<size_t>(c0) * nc, nc, S(0), update.data() + static_cast<size_t>(c0) * nr + c0,
                 nr);
    }
    for (int c = 0; c < nc; ++c)
      for (int r = 0; r < nr; ++r) block[static_cast<size_t>(c) * nrows + nc + r] = ut[static_cast<size_t>(r) * nc + c];
    const bool closed = sn.for_each_below(sn.Ls + sn.pi[s] + nc, nr, rel, [&](int v, size_t column) {
      const S* from = update.data() + static_cast<size_t>(v) * nr;
      for (int q = v; q < nr; ++q) x[column + rel[q]] -= from[q];
    });
    if (!closed) return false;
  }
  return true;
}

// x := inv(A) x for the permuted right-hand side x (real or complex
// symmetric: U', never its conjugate).
template <class S>
void block_solve(const Supernodes& sn, const std::vector<S>& f, const std::vector<int>& ipiv, S* x) {
  for (int64_t s = 0; s < sn.count; ++s) {
    const int nc = sn.columns(s), nrows = sn.rows(s), nr = nrows - nc;
    const S* block = f.data() + sn.px[s];
    const int* R = sn.Ls + sn.pi[s] + nc;
    const S* xs = x + sn.super[s];
    for (int c = 0; c < nc; ++c) {
      const S* u = block + static_cast<size_t>(c) * nrows + nc;
      for (int r = 0; r < nr; ++r) x[R[r]] -= u[r] * xs[c];
    }
  }
  for (int64_t s = 0; s < sn.count; ++s)
    blas::sytrs_lower(sn.columns(s), 1, f.data() + sn.px[s], sn.rows(s), ipiv.data() + sn.super[s], x + sn.super[s],
                      std::max(sn.columns(s), 1));
  for (int64_t s = sn.count - 1; s >= 0; --s) {
    const int nc = sn.columns(s), nrows = sn.rows(s), nr = nrows - nc;
    const S* block = f.data() + sn.px[s];
    const int* R = sn.Ls + sn.pi[s] + nc;
    for (int c = 0; c < nc; ++c) {
      const S* u = block + static_cast<size_t>(c) * nrows + nc;
      S sum(0);
      for (int r = 0; r < nr; ++r) sum += u[r] * x[R[r]];
      x[sn.super[s] + c] -= sum;
    }
  }
}

// Normwise backward error of a solve through the factors, for a
// right-hand side made from known, irregular values:
// |b - A x|_inf / (|A|_inf |x|_inf + |b|_inf).
template <class S>
double backward_error(const Supernodes& sn, const std::vector<S>& f, const std::vector<int>& ipiv,
                      const std::vector<int>& perm, const int32_t* ai, const int32_t* aj, const S* ax, int64_t nnz,
                      int64_t n) {
  std::vector<S> truth(n), b(n, S(0)), x(n);
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (int64_t k = 0; k < n; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    truth[k] = S(static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5);
  }
  std::vector<double> row_sums(n, 0.0);
  for (int64_t e = 0; e < nnz; ++e) {
    b[ai[e]] += ax[e] * truth[aj[e]];
    row_sums[ai[e]] += std::abs(ax[e]);
    if (ai[e] != aj[e]) {
      b[aj[e]] += ax[e] * truth[ai[e]];
      row_sums[aj[e]] += std::abs(ax[e]);
    }
  }
  for (int64_t k = 0; k < n; ++k) x[k] = b[perm[k]];
  block_solve(sn, f, ipiv, x.data());
  std::vector<S> solution(n), residual(b);
  for (int64_t k = 0; k < n; ++k) solution[perm[k]] = x[k];
  for (int64_t e = 0; e < nnz; ++e) {
    residual[ai[e]] -= ax[e] * solution[aj[e]];
    if (ai[e] != aj[e]) residual[aj[e]] -= ax[e] * solution[ai[e]];
  }
  double a_norm = 0, x_norm = 0, b_norm = 0, r_norm = 0;
  for (int64_t k = 0; k < n; ++k) {
    a_norm = std::max(a_norm, row_sums[k]);
    x_norm = std::max(x_norm, std::abs(solution[k]));
    b_norm = std::max(b_norm, std::abs(b[k]));
    r_norm = std::max(r_norm, std::abs(residual[k]));
  }
  const double error = r_norm / (a_norm * x_norm + b_norm);
  return is_finite(error) ? error : std::numeric_limits<double>::infinity();
}

// det A = prod det(D_s) (L is unit lower, P a symmetric permutation): its
// sign or phase and ln |det|, block by block so that nothing overflows.
template <class S>
void determinant(const Supernodes& sn, const std::vector<S>& f, const std::vector<int>& ipiv, S* sign,
                 double* log_abs) {
  S phase(1);
  double sum = 0.0;
  for (int64_t s = 0; s < sn.count; ++s) {
    const int nc = sn.columns(s), nrows = sn.rows(s);
    const S* block = f.data() + sn.px[s];
    const int* piv = ipiv.data() + sn.super[s];
    for (int k = 0; k < nc; ++k) {
      S d = block[static_cast<size_t>(k) * nrows + k];
      if (piv[k] < 0 && k + 1 < nc) {  // a 2x2 block
        const S e = block[static_cast<size_t>(k) * nrows + k + 1];
        d = d * block[static_cast<size_t>(k + 1) * nrows + k + 1] - e * e;
        ++k;
      }
      const double m = std::abs(d);
      sum += std::log(m);
      phase *= d / m;
    }
  }
  *sign = phase;
  *log_abs = sum;
}

// The Takahashi recurrences on the block factors, supernodes from last to
// first: Z(R, J) = -Z(R, R) U and Z(J, J) = inv(C(J, J)) - U' Z(R, J).
template <class S>
bool block_takahashi(const Supernodes& sn, const std::vector<S>& f, const std::vector<int>& ipiv,
                     std::vector<S>& Z) {
  const auto [max_below, max_cols] = sn.largest_block();
  std::vector<S> zrr(static_cast<size_t>(max_below) * max_below), u(static_cast<size_t>(max_below) * max_cols),
      y(u.size()), w(static_cast<size_t>(max_cols) * max_cols), work(2 * static_cast<size_t>(max_cols) + 1);
  std::vector<int> rel(max_below + 1);
  for (int64_t s = sn.count - 1; s >= 0; --s) {
    const int nc = sn.columns(s), nrows = sn.rows(s), nr = nrows - nc;
    const S* block = f.data() + sn.px[s];
    S* zblock = Z.data() + sn.px[s];
    for (int c = 0; c < nc; ++c)
      std::copy(block + static_cast<size_t>(c) * nrows, block + static_cast<size_t>(c) * nrows + nc,
                w.data() + static_cast<size_t>(c) * nc);
    if (blas::sytri_lower(nc, w.data(), nc, ipiv.data() + sn.super[s], work.data()) != 0) return false;
    if (nr > 0) {
      const bool closed = sn.for_each_below(sn.Ls + sn.pi[s] + nc, nr, rel, [&](int v, size_t column) {
        S* to = zrr.data() + static_cast<size_t>(v) * nr;
        for (int q = v; q < nr; ++q) to[q] = Z[column + rel[q]];
      });
      if (!closed) return false;
      for (int c = 0; c < nc; ++c)
        std::copy(block + static_cast<size_t>(c) * nrows + nc, block + static_cast<size_t>(c + 1) * nrows,
                  u.data() + static_cast<size_t>(c) * nr);
      blas::symm_left_lower(nr, nc, S(-1), zrr.data(), nr, u.data(), nr, S(0), y.data(), nr);
      blas::gemm(kTranspose, 'N', nc, nc, nr, S(-1), u.data(), nr, y.data(), nr, S(1), w.data(), nc);
      for (int c = 0; c < nc; ++c)
        std::copy(y.data() + static_cast<size_t>(c) * nr, y.data() + static_cast<size_t>(c + 1) * nr,
                  zblock + static_cast<size_t>(c) * nrows + nc);
    }
    for (int c = 0; c < nc; ++c)
      for (int r = c; r < nc; ++r) zblock[static_cast<size_t>(c) * nrows + r] = w[static_cast<size_t>(c) * nc + r];
  }
  return true;
}

// Supernodes merged up to these column counts (CHOLMOD's nrelax; zero
// fractions as its defaults): a larger block gives Bunch-Kaufman more room
// to pair a weak pivot with a strong one, at some fill. Tried in turn.
constexpr int kRelaxations[] = {8, 32};

// One attempt at the given relaxation; untrusted if its pivots fail.
template <class S>
ffi::ErrorOr<IndefiniteInverse<S>> attempt(Upper& upper, std::vector<int> perm, const int32_t* ai,
                                           const int32_t* aj, const S* ax, int64_t nnz, int64_t n, int relax, S* z) {
  IndefiniteInverse<S> result;
  CommonOwner common;
  cholmod_common& c = common.c;
  c.nmethods = 1;
  c.method[0].ordering = CHOLMOD_GIVEN;
  c.postorder = 1;  // within the elimination tree: the same pivots, in another order
  c.supernodal = CHOLMOD_SUPERNODAL;
  c.nrelax[0] = relax;
  c.nrelax[1] = 4 * relax;
  c.nrelax[2] = 12 * relax;
  cholmod_sparse A = chol_sparse_view(upper.csc, n, nullptr);  // the analysis reads the pattern only
  std::unique_ptr<cholmod_factor, SymbolicFree> L(cholmod_analyze_p(&A, perm.data(), nullptr, 0, &c),
                                                  SymbolicFree{&c});
  if (!L || !L->is_super)
    return c.status == CHOLMOD_OUT_OF_MEMORY ? internal_error("korvane: out of memory in the LDL' analysis")
                                             : internal_error("korvane: the LDL' analysis failed");
  const Supernodes sn(L.get());
  const int* Perm = static_cast<const int*>(L->Perm);
  std::vector<int> iperm(n);
  for (int64_t k = 0; k < n; ++k) iperm[Perm[k]] = static_cast<int>(k);
  std::vector<int64_t> where(nnz, -1);  // -1: below the diagonal (zero, unread)
  for (int64_t e = 0; e < nnz; ++e) {
    if (ai[e] > aj[e]) continue;
    const int p = iperm[ai[e]], q = iperm[aj[e]];
    where[e] = sn.position(std::max(p, q), std::min(p, q));
    if (where[e] < 0) return internal_error("korvane: the LDL' analysis lost an entry");
  }

  std::vector<S> f(L->xsize, S(0));
  for (int64_t e = 0; e < nnz; ++e)
    if (where[e] >= 0) f[where[e]] += ax[e];
  std::vector<int> ipiv(n);
  if (!block_factorize(sn, f, ipiv)) return result;
  // Pivots stay inside a supernode: growth across them is unchecked, and
  // a solve through the factors measures it.
  const double tolerance = std::min(1e-9, 64.0 * static_cast<double>(n) * std::numeric_limits<double>::epsilon());
  if (!(backward_error(sn, f, ipiv, std::vector<int>(Perm, Perm + n), ai, aj, ax, nnz, n) <= tolerance))
    return result;
  determinant(sn, f, ipiv, &result.sign, &result.log_abs_det);
  if (!is_finite(result.log_abs_det)) return result;
  std::vector<S> Z(L->xsize, S(0));
  if (!block_takahashi(sn, f, ipiv, Z)) return result;
  for (int64_t e = 0; e < nnz; ++e) z[e] = where[e] >= 0 ? Z[where[e]] : S(0);
  result.trusted = true;
  return result;
}

}  // namespace

template <class S>
ffi::ErrorOr<IndefiniteInverse<S>> indefinite_selected_inverse(const int32_t* ai, const int32_t* aj, const S* ax,
                                                               int64_t nnz, int64_t n, S* z) {
  BlasReader blas_section;
  IndefiniteInverse<S> result;
  std::fill(z, z + nnz, S(0));  // what an untrusted result leaves behind
  KORVANE_RETURN_IF_ERROR(check_indices(ai, aj, nnz, n, "korvane: "));
  KORVANE_RETURN_IF_ERROR(check_dimensions(n, nnz, "korvane: "));
  // The upper triangle is read. A zero below it is no entry; anything else
  // there (a mirror to check), or a value that is not finite, is left to the
  // exact path, which names the fault.
  for (int64_t e = 0; e < nnz; ++e)
    if (!is_finite(ax[e]) || (ai[e] > aj[e] && ax[e] != S(0))) return result;
  if (n == 0) {
    result.trusted = true;
    return result;
  }
  // Fewer than (n + 1) / 2 entries of one triangle leave a row empty (a
  // singular matrix), which the exact path reports; nothing is sized from n
  // before this.
  if (nnz < (n + 1) / 2) return result;
  Upper upper;
  KORVANE_ASSIGN_OR_RETURN(upper, upper_columns(ai, aj, ax, nnz, n));
  const std::vector<int> perm = paired_order(upper, n);
  for (const int relax : kRelaxations) {
    KORVANE_ASSIGN_OR_RETURN(result, attempt(upper, perm, ai, aj, ax, nnz, n, relax, z));
    if (result.trusted) break;
  }
  return result;
}

template ffi::ErrorOr<IndefiniteInverse<double>> indefinite_selected_inverse<double>(const int32_t*, const int32_t*,
                                                                                     const double*, int64_t, int64_t,
                                                                                     double*);
template ffi::ErrorOr<IndefiniteInverse<Complex>> indefinite_selected_inverse<Complex>(const int32_t*,
                                                                                       const int32_t*,
                                                                                       const Complex*, int64_t,
                                                                                       int64_t, Complex*);

}  // namespace korvane
