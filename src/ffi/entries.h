// C-ABI handler entries of the thirty targets, in function-table order.
#pragma once
#include "xla/ffi/api/c_api.h"

// The single list of targets, to be expanded with any one-argument macro X. Names omit the
// korvane_ prefix, and their order is the function table's, so moving an entry changes its
// position there.
#define KORVANE_TARGETS(X)                                                                           \
  X(solve_f64) X(solve_batched_f64) X(logdet_f64) X(selinv_f64) X(updown_solve_f64)                 \
  X(factor_solve_f64) X(factor_solve_batched_f64) X(factor_f64) X(solve_factor_f64)                 \
  X(solve_factor_batched_f64) X(logdet_factor_f64) X(logdet_factor_batched_f64) X(lu_solve_f64)     \
  X(lu_solve_batched_f64) X(lu_factor_f64) X(lu_solve_factor_f64) X(lu_solve_factor_batched_f64)    \
  X(lu_logdet_f64) X(lu_logdet_batched_f64) X(lu_logdet_factor_f64) X(lu_logdet_factor_batched_f64) \
  X(umf_solve_f64) X(umf_solve_batched_f64) X(umf_factor_f64) X(umf_solve_factor_f64)               \
  X(umf_solve_factor_batched_f64) X(umf_logdet_f64) X(umf_logdet_batched_f64)                       \
  X(umf_logdet_factor_f64) X(umf_logdet_factor_batched_f64)

namespace korvane {
// C linkage keeps the symbol names unmangled, even inside the namespace.
#define KORVANE_DECLARE_ENTRY(name) extern "C" XLA_FFI_Error* korvane_##name(XLA_FFI_CallFrame* call_frame);
// Expands to one declaration per target; solve_f64, for example, declares korvane_solve_f64.
KORVANE_TARGETS(KORVANE_DECLARE_ENTRY)
#undef KORVANE_DECLARE_ENTRY
}  // namespace korvane
