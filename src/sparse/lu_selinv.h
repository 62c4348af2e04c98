// Selected inversion of an LU factorization (the unsymmetric Takahashi
// recurrences of Erisman and Tinney): entries of Z = inv(L U) on the pattern
// of the factors, without forming Z. Shared by the LU engines, which map the
// permuted, scaled factor back to the matrix they factorized.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

namespace korvane {

// Compressed columns of a strictly triangular part (its diagonal apart).
template <class S>
struct StrictCsc {
  std::vector<int> p, i;
  std::vector<S> x;
};

// Z = inv(L U) for L unit lower triangular (strictly lower part `lower`) and
// U upper triangular (strictly upper part `upper`, diagonal `diag`), on S:
// the pattern of L + U made symmetric and closed under elimination (its
// filled graph), where the recurrences
//   Z(i,j) = -sum_{k>j} Z(i,k) L(k,j)          (i > j)
//   Z(j,i) = -sum_{k>j} (U(j,k)/u_jj) Z(k,i)    (i > j)
//   Z(j,j) = 1/u_jj - sum_{k>j} (U(j,k)/u_jj) Z(k,j)
// only read entries of S: the higher neighbours of a vertex of a filled
// graph form a clique. Columns run from last to first; each gathers the
// block Z(N, N) of its higher neighbours N once and applies two products.
template <class S>
class LuSelectedInverse {
 public:
  LuSelectedInverse(int n, const StrictCsc<S>& lower, const StrictCsc<S>& upper, const std::vector<S>& diag)
      : n_(n) {
    symbolic(lower, upper);
    numeric(lower, upper, diag);
  }

  // Z(r, c); 0 outside S, where Z vanishes (off the diagonal blocks of a
  // block triangular form).
  S at(int r, int c) const {
    if (r == c) return dz_[r];
    const int col = std::min(r, c), row = std::max(r, c);
    const int* first = rows_.data() + colp_[col];
    const int* last = rows_.data() + colp_[col + 1];
    const int* hit = std::lower_bound(first, last, row);
    if (hit == last || *hit != row) return S(0);
    const size_t p = hit - rows_.data();
    return r > c ? lz_[p] : uz_[p];
  }

 private:
  // The filled graph of struct(L + L' + U + U'), lower part by columns:
  // each column's structure is its own entries and those of its children in
  // the elimination tree, above itself.
  void symbolic(const StrictCsc<S>& lower, const StrictCsc<S>& upper) {
    std::vector<std::vector<int>> own(n_);
    for (int j = 0; j < n_; ++j)
      for (int p = lower.p[j]; p < lower.p[j + 1]; ++p) own[j].push_back(lower.i[p]);  // L(k,j), k > j
    for (int k = 0; k < n_; ++k)
      for (int p = upper.p[k]; p < upper.p[k + 1]; ++p) own[upper.i[p]].push_back(k);  // U(j,k) -> (k, j)
    std::vector<std::vector<int>> children(n_);
    std::vector<int> mark(n_, -1);
    colp_.assign(n_ + 1, 0);
    std::vector<int> cols;
    for (int j = 0; j < n_; ++j) {
      cols.clear();
      auto add = [&](int r) {
        if (r > j && mark[r] != j) {
          mark[r] = j;
          cols.push_back(r);
        }
      };
      for (int r : own[j]) add(r);
      for (int c : children[j])
        for (int p = colp_[c]; p < colp_[c + 1]; ++p) add(rows_[p]);
      std::sort(cols.begin(), cols.end());
      rows_.insert(rows_.end(), cols.begin(), cols.end());
      colp_[j + 1] = static_cast<int>(rows_.size());
      if (!cols.empty()) children[cols.front()].push_back(j);
      std::vector<int>().swap(own[j]);
    }
  }

  void numeric(const StrictCsc<S>& lower, const StrictCsc<S>& upper, const std::vector<S>& diag) {
    // Rows of U's strict upper part, for Z(j, .).
    std::vector<int> up(n_ + 1, 0), uj(upper.i.size());
    std::vector<S> ux(upper.i.size());
    for (int r : upper.i) ++up[r + 1];
    for (int j = 0; j < n_; ++j) up[j + 1] += up[j];
    std::vector<int> next(up.begin(), up.end() - 1);
    for (int k = 0; k < n_; ++k)
      for (int p = upper.p[k]; p < upper.p[k + 1]; ++p) {
        const int q = next[upper.i[p]]++;
        uj[q] = k;
        ux[q] = upper.x[p];
      }
    lz_.assign(rows_.size(), S(0));
    uz_.assign(rows_.size(), S(0));
    dz_.assign(n_, S(0));
    std::vector<int> where(n_, -1);  // row -> place in the current N
    std::vector<S> block, l, u, zc, zr;
    for (int j = n_ - 1; j >= 0; --j) {
      const int* N = rows_.data() + colp_[j];
      const int m = colp_[j + 1] - colp_[j];
      const S inv_d = S(1) / diag[j];
      if (m == 0) {
        dz_[j] = inv_d;
        continue;
      }
      for (int a = 0; a < m; ++a) where[N[a]] = a;
      // block(a, b) = Z(N[a], N[b]), from the columns already done.
      block.assign(static_cast<size_t>(m) * m, S(0));
      for (int b = 0; b < m; ++b) {
        const int c = N[b];
        block[b * m + b] = dz_[c];
        for (int p = colp_[c]; p < colp_[c + 1]; ++p) {
          const int a = where[rows_[p]];
          if (a < 0) continue;
          block[a * m + b] = lz_[p];  // Z(row, c)
          block[b * m + a] = uz_[p];  // Z(c, row)
        }
      }
      l.assign(m, S(0));
      u.assign(m, S(0));
      for (int p = lower.p[j]; p < lower.p[j + 1]; ++p) l[where[lower.i[p]]] = lower.x[p];
      for (int p = up[j]; p < up[j + 1]; ++p) u[where[uj[p]]] = ux[p] * inv_d;
      zc.assign(m, S(0));
      zr.assign(m, S(0));
      for (int a = 0; a < m; ++a) {
        const S* row = block.data() + static_cast<size_t>(a) * m;
        S s(0);
        for (int b = 0; b < m; ++b) s += row[b] * l[b];
        zc[a] = -s;
        const S ua = u[a];
        if (ua != S(0))
          for (int b = 0; b < m; ++b) zr[b] -= ua * row[b];
      }
      S d = inv_d;
      for (int a = 0; a < m; ++a) {
        lz_[colp_[j] + a] = zc[a];
        uz_[colp_[j] + a] = zr[a];
        d -= u[a] * zc[a];
      }
      dz_[j] = d;
      for (int a = 0; a < m; ++a) where[N[a]] = -1;
    }
  }

  int n_;
  std::vector<int> colp_, rows_;
  std::vector<S> lz_, uz_, dz_;  // Z below the diagonal, its mirror above, its diagonal
};

}  // namespace korvane
