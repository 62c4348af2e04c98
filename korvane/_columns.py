"""Solves whose right-hand sides batch along their columns.

A solve x = fn(*matrix, b) bound through `by_columns` is one primitive whose
batching rule sees where vmap's axis lies. When only b is batched and the
axis lies after b's rows (vmap with in_axes=1 over an (n, k) block, say),
the axis is merged into b's columns by a reshape, which costs nothing, and
the result keeps the axis where it was. JAX's own rules for
custom_linear_solve and custom_vmap move every batch axis to the front
first: a transpose of b on the way in and of x on the way out, a fifth to
two fifths of a many-column solve. Every other batch (the matrix batched
too, or the axis in front) is fn's own vmap, as without the primitive.

Derivatives are fn's: the primitive's JVP is fn's, so its tangents are fn's
linear solves, and its transpose (for jax.linear_transpose) is fn's VJP.
"""
import math

import jax
import jax.numpy as jnp
from jax.interpreters import ad, batching, mlir

try:
    from jax.extend.core import Primitive
except ImportError:  # pragma: no cover - older JAX
    from jax.core import Primitive

_solve_p = Primitive("korvane_solve_columns")


def by_columns(fn, *args):
    """fn(*args), whose last argument is b (n,) or (n, k) and whose result is
    shaped and typed like b. fn must be hashable and the same object for the
    same solve (a cached function): it is the primitive's parameter."""
    return _solve_p.bind(*args, fn=fn)


def _call(*args, fn):
    return fn(*args)


_solve_p.def_impl(_call)
# x has b's shape, type and mesh-varying axes (the callers make all operands
# vary alike before the call).
_solve_p.def_abstract_eval(lambda *avals, fn: avals[-1].update(weak_type=False))
mlir.register_lowering(_solve_p, mlir.lower_fun(_call, multiple_results=False))


def _jvp(primals, tangents, *, fn):
    return jax.jvp(fn, primals, tuple(ad.instantiate_zeros(t) for t in tangents))


def _transpose(ct, *args, fn):
    *matrix, b = args
    if any(ad.is_undefined_primal(m) for m in matrix) or not ad.is_undefined_primal(b):
        raise NotImplementedError("korvane: a solve is linear in its right-hand side only")
    ct = ad.instantiate_zeros(ct)
    _, vjp = jax.vjp(lambda r: fn(*matrix, r), jnp.zeros_like(ct))
    return [None] * len(matrix) + [vjp(ct)[0]]


def _batch(args, dims, *, fn):
    *matrix, b = args
    *matrix_dims, b_dim = dims
    if b_dim is not None and b_dim > 0 and all(d is None for d in matrix_dims):
        x = by_columns(fn, *matrix, b.reshape(b.shape[0], math.prod(b.shape[1:])))  # no -1: n may be 0
        return x.reshape(b.shape), b_dim
    return jax.vmap(fn, in_axes=tuple(dims))(*args), 0


ad.primitive_jvps[_solve_p] = _jvp
ad.primitive_transposes[_solve_p] = _transpose
batching.primitive_batchers[_solve_p] = _batch

try:  # shard_map's replication rules on JAX versions that check replication by rule
    from jax.experimental import shard_map as _shard_map

    if hasattr(_shard_map, "register_standard_check"):
        _shard_map.register_standard_check(_solve_p)
        _shard_map.register_standard_rewrite(_solve_p)
except ImportError:  # pragma: no cover
    pass
