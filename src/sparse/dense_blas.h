// Dense BLAS-3 and LAPACK kernels for double and complex double, as one
// overload set so that blocked algorithms are written once over the value
// type. Column-major, 32-bit dimensions; the library is the BLAS SuiteSparse
// itself links (OpenBLAS here).
#pragma once
#include <complex>
#include <cstddef>

namespace korvane {

extern "C" {
// Fortran character arguments carry hidden lengths after the others.
void dtrsm_(const char*, const char*, const char*, const char*, const int*, const int*, const double*,
            const double*, const int*, double*, const int*, size_t, size_t, size_t, size_t);
void ztrsm_(const char*, const char*, const char*, const char*, const int*, const int*, const void*, const void*,
            const int*, void*, const int*, size_t, size_t, size_t, size_t);
void dsymm_(const char*, const char*, const int*, const int*, const double*, const double*, const int*,
            const double*, const int*, const double*, double*, const int*, size_t, size_t);
void zhemm_(const char*, const char*, const int*, const int*, const void*, const void*, const int*, const void*,
            const int*, const void*, void*, const int*, size_t, size_t);
void dgemm_(const char*, const char*, const int*, const int*, const int*, const double*, const double*, const int*,
            const double*, const int*, const double*, double*, const int*, size_t, size_t);
void zgemm_(const char*, const char*, const int*, const int*, const int*, const void*, const void*, const int*,
            const void*, const int*, const void*, void*, const int*, size_t, size_t);
void dpotrf_(const char*, const int*, double*, const int*, int*, size_t);
void zpotrf_(const char*, const int*, void*, const int*, int*, size_t);
void dsyrk_(const char*, const char*, const int*, const int*, const double*, const double*, const int*,
            const double*, double*, const int*, size_t, size_t);
void zherk_(const char*, const char*, const int*, const int*, const double*, const void*, const int*,
            const double*, void*, const int*, size_t, size_t);
void dtrtri_(const char*, const char*, const int*, double*, const int*, int*, size_t, size_t);
void ztrtri_(const char*, const char*, const int*, void*, const int*, int*, size_t, size_t);
void dlauum_(const char*, const int*, double*, const int*, int*, size_t);
void zlauum_(const char*, const int*, void*, const int*, int*, size_t);
void zsymm_(const char*, const char*, const int*, const int*, const void*, const void*, const int*, const void*,
            const int*, const void*, void*, const int*, size_t, size_t);
void dsytrf_(const char*, const int*, double*, const int*, int*, double*, const int*, int*, size_t);
void zsytrf_(const char*, const int*, void*, const int*, int*, void*, const int*, int*, size_t);
void dsytrs_(const char*, const int*, const int*, const double*, const int*, const int*, double*, const int*, int*,
             size_t);
void zsytrs_(const char*, const int*, const int*, const void*, const int*, const int*, void*, const int*, int*,
             size_t);
void dsytri_(const char*, const int*, double*, const int*, const int*, double*, int*, size_t);
void zsytri_(const char*, const int*, void*, const int*, const int*, void*, int*, size_t);
}

namespace blas {

using Complex = std::complex<double>;

// Operations take BLAS's letters: side 'L'/'R', uplo 'L'/'U', and 'N' or
// 'C' for the (conjugate) transpose, which real BLAS reads as 'T'.

// B := alpha op(A)^-1 B (side 'L') or alpha B op(A)^-1 (side 'R'), A triangular.
inline void trsm(char side, char uplo, char trans, int m, int n, double alpha, const double* A, int lda, double* B,
                 int ldb) {
  dtrsm_(&side, &uplo, &trans, "N", &m, &n, &alpha, A, &lda, B, &ldb, 1, 1, 1, 1);
}
inline void trsm(char side, char uplo, char trans, int m, int n, Complex alpha, const Complex* A, int lda, Complex* B,
                 int ldb) {
  ztrsm_(&side, &uplo, &trans, "N", &m, &n, &alpha, A, &lda, B, &ldb, 1, 1, 1, 1);
}

// C := alpha op(A) op(B) + beta C, C m x n, op(A) m x k.
inline void gemm(char ta, char tb, int m, int n, int k, double alpha, const double* A, int lda, const double* B,
                 int ldb, double beta, double* C, int ldc) {
  dgemm_(&ta, &tb, &m, &n, &k, &alpha, A, &lda, B, &ldb, &beta, C, &ldc, 1, 1);
}
inline void gemm(char ta, char tb, int m, int n, int k, Complex alpha, const Complex* A, int lda, const Complex* B,
                 int ldb, Complex beta, Complex* C, int ldc) {
  zgemm_(&ta, &tb, &m, &n, &k, &alpha, A, &lda, B, &ldb, &beta, C, &ldc, 1, 1);
}

// C := alpha A B + beta C, A m x m Hermitian (symmetric) from its lower triangle.
inline void hemm_left_lower(int m, int n, double alpha, const double* A, int lda, const double* B, int ldb,
                            double beta, double* C, int ldc) {
  dsymm_("L", "L", &m, &n, &alpha, A, &lda, B, &ldb, &beta, C, &ldc, 1, 1);
}
inline void hemm_left_lower(int m, int n, Complex alpha, const Complex* A, int lda, const Complex* B, int ldb,
                            Complex beta, Complex* C, int ldc) {
  zhemm_("L", "L", &m, &n, &alpha, A, &lda, B, &ldb, &beta, C, &ldc, 1, 1);
}

// Lower triangle of C := alpha A A' + beta C (A n x k; the conjugate
// transpose for complex values), C Hermitian.
inline void herk_lower(int n, int k, double alpha, const double* A, int lda, double beta, double* C, int ldc) {
  dsyrk_("L", "N", &n, &k, &alpha, A, &lda, &beta, C, &ldc, 1, 1);
}
inline void herk_lower(int n, int k, double alpha, const Complex* A, int lda, double beta, Complex* C, int ldc) {
  zherk_("L", "N", &n, &k, &alpha, A, &lda, &beta, C, &ldc, 1, 1);
}

// A = L L' (L' conjugated for complex values) of the lower triangle of A,
// in place; info as LAPACK's (k > 0: the leading minor of order k is not
// positive definite).
inline int potrf_lower(int n, double* A, int lda) {
  int info = 0;
  dpotrf_("L", &n, A, &lda, &info, 1);
  return info;
}
inline int potrf_lower(int n, Complex* A, int lda) {
  int info = 0;
  zpotrf_("L", &n, A, &lda, &info, 1);
  return info;
}

// A := inv(A) for lower triangular A; info as LAPACK's (0 on success).
inline int trtri_lower(int n, double* A, int lda) {
  int info = 0;
  dtrtri_("L", "N", &n, A, &lda, &info, 1, 1);
  return info;
}
inline int trtri_lower(int n, Complex* A, int lda) {
  int info = 0;
  ztrtri_("L", "N", &n, A, &lda, &info, 1, 1);
  return info;
}

// Lower triangle of A := L' L for the lower triangle L of A.
inline int lauum_lower(int n, double* A, int lda) {
  int info = 0;
  dlauum_("L", &n, A, &lda, &info, 1);
  return info;
}
inline int lauum_lower(int n, Complex* A, int lda) {
  int info = 0;
  zlauum_("L", &n, A, &lda, &info, 1);
  return info;
}

// C := alpha A B + beta C, A m x m symmetric (not Hermitian) from its lower
// triangle; a real symmetric A is Hermitian.
inline void symm_left_lower(int m, int n, double alpha, const double* A, int lda, const double* B, int ldb,
                            double beta, double* C, int ldc) {
  hemm_left_lower(m, n, alpha, A, lda, B, ldb, beta, C, ldc);
}
inline void symm_left_lower(int m, int n, Complex alpha, const Complex* A, int lda, const Complex* B, int ldb,
                            Complex beta, Complex* C, int ldc) {
  zsymm_("L", "L", &m, &n, &alpha, A, &lda, B, &ldb, &beta, C, &ldc, 1, 1);
}

// Bunch-Kaufman P L D L' P' of a symmetric (not Hermitian) A from its lower
// triangle, in place; work holds lwork entries. info as LAPACK's (> 0: D
// has an exact zero block).
inline int sytrf_lower(int n, double* A, int lda, int* ipiv, double* work, int lwork) {
  int info = 0;
  dsytrf_("L", &n, A, &lda, ipiv, work, &lwork, &info, 1);
  return info;
}
inline int sytrf_lower(int n, Complex* A, int lda, int* ipiv, Complex* work, int lwork) {
  int info = 0;
  zsytrf_("L", &n, A, &lda, ipiv, work, &lwork, &info, 1);
  return info;
}
// B := inv(A) B from sytrf_lower's factors.
inline void sytrs_lower(int n, int nrhs, const double* A, int lda, const int* ipiv, double* B, int ldb) {
  int info = 0;
  dsytrs_("L", &n, &nrhs, A, &lda, ipiv, B, &ldb, &info, 1);
}
inline void sytrs_lower(int n, int nrhs, const Complex* A, int lda, const int* ipiv, Complex* B, int ldb) {
  int info = 0;
  zsytrs_("L", &n, &nrhs, A, &lda, ipiv, B, &ldb, &info, 1);
}
// Lower triangle of A := inv(A) from sytrf_lower's factors; work holds 2n entries.
inline int sytri_lower(int n, double* A, int lda, const int* ipiv, double* work) {
  int info = 0;
  dsytri_("L", &n, A, &lda, ipiv, work, &info, 1);
  return info;
}
inline int sytri_lower(int n, Complex* A, int lda, const int* ipiv, Complex* work) {
  int info = 0;
  zsytri_("L", &n, A, &lda, ipiv, work, &info, 1);
  return info;
}

}  // namespace blas
}  // namespace korvane
