"""JAX-native sparse direct solvers (CHOLMOD, KLU, UMFPACK) through the XLA FFI."""
from korvane._registry import register_targets, TARGETS

register_targets()

__all__ = ["register_targets", "TARGETS"]
