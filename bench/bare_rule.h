// The ordering rule korvane's CHOLMOD analysis follows, for the bare-library
// reference programs (src/cholmod/pattern.cc): AMD; on at most 10^5 stored
// entries, nested dissection too where AMD's fill is poor by CHOLMOD's own
// test (at least 500 flops per entry of L, L at least 5 nnz(A)), and nested
// dissection and plain METIS both below that test where L holds at least
// 20 nnz(A); on larger patterns nested dissection where it repays its time
// (1 us per stored entry) with the factorization time it removes (40% of
// AMD's flops, over two factorizations, at half the DGEMM rate), with
// parts of up to 2000 vertices left to CAMD there. The ordering with the
// fewest flops is kept. (korvane starts that dissection beside AMD where a
// second worker exists; the kept ordering is the same.)
#pragma once
#include <cholmod.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <vector>

// DGEMM's rate (512^3, best of three), rounded down to a power of two.
// dgemm_ is looked up in the BLAS CHOLMOD loaded, so the programs link
// against CHOLMOD alone.
inline double bare_dgemm_rate() {
  static const double rate = [] {
    using Gemm = void (*)(const char*, const char*, const int*, const int*, const int*, const double*,
                          const double*, const int*, const double*, const int*, const double*, double*,
                          const int*, size_t, size_t);
    auto dgemm_ = reinterpret_cast<Gemm>(dlsym(RTLD_DEFAULT, "dgemm_"));
    if (!dgemm_) return 1e10;
    const int m = 512;
    const double one = 1.0, zero = 0.0;
    std::vector<double> a(m * m, 1.0), b(m * m, 0.5), c(m * m, 0.0);
    double best = 1e30;
    for (int r = 0; r < 3; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      dgemm_("N", "N", &m, &m, &m, &one, a.data(), &m, b.data(), &m, &zero, c.data(), &m, 1, 1);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    const double measured = 2.0 * m * m * m / std::max(best, 1e-9);
    return std::exp2(std::floor(std::log2(std::clamp(measured, 1e9, 1e13))));
  }();
  return rate;
}

inline cholmod_factor* bare_analyse_with(cholmod_sparse* A, int ordering, cholmod_common* c, double* fl,
                                         int leaf = 200) {
  c->nmethods = 1;
  c->method[0].ordering = ordering;
  c->method[0].nd_small = leaf;
  cholmod_factor* L = cholmod_analyze(A, c);
  *fl = c->fl;
  return L;
}

inline int bare_dissections_to_try(double entries, double lnz, double fl) {
  if (entries <= 1e5) {
    if (fl >= 500.0 * lnz && lnz >= 5.0 * entries) return 1;
    return lnz >= 20.0 * entries ? 2 : 0;
  }
  if (fl < 100.0 * lnz) return 0;
  return 2.0 * 0.4 * fl / (0.5 * bare_dgemm_rate()) > 1e-6 * entries ? 1 : 0;
}

inline cholmod_factor* bare_analyse_by_rule(cholmod_sparse* A, cholmod_common* c) {
  double fl = 0.0;
  cholmod_factor* L = bare_analyse_with(A, CHOLMOD_AMD, c, &fl);
  const double lnz = c->lnz, entries = static_cast<double>(cholmod_nnz(A, c));
  const int tries = bare_dissections_to_try(entries, lnz, fl);
  const int orderings[2] = {CHOLMOD_NESDIS, CHOLMOD_METIS};
  for (int k = 0; k < tries; ++k) {
    double d_fl = 0.0;
    cholmod_factor* d = bare_analyse_with(A, orderings[k], c, &d_fl, entries > 1e5 ? 2000 : 200);
    if (d && d_fl < fl) {
      cholmod_factor* t = L;
      L = d;
      d = t;
      fl = d_fl;
    }
    cholmod_free_factor(&d, c);
  }
  return L;
}
