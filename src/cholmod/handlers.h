// Handlers of the Cholesky-only targets (selected inverse, rank-k update,
// chained solves); the others are the generic ones of ffi/generic_handlers.h.
// They work on real values (CHOLMOD_REAL).
#pragma once
#include "cholmod/engine.h"
#include "ffi/signatures.h"

namespace korvane {

using CholValues = Values<Cholmod>;
using CholValuesOut = ValuesOut<Cholmod>;

ffi::Error chol_selinv(S32 Ai, S32 Aj, CholValues Ax, CholValuesOut out, int64_t n);
ffi::Error chol_updown_solve(S32 Ai, S32 Aj, CholValues Ax, CholValues C, CholValues b, CholValuesOut x,
                             RealOut<Cholmod> logdet, int64_t mode, int64_t downdate);
ffi::Error chol_factor_solve(S32 Ai, S32 Aj, CholValues Ax, ffi::RemainingArgs rhs, ffi::RemainingRets outs,
                             I64Span mode_chain, I64Span chain_lens, int64_t want_logdet, int64_t n);
ffi::Error chol_factor_solve_batched(S32 Ai, S32 Aj, CholValues Ax, ffi::RemainingArgs rhs, ffi::RemainingRets outs,
                                     I64Span mode_chain, I64Span chain_lens, int64_t want_logdet, int64_t n);

}  // namespace korvane
