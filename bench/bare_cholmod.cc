// Reference timing: one bare cholmod_solve2 on the factor of the 2-D
// Laplacian that the benchmarks solve through the custom call, over all
// NCOLS right-hand-side columns at once (OpenBLAS's own threads as the
// environment sets them). Usage: bare_cholmod M REPS [NCOLS [DIM [SETS]]]
// With SETS, the fastest of REPS loops over SETS new value sets of the
// DIM-dimensional Laplacian (side M) instead: cholmod_factorize and a
// one-column solve each, the analysis (korvane's ordering rule) reused.

#include <cholmod.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bare_laplacian.h"
#include "bare_rule.h"

int main(int argc, char** argv) {
  const int m = argc > 1 ? std::atoi(argv[1]) : 500;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 50;
  const int ncols = argc > 3 ? std::atoi(argv[3]) : 1;
  const int dim = argc > 4 ? std::atoi(argv[4]) : 2;
  const int sets = argc > 5 ? std::atoi(argv[5]) : 0;
  const int n = dim == 3 ? m * m * m : m * m;
  cholmod_common c;
  cholmod_start(&c);
  c.print = 0;
  c.final_ll = 1;
  BareLaplacian lap(m, dim, 0.0);
  cholmod_sparse& A = lap.A;
  cholmod_factor* L = bare_analyse_by_rule(&A, &c);
  cholmod_factorize(&A, L, &c);
  std::vector<double> b(static_cast<size_t>(n) * ncols, 1.0);
  cholmod_dense B{};
  B.nrow = n; B.ncol = ncols; B.nzmax = b.size(); B.d = n; B.x = b.data(); B.xtype = CHOLMOD_REAL; B.dtype = CHOLMOD_DOUBLE;
  cholmod_dense *X = nullptr, *Y = nullptr, *E = nullptr;
  std::vector<double> times;
  if (sets > 0) {
    for (int r = 0; r <= reps; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      for (int k = 0; k < sets; ++k) {
        for (int col = 0; col < n; ++col) lap.x[lap.p[col + 1] - 1] = 2.0 * dim + 0.01 + 1e-3 * r + 1e-5 * k;
        cholmod_factorize(&A, L, &c);
        cholmod_solve2(CHOLMOD_A, L, &B, nullptr, &X, nullptr, &Y, &E, &c);
      }
      if (r > 0) times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("%.9f\n", *std::min_element(times.begin(), times.end()));
    cholmod_free_dense(&X, &c); cholmod_free_dense(&Y, &c); cholmod_free_dense(&E, &c);
    cholmod_free_factor(&L, &c);
    cholmod_finish(&c);
    return 0;
  }
  const int warmup = ncols > 1 ? 1 : 3;
  for (int r = 0; r < reps + warmup; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    cholmod_solve2(CHOLMOD_A, L, &B, nullptr, &X, nullptr, &Y, &E, &c);
    auto t1 = std::chrono::steady_clock::now();
    if (r >= warmup) times.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%.9f\n", times[times.size() / 2]);
  cholmod_free_dense(&X, &c); cholmod_free_dense(&Y, &c); cholmod_free_dense(&E, &c);
  cholmod_free_factor(&L, &c);
  cholmod_finish(&c);
  return 0;
}
