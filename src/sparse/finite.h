// Finiteness and the log base that turn factor entries into log-determinants.
#pragma once
#include <cmath>
#include <limits>

namespace korvane {

// Also false for NaN, whatever the compiler's floating-point flags.
inline bool is_finite(double v) { return std::fabs(v) <= std::numeric_limits<double>::max(); }

constexpr double kLn10 = 2.302585092994045684;

}  // namespace korvane
