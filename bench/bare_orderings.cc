// Reference timing: CHOLMOD alone, no korvane, on the 2-D or 3-D Laplacian
// (shift 1e-3) that the orderings benchmark builds, with the ordering rule
// korvane's analysis follows (bare_rule.h). Prints the seconds of a cold solve
// (analysis, factorization, solve) and of the best of three refactorizations
// with a solve. Usage: bare_orderings M DIM [REPS]
// With REPS, the best of REPS refactorizations, and the analysis' seconds
// third.

#include <cholmod.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bare_laplacian.h"
#include "bare_rule.h"

static double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char** argv) {
  const int m = argc > 1 ? std::atoi(argv[1]) : 200;
  const int dim = argc > 2 ? std::atoi(argv[2]) : 2;
  const int reps = argc > 3 ? std::atoi(argv[3]) : 3;
  cholmod_common c;
  cholmod_start(&c);
  c.print = 0;
  c.final_ll = 1;
  BareLaplacian lap(m, dim, 1e-3);
  cholmod_sparse& A = lap.A;
  const int n = static_cast<int>(A.nrow);
  std::vector<double> b(n, 1.0);
  cholmod_dense B{};
  B.nrow = n; B.ncol = 1; B.nzmax = n; B.d = n; B.x = b.data(); B.xtype = CHOLMOD_REAL; B.dtype = CHOLMOD_DOUBLE;
  cholmod_dense *X = nullptr, *Y = nullptr, *E = nullptr;

  const double t0 = now();
  cholmod_factor* L = bare_analyse_by_rule(&A, &c);
  const double analysis = now() - t0;
  cholmod_factorize(&A, L, &c);
  cholmod_solve2(CHOLMOD_A, L, &B, nullptr, &X, nullptr, &Y, &E, &c);
  const double cold = now() - t0;
  double refactor = 1e30;
  for (int r = 0; r < reps; ++r) {
    const double t = now();
    cholmod_factorize(&A, L, &c);
    cholmod_solve2(CHOLMOD_A, L, &B, nullptr, &X, nullptr, &Y, &E, &c);
    refactor = std::min(refactor, now() - t);
  }
  if (argc > 3)
    std::printf("%.6f %.6f %.6f\n", cold, refactor, analysis);
  else
    std::printf("%.6f %.6f\n", cold, refactor);
  cholmod_free_dense(&X, &c); cholmod_free_dense(&Y, &c); cholmod_free_dense(&E, &c);
  cholmod_free_factor(&L, &c);
  cholmod_finish(&c);
  return 0;
}
