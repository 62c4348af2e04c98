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


def sharded_batch(args):
    """(mesh, axis) when a batch is explicitly sharded over a mesh axis."""
    for a in args:
        sharding = getattr(jax.typeof(a), "sharding", None) if hasattr(jax, "typeof") else None
        spec = getattr(sharding, "spec", ())
        if len(spec) and spec[0] is not None:
            return sharding.mesh, spec[0]
    return None, None


def sequential(f, axis_size, in_batched, args):
    """Loop over the vmapped axis, calling f on each element. A batch sharded
    over a mesh (explicit sharding) is looped on each device over its own
    slice, instead of being gathered."""
    args = [_broadcast(a, bt, axis_size) for a, bt in zip(args, in_batched)]
    mesh, axis = sharded_batch(args)
    loop = lambda *xs: jax.lax.map(lambda ys: f(*ys), tuple(xs))  # noqa: E731
    if mesh is None:
        return loop(*args)
    spec = jax.sharding.PartitionSpec(axis)
    # Broadcast pattern operands are sliced, not moved.
    args = [jax.sharding.reshard(a, jax.sharding.NamedSharding(mesh, spec)) for a in args]
    return jax.shard_map(loop, mesh=mesh, in_specs=tuple(spec for _ in args), out_specs=spec)(*args)


def fold_columns(b, core_ndim, call):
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
