/* Bare MUMPS (Debian's sequential 5.x build): the library alone, for the
 * benchmarks' "bare MUMPS" columns.
 *
 *   bare_mumps FILE REPS [SYM ICNTL6 ICNTL7 ICNTL8 ICNTL10]
 *
 * FILE: int64 n, int64 nnz, then nnz int32 rows, nnz int32 columns (1-based;
 * one triangle when SYM is 2, the whole matrix when SYM is 0) and nnz
 * doubles. With two arguments (bench_ldl.py): LDL' with korvane's former
 * settings (AMF, no matching); prints the fastest of REPS "cold" runs (a new
 * instance: analysis, factorization, solve) and of REPS "refactor" runs (new
 * values on the analysed instance: factorization, solve), in seconds.
 *
 * With the settings (bench_mumps.py): prints one line of medians over REPS,
 *   cold refactor warm_solve analysis_flops factor_entries backward_error ordering
 * (seconds; RINFOG(1); INFOG(29); the componentwise backward error
 * max_i |b - A x|_i / (|A| |x| + |b|)_i of the cold solve; INFOG(7)). ICNTL10
 * is MUMPS's own iterative refinement (0: none, -k: k fixed steps, k: up to
 * k steps stopped once MUMPS's backward error is below CNTL(2) = 4 eps). */
#include <dmumps_c.h>
#include <math.h>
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

static int sym = 2, i6 = 0, i7 = 2, i8 = 77, i10 = 0;

static void settings(DMUMPS_STRUC_C* id) {
  id->icntl[0] = id->icntl[1] = id->icntl[2] = -1;
  id->icntl[3] = 0;
  id->icntl[5] = i6;  /* ICNTL(6): matching */
  id->icntl[6] = i7;  /* ICNTL(7): ordering */
  id->icntl[7] = i8;  /* ICNTL(8): scaling */
  id->icntl[9] = i10; /* ICNTL(10): iterative refinement */
  if (i10 > 0) id->cntl[1] = 0x1p-50; /* CNTL(2): stop below 4 eps, korvane's threshold */
  id->icntl[12] = 1;  /* ICNTL(13) */
  id->icntl[23] = 1;  /* ICNTL(24): null pivots */
  id->cntl[2] = 0x1p-53 / id->cntl[0];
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

static int cmp(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}
static double median(double* v, int k) {
  qsort(v, k, sizeof *v, cmp);
  return k % 2 ? v[k / 2] : 0.5 * (v[k / 2 - 1] + v[k / 2]);
}

static double backward_error(int64_t n, int64_t nnz, const int* irn, const int* jcn, const double* a,
                             const double* x, const double* b) {
  double* r = malloc(n * sizeof(double));
  double* s = malloc(n * sizeof(double));
  for (int64_t i = 0; i < n; ++i) {
    r[i] = b[i];
    s[i] = fabs(b[i]);
  }
  for (int64_t k = 0; k < nnz; ++k) {
    const int i = irn[k] - 1, j = jcn[k] - 1;
    r[i] -= a[k] * x[j];
    s[i] += fabs(a[k] * x[j]);
    if (sym && i != j) {
      r[j] -= a[k] * x[i];
      s[j] += fabs(a[k] * x[i]);
    }
  }
  double w = 0;
  for (int64_t i = 0; i < n; ++i)
    if (s[i] > 0 && fabs(r[i]) / s[i] > w) w = fabs(r[i]) / s[i];
  free(r);
  free(s);
  return w;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int extended = argc >= 8;
  if (extended) {
    sym = atoi(argv[3]);
    i6 = atoi(argv[4]);
    i7 = atoi(argv[5]);
    i8 = atoi(argv[6]);
    i10 = atoi(argv[7]);
  }
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 2;
  int64_t n, nnz;
  if (fread(&n, 8, 1, f) != 1 || fread(&nnz, 8, 1, f) != 1) return 2;
  int* irn = malloc(nnz * sizeof(int));
  int* jcn = malloc(nnz * sizeof(int));
  double* a = malloc(nnz * sizeof(double));
  double* a2 = malloc(nnz * sizeof(double));
  double* rhs = malloc(n * sizeof(double));
  double* ones = malloc(n * sizeof(double));
  if (fread(irn, 4, nnz, f) != (size_t)nnz || fread(jcn, 4, nnz, f) != (size_t)nnz ||
      fread(a, 8, nnz, f) != (size_t)nnz)
    return 2;
  fclose(f);
  for (int64_t i = 0; i < n; ++i) ones[i] = 1.0;
  const int reps = atoi(argv[2]);
  double* colds = malloc(reps * sizeof(double));
  double* refactors = malloc(reps * sizeof(double));
  double* warms = malloc(reps * sizeof(double));
  double flops = 0, berr = 0;
  int64_t entries = 0;
  int ordering = 0;
  for (int r = 0; r < reps; ++r) {
    DMUMPS_STRUC_C id;
    memset(&id, 0, sizeof id);
    id.par = 1;
    id.sym = sym;
    id.comm_fortran = -987654; /* USE_COMM_WORLD of the sequential library's own MPI stand-in */
    id.job = -1;
    dmumps_c(&id);
    settings(&id);
    id.n = (int)n;
    id.nnz = nnz;
    id.irn = irn;
    id.jcn = jcn;
    id.a = a;
    memcpy(rhs, ones, n * sizeof(double));
    id.rhs = rhs;
    id.nrhs = 1;
    id.lrhs = (int)n;
    double t = now();
    job(&id, 1);
    job(&id, 2);
    job(&id, 3);
    colds[r] = now() - t;
    if (r == 0) {
      flops = id.rinfog[0];
      entries = id.infog[28];
      ordering = id.infog[6];
      berr = backward_error(n, nnz, irn, jcn, a, rhs, ones);
    }
    for (int64_t k = 0; k < nnz; ++k) a2[k] = a[k] * (1.5 + 0.1 * r);
    id.a = a2;
    memcpy(rhs, ones, n * sizeof(double));
    t = now();
    job(&id, 2);
    job(&id, 3);
    refactors[r] = now() - t;
    double w[5];
    for (int k = 0; k < 5; ++k) {
      memcpy(rhs, ones, n * sizeof(double));
      t = now();
      job(&id, 3);
      w[k] = now() - t;
    }
    warms[r] = median(w, 5);
    job(&id, -2);
  }
  if (extended) {
    printf("%.6f %.6f %.6f %.6e %lld %.3e %d\n", median(colds, reps), median(refactors, reps), median(warms, reps),
           flops, (long long)entries, berr, ordering);
  } else {
    double cold = colds[0], refactor = refactors[0];
    for (int r = 1; r < reps; ++r) {
      if (colds[r] < cold) cold = colds[r];
      if (refactors[r] < refactor) refactor = refactors[r];
    }
    printf("%.6f %.6f\n", cold, refactor);
  }
  return 0;
}
