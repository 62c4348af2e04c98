// Finiteness and the log base that turn factor entries into log-determinants.
#pragma once
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

namespace korvane {

// Also false for NaN, whatever the compiler's floating-point flags.
inline bool is_finite(double v) { return std::fabs(v) <= std::numeric_limits<double>::max(); }
inline bool is_finite(const std::complex<double>& v) { return is_finite(v.real()) && is_finite(v.imag()); }

// Every value finite. The libraries turn a NaN into a "singular" status, a
// NaN solution or a failed Cholesky, none of which says what went wrong.
template <class T>
bool all_finite(const T* v, int64_t count) {
  // One branch-free pass: the sum of v - v is NaN exactly when some v is not finite.
  double acc = 0.0;
  const double* w = reinterpret_cast<const double*>(v);
  const int64_t words = count * static_cast<int64_t>(sizeof(T) / sizeof(double));
  for (int64_t k = 0; k < words; ++k) acc += w[k] - w[k];
  return acc == 0.0;
}

// The message (after the engine's prefix) for such values, the same everywhere.
constexpr const char* kNonFiniteValues = "matrix values contain NaN or Inf";

constexpr double kLn10 = 2.302585092994045684;

}  // namespace korvane
