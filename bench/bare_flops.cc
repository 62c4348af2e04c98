// The flop count and nnz(L) CHOLMOD's analysis gives the DIM-dimensional
// Laplacian of side M under korvane's ordering rule (bench/bare_rule.h), for
// the GFLOP/s of the factorization benchmarks. Usage: bare_flops M DIM
#include <cholmod.h>

#include <cstdio>
#include <cstdlib>

#include "bare_laplacian.h"
#include "bare_rule.h"

int main(int argc, char** argv) {
  const int m = argc > 1 ? std::atoi(argv[1]) : 40;
  const int dim = argc > 2 ? std::atoi(argv[2]) : 3;
  cholmod_common c;
  cholmod_start(&c);
  c.print = 0;
  BareLaplacian lap(m, dim, 0.0);
  cholmod_factor* L = bare_analyse_by_rule(&lap.A, &c);
  // c.fl and c.lnz hold the last ordering tried: recount the kept one's.
  double fl = 0.0;
  bare_analyse_with(&lap.A, L->ordering, &c, &fl);
  std::printf("%.6g %.6g %d\n", fl, c.lnz, L->ordering);
  cholmod_free_factor(&L, &c);
  cholmod_finish(&c);
  return 0;
}
