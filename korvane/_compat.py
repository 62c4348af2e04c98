"""The JAX internals korvane relies on, imported here and nowhere else, so that
a JAX release that moves them meets one module.

jax_core, dispatch and effects serve korvane.mpi's effectful primitive (an
ordered effect and its token threading have no public API);
custom_partitioning_lowering serves korvane._partition's lowering of batched
calls inside modules with no device assignment.
"""
from jax._src import core as jax_core  # noqa: F401
from jax._src import dispatch  # noqa: F401
from jax._src import effects  # noqa: F401


def custom_partitioning_lowering():
    """(custom_partitioning's primitive, its lowering rule, the ShardingContext
    type, jaxpr_as_fun), or None on a JAX without them."""
    try:
        from jax._src import custom_partitioning as cp
        from jax._src import sharding_impls
        return (cp.custom_partitioning_p, cp._custom_partitioning_lowering_rule, sharding_impls.ShardingContext,
                jax_core.jaxpr_as_fun)
    except (ImportError, AttributeError):
        return None
