// Selected inversion of an LU factorization (the unsymmetric Takahashi
// recurrences of Erisman and Tinney): entries of Z = inv(L U) on the pattern
// of the factors, without forming Z. Shared by the LU engines, which map the
// permuted, scaled factor back to the matrix they factorized.
#pragma once
#include <algorithm>
#include <tuple>
#include <utility>
#include <cstdint>
#include <vector>

namespace korvane {

// Compressed columns of a strictly triangular part (its diagonal apart).
template <class S>
struct StrictCsc {
  std::vector<int> p, i;
  std::vector<S> x;
};

// Z = inv(L U) on T = struct((L + U)'), for L unit lower triangular (its
// strictly lower part `lower`) and U upper triangular (strictly upper part
// `upper`, diagonal `diag`), by the recurrences
//   Z(i,j) = -sum_{k>j} Z(i,k) L(k,j)          (i > j)
//   Z(j,i) = -sum_{k>j} (U(j,k)/u_jj) Z(k,i)    (i > j)
//   Z(j,j) = 1/u_jj - sum_{k>j} (U(j,k)/u_jj) Z(k,j)
// from the last column to the first. Z(i, j) for i > j lives where U(j, i)
// does, Z(j, i) where L(i, j) does. T is closed under the recurrences (a
// product L(k, j) U(j, i) fills position (k, i) of the factors), so column
// j needs only the block Z(NU, NL) of U's row j and L's column j, and the
// work is that of the factorization. A factor that dropped an exact zero
// (UMFPACK does) leaves a hole: the pattern is then closed again (the
// symbolic fill of the factors, plus the positions the caller needs) and the
// recurrences rerun.
template <class S>
class LuInverse {
 public:
  // needed: the (row, column) positions of Z the caller will read.
  LuInverse(int n, const StrictCsc<S>& lower, const StrictCsc<S>& upper, const std::vector<S>& diag,
            const std::vector<std::pair<int, int>>& needed)
      : n_(n), lower_(lower), diag_(diag) {
    sort_columns();
    to_rows(upper);
    if (all_present(needed) && numeric()) return;
    close(needed, /*prune=*/true);
    if (numeric()) return;
    // A closed pattern always serves the recurrences; should the pruned
    // walk ever miss a position, close without it rather than read a hole.
    close(needed, /*prune=*/false);
    numeric();
  }

  // Z(r, c) (0 outside T, which only positions the caller did not name are).
  S at(int r, int c) const {
    if (r == c) return dz_[r];
    const int p = r > c ? find(up_, uj_, c, r) : find(lower_.p, lower_.i, r, c);
    return p < 0 ? S(0) : (r > c ? lz_[p] : uz_[p]);
  }

 private:
  // Position of `key` in the sorted list `line` of ptr/idx, or -1.
  static int find(const std::vector<int>& ptr, const std::vector<int>& idx, int line, int key) {
    const int* first = idx.data() + ptr[line];
    const int* last = idx.data() + ptr[line + 1];
    const int* hit = std::lower_bound(first, last, key);
    return (hit != last && *hit == key) ? static_cast<int>(hit - idx.data()) : -1;
  }

  // Rows ascending within each column of L (KLU keeps them in pivot order).
  void sort_columns() {
    std::vector<std::pair<int, S>> column;
    for (int j = 0; j < n_; ++j) {
      const int p0 = lower_.p[j], p1 = lower_.p[j + 1];
      if (std::is_sorted(lower_.i.begin() + p0, lower_.i.begin() + p1)) continue;
      column.clear();
      for (int p = p0; p < p1; ++p) column.emplace_back(lower_.i[p], lower_.x[p]);
      std::sort(column.begin(), column.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (int p = p0; p < p1; ++p) std::tie(lower_.i[p], lower_.x[p]) = column[p - p0];
    }
  }

  // U's strict upper part by rows (columns ascending within a row).
  void to_rows(const StrictCsc<S>& upper) {
    up_.assign(n_ + 1, 0);
    uj_.resize(upper.i.size());
    ux_.resize(upper.i.size());
    for (int r : upper.i) ++up_[r + 1];
    for (int j = 0; j < n_; ++j) up_[j + 1] += up_[j];
    std::vector<int> next(up_.begin(), up_.end() - 1);
    for (int k = 0; k < n_; ++k)
      for (int p = upper.p[k]; p < upper.p[k + 1]; ++p) {
        const int q = next[upper.i[p]]++;
        uj_[q] = k;
        ux_[q] = upper.x[p];
      }
  }

  bool all_present(const std::vector<std::pair<int, int>>& needed) const {
    for (const auto& [r, c] : needed)
      if (r != c && (r > c ? find(up_, uj_, c, r) : find(lower_.p, lower_.i, r, c)) < 0) return false;
    return true;
  }

  // Adds (with zero values) the positions named and the symbolic fill of the
  // factors: every pair of L's column j and U's row j fills a position. Pulled
  // in order of t, as a symbolic factorization: U's row t gains U's rows j < t
  // with L(t, j) in the pattern (their columns after t), and L's column t
  // gains L's columns j < t with U(j, t) (their rows after t); all of them are
  // final by then. Z(r, c) lives at U(c, r) for r > c and at L(c, r) for r < c.
  // With prune, the walk is Eisenstat and Liu's symmetric pruning: once
  // L(s, j) and U(j, s) are both in the pattern, U's row j past s is inside
  // U's row s and L's column j past s inside L's column s, and every later
  // line that reaches j also reaches s; j's entries up to s come before any
  // later line's own start, so j's line is no longer read at all.
  void close(const std::vector<std::pair<int, int>>& needed, bool prune) {
    std::vector<std::vector<int>> extra_u(n_), extra_l(n_);  // positions named by the caller
    for (const auto& [r, c] : needed) {
      if (r > c)
        extra_u[c].push_back(r);
      else if (r < c)
        extra_l[r].push_back(c);
    }
    std::vector<int> new_up(n_ + 1, 0), new_uj, new_lp(n_ + 1, 0), new_li;
    std::vector<S> new_ux, new_lx;
    std::vector<std::vector<int>> l_row(n_), u_col(n_);  // j < t with L(t, j), with U(j, t)
    std::vector<int> mark(n_, -1), list;
    std::vector<int> u_len(n_, 0), l_len(n_, 0);  // how much of each finished line a later one reads
    // One line (U's row t or L's column t), appended to out_i/out_x (ptr: the
    // lines already there): its own entries with their values, then every
    // index after t that the earlier lines `from` bring, sorted.
    auto line = [&](int t, const int* idx, const S* val, int count, const std::vector<int>& extra,
                    const std::vector<int>& from, const std::vector<int>& ptr, const std::vector<int>& len,
                    std::vector<int>& out_i, std::vector<S>& out_x, int tag) {
      list.clear();
      for (int q = 0; q < count; ++q) {
        mark[idx[q]] = tag;
        list.push_back(idx[q]);
      }
      auto add = [&](int k) {
        if (k > t && mark[k] != tag) {
          mark[k] = tag;
          list.push_back(k);
        }
      };
      for (int k : extra) add(k);
      for (int j : from)
        for (int q = ptr[j]; q < ptr[j] + len[j]; ++q) add(out_i[q]);
      std::sort(list.begin() + count, list.end());
      // Merge the original entries (sorted) with the new ones (zero values).
      const size_t base = out_i.size();
      out_i.resize(base + list.size());
      out_x.resize(base + list.size());
      int a = 0, b = count;
      const int total = static_cast<int>(list.size());
      for (size_t o = base; o < out_i.size(); ++o) {
        if (b >= total || (a < count && idx[a] < list[b])) {
          out_i[o] = idx[a];
          out_x[o] = val[a++];
        } else {
          out_i[o] = list[b++];
          out_x[o] = S(0);
        }
      }
    };
    for (int t = 0; t < n_; ++t) {
      line(t, uj_.data() + up_[t], ux_.data() + up_[t], up_[t + 1] - up_[t], extra_u[t], l_row[t], new_up, u_len,
           new_uj, new_ux, 2 * t);
      new_up[t + 1] = static_cast<int>(new_uj.size());
      u_len[t] = new_up[t + 1] - new_up[t];
      line(t, lower_.i.data() + lower_.p[t], lower_.x.data() + lower_.p[t], lower_.p[t + 1] - lower_.p[t],
           extra_l[t], u_col[t], new_lp, l_len, new_li, new_lx, 2 * t + 1);
      new_lp[t + 1] = static_cast<int>(new_li.size());
      l_len[t] = new_lp[t + 1] - new_lp[t];
      if (prune)
        for (int j : l_row[t]) {  // L(t, j) is in the pattern; with U(j, t) too, t prunes j
          if (u_len[j] == 0) continue;
          const int* ub = new_uj.data() + new_up[j];
          const int* ue = new_uj.data() + new_up[j + 1];
          const int* u = std::lower_bound(ub, ue, t);
          if (u != ue && *u == t) u_len[j] = l_len[j] = 0;
        }
      for (int q = new_lp[t]; q < new_lp[t + 1]; ++q) l_row[new_li[q]].push_back(t);
      for (int q = new_up[t]; q < new_up[t + 1]; ++q) u_col[new_uj[q]].push_back(t);
    }
    up_ = std::move(new_up);
    uj_ = std::move(new_uj);
    ux_ = std::move(new_ux);
    lower_.p = std::move(new_lp);
    lower_.i = std::move(new_li);
    lower_.x = std::move(new_lx);
  }

  // False when a position the recurrences read is not in T.
  bool numeric() {
    lz_.assign(uj_.size(), S(0));
    uz_.assign(lower_.i.size(), S(0));
    dz_.assign(n_, S(0));
    std::vector<int> map(n_, -1);
    std::vector<S> u, zc, zr;
    for (int j = n_ - 1; j >= 0; --j) {
      const int u0 = up_[j], mu = up_[j + 1] - up_[j];          // NU = uj_[u0 .. u0 + mu)
      const int l0 = lower_.p[j], ml = lower_.p[j + 1] - l0;  // NL = lower_.i[l0 .. l0 + ml)
      const S inv_d = S(1) / diag_[j];
      if (mu == 0 || ml == 0) {
        // One of the two sums is empty: Z(NU, j) or Z(j, NL) is zero.
        dz_[j] = inv_d;
        continue;
      }
      const int* NU = uj_.data() + u0;
      const int* NL = lower_.i.data() + l0;
      const S* l = lower_.x.data() + l0;
      u.resize(mu);
      for (int a = 0; a < mu; ++a) u[a] = ux_[u0 + a] * inv_d;
      // Each entry v = Z(NU[a], NL[b]) of the block is met once, where T
      // keeps it, and used at once in both sums (no dense copy of the block):
      //   s[a] += v l[b],   zr[b] -= u[a] v.
      // Every one of its mu * ml entries must be found in T.
      zc.assign(mu, S(0));  // s
      zr.assign(ml, S(0));
      int64_t found = 0;
      for (int a = 0; a < mu; ++a) map[NU[a]] = a;
      for (int b = 0; b < ml; ++b) {
        const int i = NL[b];
        const S lb = l[b];
        S zb(0);
        // Z(k, i) for k > i is stored along U's row i (ascending: stop
        // after NU's last column).
        for (int p = up_[i]; p < up_[i + 1] && uj_[p] <= NU[mu - 1]; ++p) {
          const int a = map[uj_[p]];
          if (a >= 0) {
            const S v = lz_[p];
            zc[a] += v * lb;
            zb -= u[a] * v;
            ++found;
          }
        }
        if (map[i] >= 0) {
          const int a = map[i];
          const S v = dz_[i];
          zc[a] += v * lb;
          zb -= u[a] * v;
          ++found;
        }
        zr[b] += zb;
      }
      for (int a = 0; a < mu; ++a) map[NU[a]] = -1;
      for (int b = 0; b < ml; ++b) map[NL[b]] = b;
      for (int a = 0; a < mu; ++a) {
        const int k = NU[a];
        const S ua = u[a];
        S sa(0);
        // Z(k, i) for k < i is stored along L's column k (ascending).
        for (int p = lower_.p[k]; p < lower_.p[k + 1] && lower_.i[p] <= NL[ml - 1]; ++p) {
          const int b = map[lower_.i[p]];
          if (b >= 0) {
            const S v = uz_[p];
            sa += v * l[b];
            zr[b] -= ua * v;
            ++found;
          }
        }
        zc[a] += sa;
      }
      for (int b = 0; b < ml; ++b) map[NL[b]] = -1;
      if (found != static_cast<int64_t>(mu) * ml) return false;
      S d = inv_d;
      for (int a = 0; a < mu; ++a) {
        lz_[u0 + a] = -zc[a];  // Z(NU[a], j)
        d += u[a] * zc[a];
      }
      for (int b = 0; b < ml; ++b) uz_[l0 + b] = zr[b];  // Z(j, NL[b])
      dz_[j] = d;
    }
    return true;
  }

  int n_;
  StrictCsc<S> lower_;
  std::vector<S> diag_;
  std::vector<int> up_, uj_;  // U's strict upper part by rows
  std::vector<S> ux_;
  std::vector<S> lz_, uz_, dz_;  // Z(i, j), i > j, along U's rows; Z(j, i) along L's columns; diagonal
};

}  // namespace korvane
