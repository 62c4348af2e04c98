// Handlers of the Cholesky-only targets (selected inverse, rank-k update,
// chained solves), generic over the value type; the others are the generic
// ones of ffi/generic_handlers.h. Instantiated in handlers.cc for every
// Cholesky policy of cholmod/engine.h.
#pragma once
#include "cholmod/engine.h"
#include "ffi/signatures.h"

namespace korvane {

template <class E>
ffi::Error chol_selinv(S32 Ai, S32 Aj, Values<E> Ax, ValuesOut<E> out, int64_t n);
// The selected inverse and its tangent in the direction dAx (real values).
template <class E>
ffi::Error chol_selinv_jvp(S32 Ai, S32 Aj, Values<E> Ax, Values<E> dAx, ValuesOut<E> z, ValuesOut<E> dz, int64_t n,
                           int64_t fold);
// Both for a batch of value rows Ax (batch, nnz) (and dAx alike).
// The batched selected inverse also gives each element's ln det (from the
// same factorization: a gradient's value and its selected inverse at once).
template <class E>
ffi::Error chol_selinv_batched(S32 Ai, S32 Aj, Values<E> Ax, ValuesOut<E> out, RealOut<E> logdet, int64_t n);
template <class E>
ffi::Error chol_selinv_jvp_batched(S32 Ai, S32 Aj, Values<E> Ax, Values<E> dAx, ValuesOut<E> z, ValuesOut<E> dz,
                                   int64_t n, int64_t fold);
// The selected inverse at the entries of a symmetric (complex symmetric)
// matrix that need not be definite (upper triangle read), with the sign
// and ln |det|, by block LDL' (cholmod/indefinite.h); trusted 0 where its
// pivots were unstable and an exact path must answer instead. Batched: a
// result row per value row.
template <class E>
ffi::Error indefinite_selinv(S32 Ai, S32 Aj, Values<E> Ax, ValuesOut<E> z, ValuesOut<E> sign, RealOut<E> logdet,
                             ffi::ResultBuffer<ffi::S32> trusted, int64_t n);
template <class E>
ffi::Error indefinite_selinv_batched(S32 Ai, S32 Aj, Values<E> Ax, ValuesOut<E> z, ValuesOut<E> sign,
                                     RealOut<E> logdet, ffi::ResultBuffer<ffi::S32> trusted, int64_t n);
template <class E>
ffi::Error chol_updown_solve(S32 Ai, S32 Aj, Values<E> Ax, Values<E> C, Values<E> b, ValuesOut<E> x,
                             RealOut<E> logdet, int64_t mode, int64_t downdate);
template <class E>
ffi::Error chol_factor_solve(S32 Ai, S32 Aj, Values<E> Ax, ffi::RemainingArgs rhs, ffi::RemainingRets outs,
                             I64Span mode_chain, I64Span chain_lens, int64_t want_logdet, int64_t n);
template <class E>
ffi::Error chol_factor_solve_batched(S32 Ai, S32 Aj, Values<E> Ax, ffi::RemainingArgs rhs, ffi::RemainingRets outs,
                                     I64Span mode_chain, I64Span chain_lens, int64_t want_logdet, int64_t n);

}  // namespace korvane
