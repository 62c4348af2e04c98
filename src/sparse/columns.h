// Copies between the row-major right-hand sides of a call (n rows of ld
// values) and the column-major panels the solvers work on.
#pragma once
#include <cstdint>

namespace korvane {

// panel(i, c) := B(i, col0 + c) for c < width; panel is n x width, column-major.
template <class T>
void gather_columns(const T* B, int64_t n, int64_t ld, int64_t col0, int64_t width, T* panel) {
  for (int64_t i = 0; i < n; ++i)
    for (int64_t c = 0; c < width; ++c) panel[c * n + i] = B[i * ld + col0 + c];
}

// X(i, col0 + c) := panel(i, c), the inverse of gather_columns.
template <class T>
void scatter_columns(const T* panel, int64_t n, int64_t ld, int64_t col0, int64_t width, T* X) {
  for (int64_t i = 0; i < n; ++i)
    for (int64_t c = 0; c < width; ++c) X[i * ld + col0 + c] = panel[c * n + i];
}

}  // namespace korvane
