"""JAX-native sparse direct solvers (CHOLMOD, KLU, UMFPACK, MUMPS, SuiteSparseQR) through the XLA FFI.

Importing the package registers every custom-call target with JAX once.
"""
from korvane._registry import TARGETS, export_safety_checks, register_targets

register_targets()

from korvane.cholesky import (  # noqa: E402
    CholFactor, cho_factor, cho_logdet, cho_rcond, cho_selinv, cho_solve, cho_updown_solve)
from korvane.controls import (  # noqa: E402
    cache_info, cache_memory_limit, cache_size, clear_cache, factorization_count, num_threads, set_cache_memory_limit,
    set_lu_cache_size, set_mumps_cache_size, set_num_cache_size, set_spqr_cache_size, set_supernodal,
    set_token_cache_size, set_umf_cache_size)
from korvane.factor import Factor  # noqa: E402
from korvane.ldl import LDLFactor, ldl_factor, ldl_inertia, ldl_slogdet, ldl_solve  # noqa: E402
from korvane.lu import LUFactor, lu_factor, lu_logdet, lu_rcond, lu_slogdet, lu_solve  # noqa: E402
from korvane.qr import QRFactor, lstsq, qr_factor, qr_rank, qr_solve  # noqa: E402
from korvane.sparse import matvec, quadratic_form, spsolve  # noqa: E402

__all__ = [
    "cho_solve", "cho_logdet", "cho_selinv", "cho_updown_solve", "cho_factor", "cho_rcond",
    "lu_solve", "lu_logdet", "lu_slogdet", "lu_factor", "lu_rcond",
    "qr_solve", "lstsq", "qr_factor", "qr_rank", "QRFactor",
    "ldl_solve", "ldl_slogdet", "ldl_inertia", "ldl_factor", "LDLFactor", "spsolve", "matvec", "quadratic_form",
    "Factor", "CholFactor", "LUFactor",
    "clear_cache", "cache_size", "factorization_count", "set_lu_cache_size", "set_umf_cache_size",
    "set_mumps_cache_size", "set_spqr_cache_size",
    "set_num_cache_size", "set_token_cache_size", "set_supernodal", "set_cache_memory_limit",
    "cache_memory_limit", "cache_info", "num_threads", "TARGETS", "register_targets", "export_safety_checks",
]
