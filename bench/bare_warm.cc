// Reference timing for warm solves: CHOLMOD alone, one thread, on the
// (2 dim + 1)-point Laplacian of an m^dim grid plus 1e-3 I (bench/meshes.py).
// In korvane's order (bare_rule.h) and in nested dissection's, it prints the
// cold time (analysis + factorization, simplicial LDL') and the median of
// one-column cholmod_solve2 calls on that factor, in seconds, as JSON.
// "compare" is the floor of a cache hit's lookup: the byte comparisons of the
// triangle's row and column indices and values with stored copies, each
// timed right after a solve (as a warm call finds the caches), beside the
// median solve of that loop.
// Usage: bare_warm M DIM [REPS]

#include <cholmod.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bare_laplacian.h"
#include "bare_rule.h"

using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

static double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int m = std::atoi(argv[1]), dim = std::atoi(argv[2]);
  const int reps = argc > 3 ? std::atoi(argv[3]) : 30;
  const int n = dim == 3 ? m * m * m : m * m;
  cholmod_common c;
  cholmod_start(&c);
  c.print = 0;
  BareLaplacian lap(m, dim, 1e-3);
  cholmod_sparse& A = lap.A;
  cholmod_dense* b = cholmod_ones(n, 1, CHOLMOD_REAL, &c);
  const char* names[2] = {"rule", "nested_dissection"};
  std::printf("{");
  for (int k = 0; k < 2; ++k) {
    c.supernodal = CHOLMOD_SIMPLICIAL;
    const auto t0 = Clock::now();
    double fl = 0.0;
    cholmod_factor* L = k == 0 ? bare_analyse_by_rule(&A, &c) : bare_analyse_with(&A, CHOLMOD_NESDIS, &c, &fl);
    cholmod_factorize(&A, L, &c);
    const double cold = seconds_since(t0);
    cholmod_dense *X = nullptr, *Y = nullptr, *E = nullptr;
    cholmod_solve2(CHOLMOD_A, L, b, nullptr, &X, nullptr, &Y, &E, &c);
    std::vector<double> t(reps);
    for (int r = 0; r < reps; ++r) {
      const auto s0 = Clock::now();
      cholmod_solve2(CHOLMOD_A, L, b, nullptr, &X, nullptr, &Y, &E, &c);
      t[r] = seconds_since(s0);
    }
    std::printf("%s\"%s\": [%.6g, %.6g]", k ? ", " : "", names[k], cold, median(t));
    if (k == 0) {
      // The triangle as a caller passes it (COO, 32-bit indices) and the
      // cache's copies of it, in their own allocations.
      std::vector<int> ai(lap.i), aj(lap.i.size());
      for (int col = 0; col < n; ++col) std::fill(aj.begin() + lap.p[col], aj.begin() + lap.p[col + 1], col);
      std::vector<int> ai_key(ai), aj_key(aj);
      std::vector<double> ax(lap.x), ax_key(lap.x);
      const size_t nnz = ai.size();
      std::vector<double> tc(reps), ts(reps);
      int same = 0;
      for (int r = 0; r < reps; ++r) {
        auto s0 = Clock::now();
        cholmod_solve2(CHOLMOD_A, L, b, nullptr, &X, nullptr, &Y, &E, &c);
        ts[r] = seconds_since(s0);
        s0 = Clock::now();
        same += std::memcmp(ai_key.data(), ai.data(), 4 * nnz) == 0 &&
                std::memcmp(aj_key.data(), aj.data(), 4 * nnz) == 0 &&
                std::memcmp(ax_key.data(), ax.data(), 8 * nnz) == 0;
        tc[r] = seconds_since(s0);
      }
      if (same != reps) return 3;
      std::printf(", \"compare\": [%.6g, %.6g]", median(tc), median(ts));
    }
    cholmod_free_dense(&X, &c);
    cholmod_free_dense(&Y, &c);
    cholmod_free_dense(&E, &c);
    cholmod_free_factor(&L, &c);
  }
  std::printf("}\n");
  cholmod_free_dense(&b, &c);
  cholmod_finish(&c);
  return 0;
}
