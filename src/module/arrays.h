// The Cholesky engine run directly on NumPy arrays.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>

namespace korvane {

namespace nb = nanobind;
using IndexArray = nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using ValueArray = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
using ResultArray = nb::ndarray<nb::numpy, double>;

// The system's order n is b's first dimension, and the result has b's shape.
ResultArray solve_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, ValueArray b, int64_t mode);
// No right-hand side gives the order here, so the caller passes n.
double logdet_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, int64_t n);
// Returns nnz values, not a dense n x n inverse.
ResultArray selinv_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, int64_t n);

}  // namespace korvane
