// The layout of CHOLMOD's supernodal LL' factor, read by korvane's own
// blocked kernels on it (selected inversion, solves).
#pragma once
#include <cholmod.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvane {

// Supernode s holds columns super[s] to super[s+1]-1 as a dense column-major
// block at x + px[s] whose rows are Ls[pi[s]] onwards (its own columns first,
// then the rows below, ascending).
struct Supernodes {
  int64_t count;
  const int* super;
  const int* pi;
  const int* px;
  const int* Ls;
  std::vector<int> of_column;  // the supernode holding each column (when asked for)

  explicit Supernodes(const cholmod_factor* L, bool map_columns = true)
      : count(static_cast<int64_t>(L->nsuper)),
        super(static_cast<const int*>(L->super)),
        pi(static_cast<const int*>(L->pi)),
        px(static_cast<const int*>(L->px)),
        Ls(static_cast<const int*>(L->s)) {
    if (!map_columns) return;
    of_column.resize(L->n);
    for (int64_t s = 0; s < count; ++s)
      for (int c = super[s]; c < super[s + 1]; ++c) of_column[c] = static_cast<int>(s);
  }
  int columns(int64_t s) const { return super[s + 1] - super[s]; }
  int rows(int64_t s) const { return pi[s + 1] - pi[s]; }
  // The largest count of rows below a supernode's columns, and of columns.
  std::pair<int, int> largest_block() const {
    int below = 0, cols = 0;
    for (int64_t s = 0; s < count; ++s) {
      below = std::max(below, rows(s) - columns(s));
      cols = std::max(cols, columns(s));
    }
    return {below, cols};
  }
  // Offset of row `row` in supernode s's row list, searched from `from`;
  // -1 if absent.
  int row_offset(int64_t s, int row, int from = 0) const {
    if (row < super[s + 1]) return row - super[s];
    const int* first = Ls + pi[s] + std::max(from, columns(s));
    const int* last = Ls + pi[s + 1];
    const int* hit = std::lower_bound(first, last, row);
    return (hit != last && *hit == row) ? static_cast<int>(hit - (Ls + pi[s])) : -1;
  }
  // For rows R (ascending) below a supernode, whose columns lie in later
  // supernodes: fn(v, column) for each R[v], with column the offset of
  // column R[v] in x and rel[q] the offset of row R[q] in it (q >= v). A run
  // of R in one supernode t shares the rows' offsets in t. False if a row is
  // missing (the pattern is not closed).
  template <class Fn>
  bool for_each_below(const int* R, int nr, std::vector<int>& rel, Fn&& fn) const {
    for (int v = 0; v < nr;) {
      const int t = of_column[R[v]];
      const int t_end = super[t + 1], t_rows = rows(t);
      int from = 0;
      for (int q = v; q < nr; ++q) {
        rel[q] = row_offset(t, R[q], from);
        if (rel[q] < 0) return false;
        from = rel[q];
      }
      for (; v < nr && R[v] < t_end; ++v) fn(v, static_cast<size_t>(px[t]) + static_cast<size_t>(R[v] - super[t]) * t_rows);
    }
    return true;
  }
  // Position of L(row, column) in x (row >= column; -1 outside the pattern).
  int64_t position(int row, int column) const {
    const int s = of_column[column];
    const int r = row_offset(s, row);
    return r < 0 ? -1 : px[s] + static_cast<int64_t>(column - super[s]) * rows(s) + r;
  }
};

}  // namespace korvane
