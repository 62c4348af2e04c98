// Where a call's right-hand sides sit, and copies between them and the
// column-major panels the solvers work on.
#pragma once
#include <algorithm>
#include <cstdint>

namespace korvane {

// Column c of the n x nrhs system is column c % ld of the row-major (n, ld)
// block number c / ld. A row-major (n, k) array is one block (ld = k);
// vectors stacked one after another ((batch, n), as vmap hands a batch of
// right-hand sides over) are blocks of one column (ld = 1), already
// column-major.
struct Columns {
  int64_t n, ld;
  // Offset of entry (0, c); entry (i, c) is ld further per row.
  int64_t at(int64_t c) const { return (c / ld) * n * ld + c % ld; }
  // Every column lies in one piece: any run of them is a column-major panel.
  bool stacked() const { return ld == 1; }
  // Calls f(c, width) for each run of columns [c0, c0 + width) within one block.
  template <class F>
  void runs(int64_t c0, int64_t width, F&& f) const {
    for (int64_t c = c0, end = c0 + width; c < end;) {
      const int64_t w = std::min(ld - c % ld, end - c);
      f(c, w);
      c += w;
    }
  }
};

// panel(i, c) := B(i, col0 + c) for c < width; panel is n x width, column-major.
template <class T>
void gather_columns(const T* B, Columns cols, int64_t col0, int64_t width, T* panel) {
  const int64_t n = cols.n, ld = cols.ld;
  cols.runs(col0, width, [&](int64_t c, int64_t w) {
    const T* src = B + cols.at(c);
    T* dst = panel + (c - col0) * n;
    for (int64_t i = 0; i < n; ++i)
      for (int64_t q = 0; q < w; ++q) dst[q * n + i] = src[i * ld + q];
  });
}

// X(i, col0 + c) := panel(i, c), the inverse of gather_columns.
template <class T>
void scatter_columns(const T* panel, Columns cols, int64_t col0, int64_t width, T* X) {
  const int64_t n = cols.n, ld = cols.ld;
  cols.runs(col0, width, [&](int64_t c, int64_t w) {
    const T* src = panel + (c - col0) * n;
    T* dst = X + cols.at(c);
    for (int64_t i = 0; i < n; ++i)
      for (int64_t q = 0; q < w; ++q) dst[i * ld + q] = src[q * n + i];
  });
}

}  // namespace korvane
