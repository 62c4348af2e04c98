// Handlers of the Cholesky-only targets (selected inverse, rank-k update,
// chained solves), generic over the value type; the others are the generic
// ones of ffi/generic_handlers.h. Instantiated in handlers.cc for every
// Cholesky policy of cholmod/engine.h.
#pragma once
#include "cholmod/engine.h"
#include "ffi/signatures.h"

namespace korvane {

// The fixed float64 targets (selinv_f64, updown_solve_f64, factor_solve_f64,
// factor_solve_batched_f64).
template <class E>
ffi::Error chol_selinv(S32 Ai, S32 Aj, Values<E> Ax, ValuesOut<E> out, int64_t n);
template <class E>
ffi::Error chol_updown_solve(S32 Ai, S32 Aj, Values<E> Ax, Values<E> C, Values<E> b, ValuesOut<E> x,
                             RealOut<E> logdet, int64_t mode, int64_t downdate);
template <class E>
ffi::Error chol_factor_solve(S32 Ai, S32 Aj, Values<E> Ax, ffi::RemainingArgs rhs, ffi::RemainingRets outs,
                             I64Span mode_chain, I64Span chain_lens, int64_t want_logdet, int64_t n);
template <class E>
ffi::Error chol_factor_solve_batched(S32 Ai, S32 Aj, Values<E> Ax, ffi::RemainingArgs rhs, ffi::RemainingRets outs,
                                     I64Span mode_chain, I64Span chain_lens, int64_t want_logdet, int64_t n);

// The targets that read their layout (ffi/layout.h): the COO matrix of one
// system or a batch of value rows, its results leading with the batch, then
// the status word of each matrix.
// (z at the entries, ln det).
template <class E>
ffi::Error chol_layout_selinv(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t source, int64_t layout,
                              int64_t throws, int64_t n);
// (z, dz): the selected inverse and its tangent in the direction dAx (real values).
template <class E>
ffi::Error chol_layout_selinv_jvp(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t source, int64_t layout,
                                  int64_t throws, int64_t n, int64_t fold);
// (z, sign, ln |det|, trusted) of a symmetric (complex symmetric) matrix that
// need not be definite (upper triangle read), by block LDL'
// (cholmod/indefinite.h); trusted 0 where its pivots were unstable and an
// exact path must answer instead.
template <class E>
ffi::Error chol_layout_indefinite_selinv(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t source,
                                         int64_t layout, int64_t throws, int64_t n);
// (x, ln det) of A +- C C' (one system): operands C, b after the matrix.
template <class E>
ffi::Error chol_layout_updown_solve(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t source,
                                    int64_t layout, int64_t throws, int64_t mode, int64_t downdate);
// (x..., [ln det]) through chains of solve modes, one rhs per chain.
template <class E>
ffi::Error chol_layout_factor_solve(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t source, int64_t layout,
                                    int64_t throws, I64Span mode_chain, I64Span chain_lens, int64_t want_logdet,
                                    int64_t n);

}  // namespace korvane
