// Reference timing: SuiteSparseQR alone, no korvane, on a matrix the QR
// benchmark writes as raw arrays (m, n, nnz as int64, then col_ptr and
// row_idx as int64, values and b as double; the matrix is tall or square,
// the benchmark hands a wide one's transpose). The settings are korvane's:
// SuiteSparseQR_symbolic with the default ordering and rank detection,
// SuiteSparseQR_numeric at the default tolerance, x = E R^-1 Q' b by
// SuiteSparseQR_qmult and SuiteSparseQR_solve. Prints the seconds of the
// analysis, the first numeric factorization, the solve and the median of
// REPS refactorizations of new values on the same pattern, then the rank,
// after one untimed round.
#include <SuiteSparseQR.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

static double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main(int argc, char** argv) {
  if (argc < 2) { std::fprintf(stderr, "usage: bare_spqr FILE [REPS]\n"); return 2; }
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f) { std::perror(argv[1]); return 2; }
  SuiteSparse_long header[3];
  if (std::fread(header, sizeof(SuiteSparse_long), 3, f) != 3) return 2;
  const SuiteSparse_long m = header[0], n = header[1], nnz = header[2];
  if (m < n || n < 0 || nnz < 0) return 2;
  std::vector<SuiteSparse_long> p(n + 1), i(std::max<SuiteSparse_long>(nnz, 1));
  std::vector<double> x(std::max<SuiteSparse_long>(nnz, 1)), b(m);
  bool ok = std::fread(p.data(), sizeof(SuiteSparse_long), n + 1, f) == static_cast<size_t>(n + 1) &&
            std::fread(i.data(), sizeof(SuiteSparse_long), nnz, f) == static_cast<size_t>(nnz) &&
            std::fread(x.data(), sizeof(double), nnz, f) == static_cast<size_t>(nnz) &&
            std::fread(b.data(), sizeof(double), m, f) == static_cast<size_t>(m);
  std::fclose(f);
  if (!ok) return 2;

  cholmod_common cc;
  cholmod_l_start(&cc);
  cholmod_sparse A{};
  A.nrow = m;
  A.ncol = n;
  A.nzmax = std::max<SuiteSparse_long>(nnz, 1);
  A.p = p.data();
  A.i = i.data();
  A.x = x.data();
  A.stype = 0;
  A.itype = CHOLMOD_LONG;
  A.xtype = CHOLMOD_REAL;
  A.dtype = CHOLMOD_DOUBLE;
  A.sorted = 1;
  A.packed = 1;
  cholmod_dense B{};
  B.nrow = m;
  B.ncol = 1;
  B.nzmax = m;
  B.d = m;
  B.x = b.data();
  B.xtype = CHOLMOD_REAL;
  B.dtype = CHOLMOD_DOUBLE;

  // One untimed round first: the library's, BLAS's and the allocator's
  // first-call costs are not the factorization's (korvane's process has paid
  // them when its cold call is timed).
  {
    SuiteSparseQR_factorization<double>* warm = SuiteSparseQR_symbolic<double>(SPQR_ORDERING_DEFAULT, 1, &A, &cc);
    if (warm && SuiteSparseQR_numeric<double>(SPQR_DEFAULT_TOL, &A, warm, &cc)) {
      cholmod_dense* Y = SuiteSparseQR_qmult<double>(SPQR_QTX, warm, &B, &cc);
      cholmod_dense* X = Y ? SuiteSparseQR_solve<double>(SPQR_RETX_EQUALS_B, warm, Y, &cc) : nullptr;
      cholmod_l_free_dense(&Y, &cc);
      cholmod_l_free_dense(&X, &cc);
    }
    SuiteSparseQR_free<double>(&warm, &cc);
  }
  auto t0 = std::chrono::steady_clock::now();
  SuiteSparseQR_factorization<double>* QR = SuiteSparseQR_symbolic<double>(SPQR_ORDERING_DEFAULT, 1, &A, &cc);
  const double analyse = seconds_since(t0);
  if (!QR) { std::fprintf(stderr, "analysis failed, status %d\n", cc.status); return 1; }
  t0 = std::chrono::steady_clock::now();
  if (!SuiteSparseQR_numeric<double>(SPQR_DEFAULT_TOL, &A, QR, &cc)) {
    std::fprintf(stderr, "factorization failed, status %d\n", cc.status);
    return 1;
  }
  const double factor = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  cholmod_dense* Y = SuiteSparseQR_qmult<double>(SPQR_QTX, QR, &B, &cc);
  cholmod_dense* X = Y ? SuiteSparseQR_solve<double>(SPQR_RETX_EQUALS_B, QR, Y, &cc) : nullptr;
  const double solve = seconds_since(t0);
  if (!X) { std::fprintf(stderr, "solve failed, status %d\n", cc.status); return 1; }
  cholmod_l_free_dense(&Y, &cc);
  cholmod_l_free_dense(&X, &cc);
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    for (SuiteSparse_long k = 0; k < nnz; ++k) x[k] *= 1.001;  // new values on the same pattern
    t0 = std::chrono::steady_clock::now();
    SuiteSparseQR_numeric<double>(SPQR_DEFAULT_TOL, &A, QR, &cc);
    times.push_back(seconds_since(t0));
  }
  std::sort(times.begin(), times.end());
  std::printf("%.9f %.9f %.9f %.9f %ld\n", analyse, factor, solve, times.empty() ? 0.0 : times[times.size() / 2],
              static_cast<long>(QR->rank));
  SuiteSparseQR_free<double>(&QR, &cc);
  cholmod_l_finish(&cc);
  return 0;
}
