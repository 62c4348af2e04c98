"""Raw calls of the korvane_cpp handler targets through ``jax.ffi.ffi_call``.

Each function here is one custom call with the target's operands and
attributes; shapes follow the targets' contracts. The JAX-native API in
``korvane.cholesky`` and ``korvane.lu`` is built on these.
"""
import functools

import jax
import numpy as np

import korvane_cpp

from korvane import _engines
from korvane._partition import batch_partitioned
from korvane._registry import register_targets

register_targets()

def _attr(value):
    if isinstance(value, (list, tuple, np.ndarray)):
        return np.asarray(value, dtype=np.int64)
    return np.int64(value)


def call(target, results, *operands, **attrs):
    """One custom call of ``target``; ``results`` are ShapeDtypeStructs. Several
    results come back as a tuple (older JAX returns a list), so that derivative
    rules see one structure."""
    out = jax.ffi.ffi_call(target, results)(*operands, **{k: _attr(v) for k, v in attrs.items()})
    return tuple(out) if isinstance(out, list) else out


def _like(x):
    return jax.ShapeDtypeStruct(x.shape, x.dtype)


def real_dtype(dtype):
    """The real type of log-determinants of values of this type."""
    return np.finfo(dtype).dtype


def _real(shape, values):
    return jax.ShapeDtypeStruct(shape, real_dtype(values.dtype))


def _scalar(values):
    return _real((), values)


_TOKEN = jax.ShapeDtypeStruct((2,), np.int64)

# The module's table of targets: (name, engine, kind, value type), in table order.
_TARGETS = {(engine, kind, dtype): name for name, engine, kind, dtype in korvane_cpp._targets}
# Name of the solve attribute per engine.
OP_ATTR = _engines.op_attrs()


def target(engine, kind, values):
    """The target of this engine and kind for the value type of `values`."""
    return _TARGETS[engine, kind, np.dtype(values.dtype).name]


def solve(engine, Ai, Aj, Ax, b, op):
    return call(target(engine, "solve", b), _like(b), Ai, Aj, Ax, b, **{OP_ATTR[engine]: op})


@functools.lru_cache(maxsize=None)
def _rows_solve_op(engine, kind, op, n_pattern, bdim):
    """A solve whose b and x lead with the batch: solve_batched (Ax (batch,
    nnz) as well, its nnz factor the pattern's z) or solve_stacked (one Ax,
    replicated with the pattern); b and x share their other dims."""
    def f(*operands):
        b = operands[-1]
        return call(target(engine, kind, b), _like(b), *operands, **{OP_ATTR[engine]: op})
    rest = " ".join("nk"[: bdim - 1])
    pattern = ", ".join(["z"] * n_pattern)
    values = "b z, " if kind == "solve_batched" else ""
    return batch_partitioned(f, n_pattern, f"{pattern}, {values}b {rest} -> b {rest}")


def solve_batched(engine, Ai, Aj, Ax, b, op):
    return _rows_solve_op(engine, "solve_batched", op, 2, b.ndim)(Ai, Aj, Ax, b)


def solve_stacked(engine, Ai, Aj, Ax, b, op):
    """x[s] = A^-1 b[s] for right-hand sides b (s, n) or (s, n, k) stacked on
    the leading axis, one matrix: one solve of every column where it lies."""
    return _rows_solve_op(engine, "solve_stacked", op, 3, b.ndim)(Ai, Aj, Ax, b)


def logdet(engine, Ai, Aj, Ax, n):
    return call(target(engine, "logdet", Ax), _scalar(Ax), Ai, Aj, Ax, n=n)


@functools.lru_cache(maxsize=None)
def _logdet_batched_op(engine, n):
    if engine == "cholmod":
        # The Cholesky engine batches log-determinants through its chained solve.
        def f(Ai, Aj, Ax):
            return factor_solve_batched(Ai, Aj, Ax, (), [], [], n, want_logdet=True)[-1]
    else:
        def f(Ai, Aj, Ax):
            return call(target(engine, "logdet_batched", Ax), _real(Ax.shape[:1], Ax), Ai, Aj, Ax, n=n)
    return batch_partitioned(f, 2, "z, z, b z -> b")


def logdet_batched(engine, Ai, Aj, Ax, n):
    return _logdet_batched_op(engine, n)(Ai, Aj, Ax)


def factor(engine, Ai, Aj, Ax, n):
    return call(target(engine, "factor", Ax), _TOKEN, Ai, Aj, Ax, n=n)


@functools.lru_cache(maxsize=None)
def _factor_batched_op(engine, n):
    def f(Ai, Aj, Ax):
        tokens = jax.ShapeDtypeStruct((Ax.shape[0],) + _TOKEN.shape, _TOKEN.dtype)
        return call(target(engine, "factor_batched", Ax), tokens, Ai, Aj, Ax, n=n)
    return batch_partitioned(f, 2, "z, z, b z -> b t")


def factor_batched(engine, Ai, Aj, Ax, n):
    """A token (batch, 2) for each value row of Ax (batch, nnz)."""
    return _factor_batched_op(engine, n)(Ai, Aj, Ax)


# Token calls take the value type of the factorization a token addresses
# from b, or from `like` (any array of that type; float64 by default).
_F64 = np.zeros((), np.float64)

def solve_factor(engine, token, b, op):
    return call(target(engine, "solve_factor", b), _like(b), token, b, **{OP_ATTR[engine]: op})


@functools.lru_cache(maxsize=None)
def _token_rows_solve_op(engine, kind, op, shared, bdim):
    """A token solve whose b and x lead with the batch: solve_factor_batched
    (one token per element, or one shared) or solve_factor_stacked (one)."""
    def f(token, b):
        return call(target(engine, kind, b), _like(b), token, b, **{OP_ATTR[engine]: op})
    rest = " ".join("nk"[: bdim - 1])
    if shared:  # one token (2,) for the whole batch: replicated like a pattern
        return batch_partitioned(f, 1, f"t, b {rest} -> b {rest}")
    return batch_partitioned(f, 0, f"b t, b {rest} -> b {rest}")


def solve_factor_batched(engine, token, b, op):
    return _token_rows_solve_op(engine, "solve_factor_batched", op, token.ndim == 1, b.ndim)(token, b)


def solve_factor_stacked(engine, token, b, op):
    """solve_stacked with a held factor's token (2,)."""
    return _token_rows_solve_op(engine, "solve_factor_stacked", op, True, b.ndim)(token, b)


def logdet_factor(engine, token, like=_F64):
    return call(target(engine, "logdet_factor", like), _scalar(like), token)


@functools.lru_cache(maxsize=None)
def _logdet_factor_batched_op(engine, dtype):
    like = np.zeros((), dtype)

    def f(token):
        return call(target(engine, "logdet_factor_batched", like), _real(token.shape[:1], like), token)
    return batch_partitioned(f, 0, "b t -> b")


def logdet_factor_batched(engine, token, like=_F64):
    return _logdet_factor_batched_op(engine, np.dtype(like.dtype))(token)


def slogdet(engine, Ai, Aj, Ax, n):
    return call(target(engine, "slogdet", Ax), (jax.ShapeDtypeStruct((), Ax.dtype), _scalar(Ax)), Ai, Aj, Ax, n=n)


def slogdet_factor(engine, token, like=_F64):
    return call(target(engine, "slogdet_factor", like), (jax.ShapeDtypeStruct((), like.dtype), _scalar(like)),
                token)


def inverse_norm(engine, Ai, Aj, Ax, n):
    return call(target(engine, "inverse_norm", Ax), _scalar(Ax), Ai, Aj, Ax, n=n)


def inverse_norm_factor(engine, token, like=_F64):
    return call(target(engine, "inverse_norm_factor", like), _scalar(like), token)


_COUNTS = jax.ShapeDtypeStruct((3,), np.int64)


def inertia(engine, Ai, Aj, Ax, n):
    return call(target(engine, "inertia", Ax), _COUNTS, Ai, Aj, Ax, n=n)


def inertia_factor(engine, token, like=_F64):
    return call(target(engine, "inertia_factor", like), _COUNTS, token)


def logdet_grad(engine, Ai, Aj, Ax, n):
    return call(target(engine, "logdet_grad", Ax), jax.ShapeDtypeStruct((Ai.shape[0],), Ax.dtype), Ai, Aj, Ax, n=n)


def selinv(Ai, Aj, Ax, n):
    return call(target("cholmod", "selinv", Ax), jax.ShapeDtypeStruct((Ai.shape[0],), Ax.dtype), Ai, Aj, Ax, n=n)


def _indefinite_results(Ax):
    """(z, sign, ln |det|, trusted) for value rows Ax (nnz,) or (batch, nnz)."""
    lead = Ax.shape[:-1]
    return (jax.ShapeDtypeStruct(Ax.shape, Ax.dtype), jax.ShapeDtypeStruct(lead, Ax.dtype), _real(lead, Ax),
            jax.ShapeDtypeStruct(lead, np.int32))


def indefinite_selinv(Ai, Aj, Ax, n):
    """(Z at the entries, sign, ln |det|, trusted) of a symmetric matrix that
    need not be definite (upper triangle), by block LDL'."""
    return call(target("cholmod", "indefinite_selinv", Ax), _indefinite_results(Ax), Ai, Aj, Ax, n=n)


@functools.lru_cache(maxsize=None)
def _indefinite_selinv_batched_op(n):
    def f(Ai, Aj, Ax):
        return call(target("cholmod", "indefinite_selinv_batched", Ax), _indefinite_results(Ax), Ai, Aj, Ax, n=n)
    return batch_partitioned(f, 2, "z, z, b z -> b z, b, b, b")


def indefinite_selinv_batched(Ai, Aj, Ax, n):
    return _indefinite_selinv_batched_op(n)(Ai, Aj, Ax)


def selinv_jvp(Ai, Aj, Ax, dAx, n, fold):
    out = jax.ShapeDtypeStruct((Ai.shape[0],), Ax.dtype)
    return call(target("cholmod", "selinv_jvp", Ax), (out, out), Ai, Aj, Ax, dAx, n=n, fold=int(bool(fold)))


@functools.lru_cache(maxsize=None)
def _entries_batched_op(engine, kind, n, fold=None):
    """A batched target of value rows (batch, nnz) -> one value per entry
    (batch, nnz): with fold, the selected inverse and its tangent; for
    selinv_batched, also each element's ln det (batch,)."""
    attrs = {"n": n} if fold is None else {"n": n, "fold": int(bool(fold))}
    rows = ", ".join(["b z"] * (1 if fold is None else 2))
    outs = rows + (", b" if kind == "selinv_batched" else "")

    def f(Ai, Aj, *values):
        entries = jax.ShapeDtypeStruct(values[0].shape, values[0].dtype)
        results = [entries] * (1 if fold is None else 2)
        if kind == "selinv_batched":
            results.append(_real(values[0].shape[:1], values[0]))
        return call(target(engine, kind, values[0]), results[0] if len(results) == 1 else tuple(results), Ai, Aj,
                    *values, **attrs)
    return batch_partitioned(f, 2, f"z, z, {rows} -> {outs}")


def logdet_grad_batched(engine, Ai, Aj, Ax, n):
    return _entries_batched_op(engine, "logdet_grad_batched", n)(Ai, Aj, Ax)


def selinv_batched(Ai, Aj, Ax, n):
    """(Z at the entries, ln det) of each row of Ax, from one factorization each."""
    return _entries_batched_op("cholmod", "selinv_batched", n)(Ai, Aj, Ax)


def selinv_jvp_batched(Ai, Aj, Ax, dAx, n, fold):
    return _entries_batched_op("cholmod", "selinv_jvp_batched", n, bool(fold))(Ai, Aj, Ax, dAx)


def updown_solve(Ai, Aj, Ax, C, b, mode, downdate):
    return call(target("cholmod", "updown_solve", b), (_like(b), _scalar(b)), Ai, Aj, Ax, C, b, mode=mode,
                downdate=int(bool(downdate)))


def factor_solve(Ai, Aj, Ax, rhs, mode_chain, chain_lens, n, want_logdet=False):
    results = [_like(r) for r in rhs] + ([_scalar(Ax)] if want_logdet else [])
    return call(target("cholmod", "factor_solve", Ax), results, Ai, Aj, Ax, *rhs, mode_chain=list(mode_chain),
                chain_lens=list(chain_lens), want_logdet=int(want_logdet), n=n)


def factor_solve_batched(Ai, Aj, Ax, rhs, mode_chain, chain_lens, n, want_logdet=False):
    results = [_like(r) for r in rhs]
    if want_logdet:
        results.append(_real(Ax.shape[:1], Ax))
    return call(target("cholmod", "factor_solve_batched", Ax), results, Ai, Aj, Ax, *rhs,
                mode_chain=list(mode_chain), chain_lens=list(chain_lens), want_logdet=int(want_logdet), n=n)
