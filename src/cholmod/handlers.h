// Bodies of the Cholesky-only targets; the rest are the generic bodies.
#pragma once
#include "ffi/families.h"

namespace korvane {

ffi::Error chol_selinv_f64(S32 Ai, S32 Aj, F64 Ax, F64Out out, int64_t n);
ffi::Error chol_updown_solve_f64(S32 Ai, S32 Aj, F64 Ax, F64 C, F64 b, F64Out x, F64Out logdet, int64_t mode,
                                 int64_t downdate);
ffi::Error chol_factor_solve_f64(S32 Ai, S32 Aj, F64 Ax, ffi::RemainingArgs rhs, ffi::RemainingRets outs,
                                 I64Span mode_chain, I64Span chain_lens, int64_t want_logdet, int64_t n);
ffi::Error chol_factor_solve_batched_f64(S32 Ai, S32 Aj, F64 Ax, ffi::RemainingArgs rhs, ffi::RemainingRets outs,
                                         I64Span mode_chain, I64Span chain_lens, int64_t want_logdet, int64_t n);

}  // namespace korvane
