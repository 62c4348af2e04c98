"""vmap rules for the custom calls.

Every core operation takes operands whose leading dimensions are batch
dimensions (values and right-hand sides of one pattern). Under ``jax.vmap``
a batched ``Ax`` becomes one more batch dimension served by a batched
target; a batched ``b`` alone is folded into right-hand-side columns of one
solve, so the panel threads serve it; batched indices fall back to a loop.
"""
import functools
import math

import jax
import jax.numpy as jnp


def _broadcast(x, batched, size):
    return x if batched else jnp.broadcast_to(x, (size,) + jnp.shape(x))


def sequential(f, axis_size, in_batched, args):
    """Loop over the vmapped axis, calling f on each element."""
    args = [_broadcast(a, bt, axis_size) for a, bt in zip(args, in_batched)]
    return jax.lax.map(lambda xs: f(*xs), tuple(args))


def fold_columns(f, b, core_ndim, call):
    """Solve a batch of right-hand sides b (axis 0) as extra columns of one solve.

    core_ndim is 1 for vector right-hand sides, 2 for (n, k) blocks.
    """
    if core_ndim == 1:
        x = call(jnp.moveaxis(b, 0, -1))
        return jnp.moveaxis(x, -1, 0)
    s, k = b.shape[0], b.shape[-1]
    moved = jnp.moveaxis(b, 0, -2)
    x = call(moved.reshape(moved.shape[:-2] + (s * k,)))
    return jnp.moveaxis(x.reshape(moved.shape), -2, 0)


def flatten_batch(x, nbatch):
    """Merge the first nbatch dimensions into one."""
    return x.reshape((math.prod(x.shape[:nbatch]),) + x.shape[nbatch:])


def cached(fn):
    return functools.lru_cache(maxsize=None)(fn)
