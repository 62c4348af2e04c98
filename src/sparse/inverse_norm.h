// An estimate of ||inv(A)||_1 from a factorization, by solves only: Hager's
// method as LAPACK's xLACN2 runs it (Higham's refinement for complex values
// and the alternating vector that guards against its rare underestimates).
// With ||A||_1, which the caller has, it gives LAPACK's reciprocal condition
// number rcond = 1 / (||A||_1 ||inv(A)||_1).
#pragma once
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "base/errors.h"
#include "sparse/value_type.h"

namespace korvane {

inline double sign_of(double v) { return v >= 0 ? 1.0 : -1.0; }
inline std::complex<double> sign_of(const std::complex<double>& v) {
  const double m = std::abs(v);
  return m > 0 ? v / m : std::complex<double>(1.0);
}

// E::solve with op 0 solves A x = b, with E::kAdjointOp A^H x = b.
template <class E>
ffi::ErrorOr<double> inverse_norm1(typename E::Pattern& p, typename E::Numeric& num, int64_t n) {
  using S = typename E::Wide;
  if (n == 0) return 0.0;
  std::vector<S> x(n, S(1.0 / n)), y(n), z(n);
  auto norm1 = [&](const std::vector<S>& v) {
    double s = 0;
    for (const S& e : v) s += magnitude_of(e);
    return s;
  };
  double estimate = 0;
  int64_t last = -1;
  for (int iteration = 0; iteration < 5; ++iteration) {
    KORVANE_RETURN_IF_ERROR(E::solve(p, num, 0, x.data(), n, 1, y.data(), 1));
    const double next = norm1(y);
    if (iteration > 0 && next <= estimate) break;
    estimate = next;
    for (int64_t i = 0; i < n; ++i) y[i] = sign_of(y[i]);
    KORVANE_RETURN_IF_ERROR(E::solve(p, num, E::kAdjointOp, y.data(), n, 1, z.data(), 1));
    int64_t j = 0;
    for (int64_t i = 1; i < n; ++i)
      if (magnitude_of(z[i]) > magnitude_of(z[j])) j = i;
    if (j == last) break;  // the same column again: converged
    last = j;
    std::fill(x.begin(), x.end(), S(0));
    x[j] = S(1);
  }
  // The alternating vector x_i = (-1)^i (1 + i / (n - 1)).
  for (int64_t i = 0; i < n; ++i)
    x[i] = S((i % 2 ? -1.0 : 1.0) * (1.0 + (n > 1 ? static_cast<double>(i) / (n - 1) : 0.0)));
  KORVANE_RETURN_IF_ERROR(E::solve(p, num, 0, x.data(), n, 1, y.data(), 1));
  estimate = std::max(estimate, 2.0 * norm1(y) / (3.0 * n));
  // One more step of the iteration from that solution. A near null vector
  // orthogonal to the ones and unseen by their solution's signs (a row and
  // column copied, then perturbed) hides the largest column from the
  // iteration, and the alternating vector alone bounds it only by 2/(3n):
  // 82.5x low at n = 55. Its solution's signs point at that column.
  for (int64_t i = 0; i < n; ++i) y[i] = sign_of(y[i]);
  KORVANE_RETURN_IF_ERROR(E::solve(p, num, E::kAdjointOp, y.data(), n, 1, z.data(), 1));
  int64_t j = 0;
  for (int64_t i = 1; i < n; ++i)
    if (magnitude_of(z[i]) > magnitude_of(z[j])) j = i;
  std::fill(x.begin(), x.end(), S(0));
  x[j] = S(1);
  KORVANE_RETURN_IF_ERROR(E::solve(p, num, 0, x.data(), n, 1, y.data(), 1));
  return std::max(estimate, norm1(y));
}

}  // namespace korvane
