// Reference timing: CHOLMOD alone, no korvane, on the 2-D or 3-D Laplacian
// (shift 1e-3) that the orderings benchmark builds, with the ordering rule
// korvane's analysis follows (AMD; where its fill is poor, nested dissection
// too, the one with fewer flops kept). Prints the seconds of a cold solve
// (analysis, factorization, solve) and of the best of three refactorizations
// with a solve. Usage: bare_orderings M DIM

#include <cholmod.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

static double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static cholmod_factor* analyse(cholmod_sparse* A, int ordering, cholmod_common* c, double* fl) {
  c->nmethods = 1;
  c->method[0].ordering = ordering;
  cholmod_factor* L = cholmod_analyze(A, c);
  *fl = c->fl;
  return L;
}

int main(int argc, char** argv) {
  const int m = argc > 1 ? std::atoi(argv[1]) : 200;
  const int dim = argc > 2 ? std::atoi(argv[2]) : 2;
  const int n = dim == 2 ? m * m : m * m * m;
  std::vector<int> p(n + 1, 0), i;
  std::vector<double> x;
  const int strides[3] = {1, m, m * m};
  for (int col = 0; col < n; ++col) {  // upper triangle, column by column
    const int coords[3] = {col % m, (col / m) % m, col / (m * m)};
    for (int d = dim - 1; d >= 0; --d)
      if (coords[d] > 0) { i.push_back(col - strides[d]); x.push_back(-1.0); }
    i.push_back(col); x.push_back(2.0 * dim + 1e-3);
    p[col + 1] = static_cast<int>(i.size());
  }
  cholmod_common c;
  cholmod_start(&c);
  c.print = 0;
  c.final_ll = 1;
  cholmod_sparse A{};
  A.nrow = A.ncol = n; A.nzmax = i.size(); A.p = p.data(); A.i = i.data(); A.x = x.data();
  A.stype = 1; A.itype = CHOLMOD_INT; A.xtype = CHOLMOD_REAL; A.dtype = CHOLMOD_DOUBLE; A.sorted = 1; A.packed = 1;
  std::vector<double> b(n, 1.0);
  cholmod_dense B{};
  B.nrow = n; B.ncol = 1; B.nzmax = n; B.d = n; B.x = b.data(); B.xtype = CHOLMOD_REAL; B.dtype = CHOLMOD_DOUBLE;
  cholmod_dense *X = nullptr, *Y = nullptr, *E = nullptr;

  const double t0 = now();
  double fl = 0.0;
  cholmod_factor* L = analyse(&A, CHOLMOD_AMD, &c, &fl);
  if (fl >= 500.0 * c.lnz && c.lnz >= 5.0 * static_cast<double>(i.size())) {
    double nd_fl = 0.0;
    cholmod_factor* nd = analyse(&A, CHOLMOD_NESDIS, &c, &nd_fl);
    if (nd && nd_fl < fl) std::swap(L, nd);
    cholmod_free_factor(&nd, &c);
  }
  cholmod_factorize(&A, L, &c);
  cholmod_solve2(CHOLMOD_A, L, &B, nullptr, &X, nullptr, &Y, &E, &c);
  const double cold = now() - t0;
  double refactor = 1e30;
  for (int r = 0; r < 3; ++r) {
    const double t = now();
    cholmod_factorize(&A, L, &c);
    cholmod_solve2(CHOLMOD_A, L, &B, nullptr, &X, nullptr, &Y, &E, &c);
    refactor = std::min(refactor, now() - t);
  }
  std::printf("%.6f %.6f\n", cold, refactor);
  cholmod_free_dense(&X, &c); cholmod_free_dense(&Y, &c); cholmod_free_dense(&E, &c);
  cholmod_free_factor(&L, &c);
  cholmod_finish(&c);
  return 0;
}
