/* Bare MUMPS (Debian's sequential 5.5 build), LDL' with the settings korvane
 * uses: the library alone, for bench_ldl.py's "bare MUMPS" columns.
 *
 *   bare_mumps FILE REPS
 *
 * FILE: int64 n, int64 nnz, then nnz int32 rows, nnz int32 columns (1-based,
 * one triangle) and nnz doubles. Prints the fastest of REPS "cold" runs (a
 * new instance: analysis, factorization, solve) and of REPS "refactor" runs
 * (new values on the analysed instance: factorization, solve), in seconds. */
#include <dmumps_c.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

static void settings(DMUMPS_STRUC_C* id) {
  id->icntl[0] = id->icntl[1] = id->icntl[2] = -1;
  id->icntl[3] = 0;
  id->icntl[5] = 0;   /* ICNTL(6): no matching */
  id->icntl[6] = 2;   /* ICNTL(7): AMF */
  id->icntl[7] = 77;  /* ICNTL(8): scaling at each factorization */
  id->icntl[12] = 1;  /* ICNTL(13) */
  id->icntl[23] = 1;  /* ICNTL(24): null pivots */
  id->icntl[32] = 1;  /* ICNTL(33): determinant */
  id->cntl[3] = -1.0; /* CNTL(4): no static pivoting */
}

static void job(DMUMPS_STRUC_C* id, int j) {
  id->job = j;
  dmumps_c(id);
  if (id->infog[0] < 0) {
    fprintf(stderr, "MUMPS JOB=%d failed: INFOG(1) = %d\n", j, id->infog[0]);
    exit(1);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 2;
  int64_t n, nnz;
  if (fread(&n, 8, 1, f) != 1 || fread(&nnz, 8, 1, f) != 1) return 2;
  int* irn = malloc(nnz * sizeof(int));
  int* jcn = malloc(nnz * sizeof(int));
  double* a = malloc(nnz * sizeof(double));
  double* a2 = malloc(nnz * sizeof(double));
  double* rhs = malloc(n * sizeof(double));
  if (fread(irn, 4, nnz, f) != (size_t)nnz || fread(jcn, 4, nnz, f) != (size_t)nnz ||
      fread(a, 8, nnz, f) != (size_t)nnz)
    return 2;
  fclose(f);
  const int reps = atoi(argv[2]);
  double cold = 1e30, refactor = 1e30;
  for (int r = 0; r < reps; ++r) {
    DMUMPS_STRUC_C id;
    memset(&id, 0, sizeof id);
    id.par = 1;
    id.sym = 2;
    id.comm_fortran = -987654; /* USE_COMM_WORLD of the sequential library's own MPI stand-in */
    id.job = -1;
    dmumps_c(&id);
    settings(&id);
    id.n = (int)n;
    id.nnz = nnz;
    id.irn = irn;
    id.jcn = jcn;
    id.a = a;
    for (int64_t i = 0; i < n; ++i) rhs[i] = 1.0;
    id.rhs = rhs;
    id.nrhs = 1;
    id.lrhs = (int)n;
    double t = now();
    job(&id, 1);
    job(&id, 2);
    job(&id, 3);
    t = now() - t;
    if (t < cold) cold = t;
    for (int64_t k = 0; k < nnz; ++k) a2[k] = a[k] * (1.5 + 0.1 * r);
    id.a = a2;
    for (int64_t i = 0; i < n; ++i) rhs[i] = 1.0;
    t = now();
    job(&id, 2);
    job(&id, 3);
    t = now() - t;
    if (t < refactor) refactor = t;
    job(&id, -2);
  }
  printf("%.6f %.6f\n", cold, refactor);
  return 0;
}
