"""Sharding rules for the batched custom calls.

Under jax.jit with a batch sharded over a mesh, each device runs the batched
target on its own slice of the batch and the results stay sharded along it;
the pattern operands (Ai, Aj, or a shared token) are replicated. Expressed
with custom_partitioning, since the pattern operands have no batch dimension.
"""
import functools
import inspect

import jax
from jax.experimental.custom_partitioning import custom_partitioning
from jax.interpreters import mlir
from jax.sharding import NamedSharding, PartitionSpec as P

from korvane._compat import custom_partitioning_lowering


def _batch_spec(shape):
    spec = getattr(getattr(shape, "sharding", None), "spec", ())
    return spec[0] if len(spec) else None


def _along(mesh, axis, ndim):
    return NamedSharding(mesh, P(axis, *([None] * (ndim - 1))))


def _shardings(n_pattern, mesh, arg_shapes, result_shape):
    axis = _batch_spec(arg_shapes[n_pattern])
    args = tuple(NamedSharding(mesh, P()) if i < n_pattern else _along(mesh, axis, len(s.shape))
                 for i, s in enumerate(arg_shapes))
    outs = jax.tree_util.tree_map(lambda r: _along(mesh, axis, len(r.shape)), result_shape)
    return args, outs


@functools.lru_cache(maxsize=None)
def batch_partitioned(call, n_pattern, rule):
    """call(*operands), whose first n_pattern operands are the replicated
    pattern and whose other operands and results lead with the batch.
    rule: the Shardy sharding rule, pattern factors named z and t."""
    op = custom_partitioning(call)

    def infer(mesh, arg_shapes, result_shape):
        return _shardings(n_pattern, mesh, arg_shapes, result_shape)[1]

    def partition(mesh, arg_shapes, result_shape):
        args, outs = _shardings(n_pattern, mesh, arg_shapes, result_shape)
        return mesh, call, outs, args

    replicated = tuple(f for f in ("z", "t") if f in rule.split("->")[0].replace(",", " ").split())
    # Older JAX (before Shardy) takes neither a rule nor replication factors;
    # the partition callback alone then decides.
    accepted = inspect.signature(op.def_partition).parameters
    extra = {}
    if "sharding_rule" in accepted:
        extra["sharding_rule"] = rule
    if "need_replication_factors" in accepted:
        extra["need_replication_factors"] = replicated
    partition.korvane = True  # marks korvane's calls for the lowering below
    op.def_partition(partition=partition, infer_sharding_from_operands=infer, **extra)
    return op


def _lower_unpartitioned_without_devices():
    """A batched call lowered inside another primitive's lowering (through
    mlir.lower_fun, as equinox, lineax and optimistix build theirs) meets a
    module with no device assignment, where custom_partitioning's lowering
    stops on an internal assertion. korvane's calls lower there as the plain
    call, as custom_partitioning itself does on one device; everything else
    keeps JAX's rule. Without the JAX internals this relies on, nothing changes."""
    internals = custom_partitioning_lowering()
    if internals is None:
        return
    primitive, original, sharding_context, jaxpr_as_fun = internals

    def rule(ctx, *values, call, partition, **params):
        context = ctx.module_context.axis_context
        if (getattr(partition, "korvane", False) and isinstance(context, sharding_context)
                and context.device_assignment is None):
            return mlir.lower_fun(jaxpr_as_fun(call), multiple_results=True)(ctx, *values)
        return original(ctx, *values, call=call, partition=partition, **params)

    mlir.register_lowering(primitive, rule)


_lower_unpartitioned_without_devices()
