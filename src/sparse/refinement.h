// Iterative refinement, as UMFPACK does by default: after a solve of
// op(A) x = b (op 0: A, 1: A^T, 2: A^H) with a CSC matrix, a step
// x += solve(b - op(A) x) while the componentwise backward error
// max_i |b - op(A) x|_i / (|op(A)| |x| + |b|)_i exceeds a few units of
// rounding and the step lowers it; a step that does not is undone.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "sparse/columns.h"
#include "sparse/coo.h"
#include "sparse/value_type.h"

namespace korvane {

constexpr int kRefinementSteps = 2;

// r = b - op(A) x and the backward error of one column (b strided by ld).
template <class S>
double residual(const CscPattern& p, const S* values, int64_t n, int trans, const S* b, int64_t ld, const S* x,
                S* r, std::vector<double>& scale) {
  scale.assign(n, 0.0);
  for (int64_t i = 0; i < n; ++i) {
    r[i] = b[i * ld];
    scale[i] = std::abs(b[i * ld]);
  }
  for (int64_t j = 0; j < n; ++j) {
    for (int32_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) {
      const int64_t i = p.row_idx[k];
      const S a = trans == 2 ? conj_of(values[k]) : values[k];
      const int64_t row = trans ? j : i, col = trans ? i : j;
      r[row] -= a * x[col];
      scale[row] += std::abs(a) * std::abs(x[col]);
    }
  }
  double omega = 0.0;
  for (int64_t i = 0; i < n; ++i)
    if (scale[i] > 0) omega = std::max(omega, std::abs(r[i]) / scale[i]);
  return omega;
}

// x: column-major n x width, the solutions for columns col0.. of b (laid
// out as cols says); solve(block) solves a column-major n x width block in
// place and returns false on failure.
template <class S, class Solve>
bool refine(const CscPattern& p, const S* values, int trans, const S* b, Columns cols, int64_t col0, int64_t width,
            S* x, Solve&& solve) {
  const int64_t n = cols.n;
  constexpr double kEnough = 4 * std::numeric_limits<double>::epsilon();
  std::vector<S> r(n * width), saved(n * width);
  std::vector<double> omega(width), scale;
  auto measure = [&] {
    double worst = 0.0;
    for (int64_t c = 0; c < width; ++c) {
      omega[c] = residual(p, values, n, trans, b + cols.at(col0 + c), cols.ld, x + c * n, r.data() + c * n, scale);
      worst = std::max(worst, omega[c]);
    }
    return worst;
  };
  double worst = measure();
  for (int step = 0; step < kRefinementSteps && worst > kEnough; ++step) {
    const std::vector<double> before = omega;
    saved.assign(x, x + n * width);
    if (!solve(r.data())) return false;
    for (int64_t q = 0; q < n * width; ++q) x[q] += r[q];
    const double now = measure();
    bool better = true;
    for (int64_t c = 0; c < width; ++c) better = better && omega[c] <= before[c];
    if (!better || now >= worst) {  // no gain: keep the solution before the step
      std::copy(saved.begin(), saved.end(), x);
      break;
    }
    worst = now;
  }
  return true;
}

}  // namespace korvane
