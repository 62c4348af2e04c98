"""Raw calls of the korvane_cpp handler targets through ``jax.ffi.ffi_call``.

Each function here is one custom call with the target's operands and
attributes; shapes follow the targets' contracts. The JAX-native API in
``korvane.cholesky`` and ``korvane.lu`` is built on these.

Every function takes ``throw`` (keyword, default True). With throw=True it
returns what the operation gives and a numerical failure (a matrix not
positive definite, singular, or with NaN or Inf among its values) raises;
with throw=False it returns ``(results..., status)``: an int32 per matrix
(0 ok, 1 the factorization failed, 2 non-finite values), the failed
matrices' results NaN (counts -1, tokens empty). Bad arguments raise either way.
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
    if isinstance(value, (float, np.floating)):
        return np.float64(value)  # a real attribute (spqr's tol)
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

# The module's table of targets: (name, engine, kind, value type), in table
# order, and beside each row the names a call is built from: None for the
# fixed table (called by the forms below), else (operands, results, attributes).
_TARGETS = {}
_LAYOUT_TARGETS = {}
for (_name, _engine, _kind, _dtype), _form in zip(korvane_cpp._targets, korvane_cpp._target_calls):
    if _form is None:
        _TARGETS[_engine, _kind, _dtype] = _name
    else:
        _LAYOUT_TARGETS[_engine, _kind, _dtype] = (_name,) + tuple(_form)
# Name of the solve attribute per engine (tests/test_engines.py checks it against the solve targets' own).
OP_ATTR = _engines.op_attrs()

# The source attribute: COO operands (Ai, Aj, Ax) or a factor token; the
# layout attribute: one system, a batch (everything leads with it), or
# right-hand sides stacked on a leading axis for one matrix.
COO, TOKEN = 0, 1
ONE, BATCH, STACKED = 0, 1, 2


def target(engine, kind, values):
    """The fixed-table target of this engine and kind for the value type of `values`."""
    return _TARGETS[engine, kind, np.dtype(values.dtype).name]


def _fixed(engine, kind, values, throw):
    """The fixed-table target that serves this call (throw=True only), or None."""
    return _TARGETS.get((engine, kind, np.dtype(values.dtype).name)) if throw else None


def layout_target(engine, kind, values):
    """(name, operands, results, attributes) of the target of this engine and
    operation for the value type of `values`."""
    return _LAYOUT_TARGETS[engine, kind, np.dtype(values.dtype).name]


def layout_call(engine, kind, values, source, layout, throw, operands, results, status_shape=(), **attrs):
    """One call of the layout-reading target of (engine, kind): the
    operation's results (ShapeDtypeStructs) then its status, int32 of
    status_shape; returns (results..., status). Checked against the table:
    the operand count for the source, and the attribute names."""
    name, want_operands, want_results, want_attrs = layout_target(engine, kind, values)
    matrix = 3 if source == COO else 1
    fixed = [o for o in want_operands if not o.endswith("*")]
    if not any(o.endswith("*") for o in want_operands) and len(operands) != len(fixed) - 1 + matrix:
        raise TypeError(f"{name} takes {len(fixed) - 1 + matrix} operands with source {source}, got {len(operands)}")
    attrs = dict(source=source, layout=layout, throw=int(bool(throw)), **attrs)
    if set(attrs) != set(want_attrs):
        raise TypeError(f"{name} takes the attributes {want_attrs}, got {tuple(attrs)}")
    status = jax.ShapeDtypeStruct(status_shape, np.int32)
    out = call(name, tuple(results) + (status,), *operands, **attrs)
    return out if isinstance(out, tuple) else (out,)


def _returned(out, throw, keep=None):
    """What a function returns from (results..., status): the results alone
    (one unwrapped) with throw, else all of them; keep selects results."""
    results, status = out[:-1], out[-1]
    if keep is not None:
        results = tuple(results[i] for i in keep)
    if throw:
        return results[0] if len(results) == 1 else tuple(results)
    return tuple(results) + (status,)


def _rule(rule, throw, status="b"):
    """A batch sharding rule with the status result appended (throw=False)."""
    return rule if throw else f"{rule}, {status}"


def solve(engine, Ai, Aj, Ax, b, op, *, throw=True):
    fixed = _fixed(engine, "solve", b, throw)
    if fixed:
        return call(fixed, _like(b), Ai, Aj, Ax, b, **{OP_ATTR[engine]: op})
    return _returned(layout_call(engine, "solve", b, COO, ONE, throw, (Ai, Aj, Ax, b), (_like(b),),
                                 **{OP_ATTR[engine]: op}), throw)


@functools.lru_cache(maxsize=None)
def _rows_solve_op(engine, kind, op, n_pattern, bdim, throw=True):
    """A solve whose b and x lead with the batch: solve_batched (Ax (batch,
    nnz) as well, its nnz factor the pattern's z) or solve_stacked (one Ax,
    replicated with the pattern); b and x share their other dims."""
    layout = BATCH if kind == "solve_batched" else STACKED

    def f(*operands):
        b = operands[-1]
        fixed = _fixed(engine, kind, b, throw)
        if fixed:
            return call(fixed, _like(b), *operands, **{OP_ATTR[engine]: op})
        status = b.shape[:1] if layout == BATCH else ()
        return _returned(layout_call(engine, "solve", b, COO, layout, throw, operands, (_like(b),), status,
                                     **{OP_ATTR[engine]: op}), throw)
    if layout == STACKED and not throw:
        return f  # one matrix: its status has no batch to shard along
    rest = " ".join("nk"[: bdim - 1])
    pattern = ", ".join(["z"] * n_pattern)
    values = "b z, " if kind == "solve_batched" else ""
    return batch_partitioned(f, n_pattern, _rule(f"{pattern}, {values}b {rest} -> b {rest}", throw))


def solve_batched(engine, Ai, Aj, Ax, b, op, *, throw=True):
    return _rows_solve_op(engine, "solve_batched", op, 2, b.ndim, throw)(Ai, Aj, Ax, b)


def solve_stacked(engine, Ai, Aj, Ax, b, op, *, throw=True):
    """x[s] = A^-1 b[s] for right-hand sides b (s, n) or (s, n, k) stacked on
    the leading axis, one matrix: one solve of every column where it lies."""
    return _rows_solve_op(engine, "solve_stacked", op, 3, b.ndim, throw)(Ai, Aj, Ax, b)


def logdet(engine, Ai, Aj, Ax, n, *, throw=True):
    fixed = _fixed(engine, "logdet", Ax, throw)
    if fixed:
        return call(fixed, _scalar(Ax), Ai, Aj, Ax, n=n)
    return _returned(layout_call(engine, "logdet", Ax, COO, ONE, throw, (Ai, Aj, Ax), (_scalar(Ax),), n=n), throw)


@functools.lru_cache(maxsize=None)
def _logdet_batched_op(engine, n, throw=True):
    def f(Ai, Aj, Ax):
        if throw and _fixed(engine, "factor_solve_batched", Ax, throw):
            # The Cholesky engine's fixed table batches log-determinants through its chained solve.
            return factor_solve_batched(Ai, Aj, Ax, (), [], [], n, want_logdet=True)[-1]
        fixed = _fixed(engine, "logdet_batched", Ax, throw)
        if fixed:
            return call(fixed, _real(Ax.shape[:1], Ax), Ai, Aj, Ax, n=n)
        return _returned(layout_call(engine, "logdet", Ax, COO, BATCH, throw, (Ai, Aj, Ax), (_real(Ax.shape[:1], Ax),),
                                     Ax.shape[:1], n=n), throw)
    return batch_partitioned(f, 2, _rule("z, z, b z -> b", throw))


def logdet_batched(engine, Ai, Aj, Ax, n, *, throw=True):
    return _logdet_batched_op(engine, n, throw)(Ai, Aj, Ax)


def factor(engine, Ai, Aj, Ax, n, *, throw=True):
    fixed = _fixed(engine, "factor", Ax, throw)
    if fixed:
        return call(fixed, _TOKEN, Ai, Aj, Ax, n=n)
    return _returned(layout_call(engine, "factor", Ax, COO, ONE, throw, (Ai, Aj, Ax), (_TOKEN,), n=n), throw)


@functools.lru_cache(maxsize=None)
def _factor_batched_op(engine, n, throw=True):
    def f(Ai, Aj, Ax):
        tokens = jax.ShapeDtypeStruct((Ax.shape[0],) + _TOKEN.shape, _TOKEN.dtype)
        return _returned(layout_call(engine, "factor", Ax, COO, BATCH, throw, (Ai, Aj, Ax), (tokens,), Ax.shape[:1],
                                     n=n), throw)
    return batch_partitioned(f, 2, _rule("z, z, b z -> b t", throw))


def factor_batched(engine, Ai, Aj, Ax, n, *, throw=True):
    """A token (batch, 2) for each value row of Ax (batch, nnz)."""
    return _factor_batched_op(engine, n, throw)(Ai, Aj, Ax)


# Token calls take the value type of the factorization a token addresses
# from b, or from `like` (any array of that type; float64 by default). The
# order attribute of a token call is the token's own (-1).
_F64 = np.zeros((), np.float64)
_HELD = -1

def solve_factor(engine, token, b, op, *, throw=True):
    fixed = _fixed(engine, "solve_factor", b, throw)
    if fixed:
        return call(fixed, _like(b), token, b, **{OP_ATTR[engine]: op})
    return _returned(layout_call(engine, "solve", b, TOKEN, ONE, throw, (token, b), (_like(b),),
                                 **{OP_ATTR[engine]: op}), throw)


@functools.lru_cache(maxsize=None)
def _token_rows_solve_op(engine, kind, op, shared, bdim, throw=True):
    """A token solve whose b and x lead with the batch: solve_factor_batched
    (one token per element, or one shared) or solve_factor_stacked (one)."""
    layout = BATCH if kind == "solve_factor_batched" else STACKED

    def f(token, b):
        fixed = _fixed(engine, kind, b, throw)
        if fixed:
            return call(fixed, _like(b), token, b, **{OP_ATTR[engine]: op})
        status = b.shape[:1] if layout == BATCH else ()
        return _returned(layout_call(engine, "solve", b, TOKEN, layout, throw, (token, b), (_like(b),), status,
                                     **{OP_ATTR[engine]: op}), throw)
    if layout == STACKED and not throw:
        return f
    rest = " ".join("nk"[: bdim - 1])
    if shared:  # one token (2,) for the whole batch: replicated like a pattern
        return batch_partitioned(f, 1, _rule(f"t, b {rest} -> b {rest}", throw))
    return batch_partitioned(f, 0, _rule(f"b t, b {rest} -> b {rest}", throw))


def solve_factor_batched(engine, token, b, op, *, throw=True):
    return _token_rows_solve_op(engine, "solve_factor_batched", op, token.ndim == 1, b.ndim, throw)(token, b)


def solve_factor_stacked(engine, token, b, op, *, throw=True):
    """solve_stacked with a held factor's token (2,)."""
    return _token_rows_solve_op(engine, "solve_factor_stacked", op, True, b.ndim, throw)(token, b)


def logdet_factor(engine, token, like=_F64, *, throw=True):
    fixed = _fixed(engine, "logdet_factor", like, throw)
    if fixed:
        return call(fixed, _scalar(like), token)
    return _returned(layout_call(engine, "logdet", like, TOKEN, ONE, throw, (token,), (_scalar(like),), n=_HELD),
                     throw)


@functools.lru_cache(maxsize=None)
def _logdet_factor_batched_op(engine, dtype, throw=True):
    like = np.zeros((), dtype)

    def f(token):
        fixed = _fixed(engine, "logdet_factor_batched", like, throw)
        if fixed:
            return call(fixed, _real(token.shape[:1], like), token)
        return _returned(layout_call(engine, "logdet", like, TOKEN, BATCH, throw, (token,),
                                     (_real(token.shape[:1], like),), token.shape[:1], n=_HELD), throw)
    return batch_partitioned(f, 0, _rule("b t -> b", throw))


def logdet_factor_batched(engine, token, like=_F64, *, throw=True):
    return _logdet_factor_batched_op(engine, np.dtype(like.dtype), throw)(token)


def _slogdet_results(values):
    return (jax.ShapeDtypeStruct((), values.dtype), _scalar(values))


def slogdet(engine, Ai, Aj, Ax, n, *, throw=True):
    return _returned(layout_call(engine, "slogdet", Ax, COO, ONE, throw, (Ai, Aj, Ax), _slogdet_results(Ax), n=n),
                     throw)


def slogdet_factor(engine, token, like=_F64, *, throw=True):
    return _returned(layout_call(engine, "slogdet", like, TOKEN, ONE, throw, (token,), _slogdet_results(like),
                                 n=_HELD), throw)


def inverse_norm(engine, Ai, Aj, Ax, n, *, throw=True):
    return _returned(layout_call(engine, "inverse_norm", Ax, COO, ONE, throw, (Ai, Aj, Ax), (_scalar(Ax),), n=n),
                     throw)


def inverse_norm_factor(engine, token, like=_F64, *, throw=True):
    return _returned(layout_call(engine, "inverse_norm", like, TOKEN, ONE, throw, (token,), (_scalar(like),),
                                 n=_HELD), throw)


_COUNTS = jax.ShapeDtypeStruct((3,), np.int64)


def inertia(engine, Ai, Aj, Ax, n, *, throw=True):
    return _returned(layout_call(engine, "inertia", Ax, COO, ONE, throw, (Ai, Aj, Ax), (_COUNTS,), n=n), throw)


def inertia_factor(engine, token, like=_F64, *, throw=True):
    return _returned(layout_call(engine, "inertia", like, TOKEN, ONE, throw, (token,), (_COUNTS,), n=_HELD), throw)


def _entries(Ai, Ax):
    return jax.ShapeDtypeStruct((Ai.shape[0],), Ax.dtype)


def logdet_grad(engine, Ai, Aj, Ax, n, *, throw=True):
    return _returned(layout_call(engine, "logdet_grad", Ax, COO, ONE, throw, (Ai, Aj, Ax), (_entries(Ai, Ax),), n=n),
                     throw)


def selinv(Ai, Aj, Ax, n, *, throw=True):
    fixed = _fixed("cholmod", "selinv", Ax, throw)
    if fixed:
        return call(fixed, _entries(Ai, Ax), Ai, Aj, Ax, n=n)
    return _returned(layout_call("cholmod", "selinv", Ax, COO, ONE, throw, (Ai, Aj, Ax),
                                 (_entries(Ai, Ax), _scalar(Ax)), n=n), throw, keep=(0,))


def _indefinite_results(Ax):
    """(z, sign, ln |det|, trusted) for value rows Ax (nnz,) or (batch, nnz)."""
    lead = Ax.shape[:-1]
    return (jax.ShapeDtypeStruct(Ax.shape, Ax.dtype), jax.ShapeDtypeStruct(lead, Ax.dtype), _real(lead, Ax),
            jax.ShapeDtypeStruct(lead, np.int32))


def indefinite_selinv(Ai, Aj, Ax, n, *, throw=True):
    """(Z at the entries, sign, ln |det|, trusted) of a symmetric matrix that
    need not be definite (upper triangle), by block LDL'."""
    return _returned(layout_call("cholmod", "indefinite_selinv", Ax, COO, ONE, throw, (Ai, Aj, Ax),
                                 _indefinite_results(Ax), n=n), throw)


@functools.lru_cache(maxsize=None)
def _indefinite_selinv_batched_op(n, throw=True):
    def f(Ai, Aj, Ax):
        return _returned(layout_call("cholmod", "indefinite_selinv", Ax, COO, BATCH, throw, (Ai, Aj, Ax),
                                     _indefinite_results(Ax), Ax.shape[:1], n=n), throw)
    return batch_partitioned(f, 2, _rule("z, z, b z -> b z, b, b, b", throw))


def indefinite_selinv_batched(Ai, Aj, Ax, n, *, throw=True):
    return _indefinite_selinv_batched_op(n, throw)(Ai, Aj, Ax)


def selinv_jvp(Ai, Aj, Ax, dAx, n, fold, *, throw=True):
    out = _entries(Ai, Ax)
    return _returned(layout_call("cholmod", "selinv_jvp", Ax, COO, ONE, throw, (Ai, Aj, Ax, dAx), (out, out), n=n,
                                 fold=int(bool(fold))), throw)


@functools.lru_cache(maxsize=None)
def _entries_batched_op(engine, kind, n, fold=None, throw=True):
    """A batched target of value rows (batch, nnz) -> one value per entry
    (batch, nnz): with fold, the selected inverse and its tangent; for
    selinv, also each element's ln det (batch,)."""
    attrs = {"n": n} if fold is None else {"n": n, "fold": int(bool(fold))}
    rows = ", ".join(["b z"] * (1 if fold is None else 2))
    outs = rows + (", b" if kind == "selinv" else "")

    def f(Ai, Aj, *values):
        entries = jax.ShapeDtypeStruct(values[0].shape, values[0].dtype)
        results = [entries] * (1 if fold is None else 2)
        if kind == "selinv":
            results.append(_real(values[0].shape[:1], values[0]))
        return _returned(layout_call(engine, kind, values[0], COO, BATCH, throw, (Ai, Aj) + values, results,
                                     values[0].shape[:1], **attrs), throw)
    return batch_partitioned(f, 2, _rule(f"z, z, {rows} -> {outs}", throw))


def logdet_grad_batched(engine, Ai, Aj, Ax, n, *, throw=True):
    return _entries_batched_op(engine, "logdet_grad", n, None, throw)(Ai, Aj, Ax)


def selinv_batched(Ai, Aj, Ax, n, *, throw=True):
    """(Z at the entries, ln det) of each row of Ax, from one factorization each."""
    return _entries_batched_op("cholmod", "selinv", n, None, throw)(Ai, Aj, Ax)


def selinv_jvp_batched(Ai, Aj, Ax, dAx, n, fold, *, throw=True):
    return _entries_batched_op("cholmod", "selinv_jvp", n, bool(fold), throw)(Ai, Aj, Ax, dAx)


def updown_solve(Ai, Aj, Ax, C, b, mode, downdate, *, throw=True):
    results = (_like(b), _scalar(b))
    fixed = _fixed("cholmod", "updown_solve", b, throw)
    if fixed:
        return call(fixed, results, Ai, Aj, Ax, C, b, mode=mode, downdate=int(bool(downdate)))
    return _returned(layout_call("cholmod", "updown_solve", b, COO, ONE, throw, (Ai, Aj, Ax, C, b), results,
                                 mode=mode, downdate=int(bool(downdate))), throw)


def _chained(kind, layout, Ai, Aj, Ax, rhs, mode_chain, chain_lens, n, want_logdet, throw, results, status):
    attrs = dict(mode_chain=list(mode_chain), chain_lens=list(chain_lens), want_logdet=int(want_logdet), n=n)
    fixed = _fixed("cholmod", kind, Ax, throw)
    if fixed:
        return call(fixed, results, Ai, Aj, Ax, *rhs, **attrs)
    out = layout_call("cholmod", "factor_solve", Ax, COO, layout, throw, (Ai, Aj, Ax, *rhs), results, status, **attrs)
    return tuple(out[:-1]) if throw else out


def factor_solve(Ai, Aj, Ax, rhs, mode_chain, chain_lens, n, want_logdet=False, *, throw=True):
    results = [_like(r) for r in rhs] + ([_scalar(Ax)] if want_logdet else [])
    return _chained("factor_solve", ONE, Ai, Aj, Ax, rhs, mode_chain, chain_lens, n, want_logdet, throw, results, ())


def factor_solve_batched(Ai, Aj, Ax, rhs, mode_chain, chain_lens, n, want_logdet=False, *, throw=True):
    results = [_like(r) for r in rhs]
    if want_logdet:
        results.append(_real(Ax.shape[:1], Ax))
    return _chained("factor_solve_batched", BATCH, Ai, Aj, Ax, rhs, mode_chain, chain_lens, n, want_logdet, throw,
                    results, Ax.shape[:1])
