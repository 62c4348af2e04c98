// The thirty handler entries: each binds its body to its family's signature
// once, on its first call, then decodes every call frame against it.
#include "ffi/entries.h"

#include "cholmod/engine.h"
#include "cholmod/handlers.h"
#include "ffi/bodies.h"
#include "klu/engine.h"
#include "umfpack/engine.h"

namespace korvane {

// The body's address is a template argument, so each body gets its own wrapper. The preprocessor
// splits arguments at commas outside parentheses, so a body with two template arguments could not
// be passed here directly.
#define KORVANE_ENTRY(name, body, family) \
  XLA_FFI_DEFINE_HANDLER_SYMBOL(name, Guarded<&body>::call, family)

// Cholesky
KORVANE_ENTRY(korvane_solve_f64, coo_solve<CholEngine>, coo_solve_family("mode"));
// Shares its family with the unbatched solve, so telling the ranks of b apart is left to the body.
KORVANE_ENTRY(korvane_solve_batched_f64, coo_solve_batched<CholEngine>, coo_solve_family("mode"));
KORVANE_ENTRY(korvane_logdet_f64, coo_logdet<CholEngine>, coo_reduce_family());
// Has its own Cholesky body but the same family as the log-determinant, so the two must keep
// matching signatures.
KORVANE_ENTRY(korvane_selinv_f64, chol_selinv_f64, coo_reduce_family());
KORVANE_ENTRY(korvane_updown_solve_f64, chol_updown_solve_f64, coo_update_solve_family());
KORVANE_ENTRY(korvane_factor_solve_f64, chol_factor_solve_f64, coo_chained_solve_family());
KORVANE_ENTRY(korvane_factor_solve_batched_f64, chol_factor_solve_batched_f64, coo_chained_solve_family());
// Issues the tokens that the four *_factor entries below consume.
KORVANE_ENTRY(korvane_factor_f64, coo_factor<CholEngine>, coo_factor_family());
KORVANE_ENTRY(korvane_solve_factor_f64, token_solve<CholEngine>, token_solve_family("mode"));
KORVANE_ENTRY(korvane_solve_factor_batched_f64, token_solve_batched<CholEngine>, token_solve_family("mode"));
KORVANE_ENTRY(korvane_logdet_factor_f64, token_logdet<CholEngine>, token_reduce_family());
KORVANE_ENTRY(korvane_logdet_factor_batched_f64, token_logdet_batched<CholEngine>, token_reduce_family());

// KLU
KORVANE_ENTRY(korvane_lu_solve_f64, coo_solve<KluEngine>, coo_solve_family("trans"));
// The attribute is called trans here and mode for Cholesky, but both reach the body as op, which
// the engine's valid_op checks.
KORVANE_ENTRY(korvane_lu_solve_batched_f64, coo_solve_batched<KluEngine>, coo_solve_family("trans"));
// The token goes into KLU's own registry, so it is meant for the korvane_lu_*_factor entries, not
// those of another engine.
KORVANE_ENTRY(korvane_lu_factor_f64, coo_factor<KluEngine>, coo_factor_family());
KORVANE_ENTRY(korvane_lu_solve_factor_f64, token_solve<KluEngine>, token_solve_family("trans"));
KORVANE_ENTRY(korvane_lu_solve_factor_batched_f64, token_solve_batched<KluEngine>, token_solve_family("trans"));
KORVANE_ENTRY(korvane_lu_logdet_f64, coo_logdet<KluEngine>, coo_reduce_family());
// KLU and UMFPACK have a batched log-determinant from COO input; the Cholesky group has none.
KORVANE_ENTRY(korvane_lu_logdet_batched_f64, coo_logdet_batched<KluEngine>, coo_reduce_family());
KORVANE_ENTRY(korvane_lu_logdet_factor_f64, token_logdet<KluEngine>, token_reduce_family());
KORVANE_ENTRY(korvane_lu_logdet_factor_batched_f64, token_logdet_batched<KluEngine>, token_reduce_family());

// UMFPACK
KORVANE_ENTRY(korvane_umf_solve_f64, coo_solve<UmfEngine>, coo_solve_family("trans"));
KORVANE_ENTRY(korvane_umf_solve_batched_f64, coo_solve_batched<UmfEngine>, coo_solve_family("trans"));
// UMFPACK reuses the same generic bodies as KLU, so an edit to one of them changes both engines.
KORVANE_ENTRY(korvane_umf_factor_f64, coo_factor<UmfEngine>, coo_factor_family());
KORVANE_ENTRY(korvane_umf_solve_factor_f64, token_solve<UmfEngine>, token_solve_family("trans"));
KORVANE_ENTRY(korvane_umf_solve_factor_batched_f64, token_solve_batched<UmfEngine>, token_solve_family("trans"));
KORVANE_ENTRY(korvane_umf_logdet_f64, coo_logdet<UmfEngine>, coo_reduce_family());
KORVANE_ENTRY(korvane_umf_logdet_batched_f64, coo_logdet_batched<UmfEngine>, coo_reduce_family());
KORVANE_ENTRY(korvane_umf_logdet_factor_f64, token_logdet<UmfEngine>, token_reduce_family());
// Each name defined here must equal korvane_ plus a name in KORVANE_TARGETS.
KORVANE_ENTRY(korvane_umf_logdet_factor_batched_f64, token_logdet_batched<UmfEngine>, token_reduce_family());

}  // namespace korvane
