// Handlers of the sparse QR targets (spqr_solve, spqr_factor, spqr_rank).
//
// The generic handlers (ffi/generic_handlers.h) take one order n for a
// matrix: its pattern key, the bound of both indices, b's and x's rows, a
// token's check_order. A QR's matrix is m x n and its solves map m rows to
// n, so these handlers are its own, built on the same caches, registry,
// budget and workers. Each reads its layout and source from attributes:
//   layout 0  one system: Ax (nnz,) or token (2,); b (r,) or (r, k)
//   layout 1  a batch: Ax (batch, nnz) or tokens (batch, 2) (or one (2,)),
//             b and every result with a leading batch axis
//   layout 2  stacked right-hand sides of one matrix: b (s, r) or (s, r, k)
//   source 0  operands Ai, Aj, Ax; 1 a factor token in their place
//   throw  1  a numerical failure raises; 0 it is data: the trailing int32
//             status (0 ok, 1 rank-deficient where the op needs full rank,
//             2 NaN or Inf in Ax, or an empty token), its element's floating
//             results NaN
// Attributes m, n give A's shape; tol the rank tolerance (negative: SPQR's
// default); op (spqr_solve) which product (spqr/engine.h).
#pragma once
#include "ffi/signatures.h"
#include "spqr/engine.h"

namespace korvane {

template <class E>
ffi::Error spqr_solve_target(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t m, int64_t n, int64_t op,
                             double tol, int64_t layout, int64_t source, int64_t throw_);
// -> (token, status); source must be 0.
template <class E>
ffi::Error spqr_factor_target(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t m, int64_t n, double tol,
                              int64_t layout, int64_t source, int64_t throw_);
// -> (rank int64, |diag R| (min(m, n),) real, the tolerance used (real), status).
template <class E>
ffi::Error spqr_rank_target(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t m, int64_t n, double tol,
                            int64_t layout, int64_t source, int64_t throw_);

template <class E>
auto spqr_solve_signature() {
  return ffi::Ffi::Bind()
      .RemainingArgs()
      .RemainingRets()
      .template Attr<int64_t>("m")
      .template Attr<int64_t>("n")
      .template Attr<int64_t>("op")
      .template Attr<double>("tol")
      .template Attr<int64_t>("layout")
      .template Attr<int64_t>("source")
      .template Attr<int64_t>("throw");
}

template <class E>
auto spqr_matrix_signature() {
  return ffi::Ffi::Bind()
      .RemainingArgs()
      .RemainingRets()
      .template Attr<int64_t>("m")
      .template Attr<int64_t>("n")
      .template Attr<double>("tol")
      .template Attr<int64_t>("layout")
      .template Attr<int64_t>("source")
      .template Attr<int64_t>("throw");
}

}  // namespace korvane
