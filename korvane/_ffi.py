"""Raw calls of the korvane_cpp handler targets through ``jax.ffi.ffi_call``.

Each function here is one custom call with the target's operands and
attributes; shapes follow the targets' contracts. The JAX-native API in
``korvane.cholesky`` and ``korvane.lu`` is built on these.
"""
import jax
import numpy as np

from korvane._registry import register_targets

register_targets()

F64 = np.float64


def _attr(value):
    if isinstance(value, (list, tuple, np.ndarray)):
        return np.asarray(value, dtype=np.int64)
    return np.int64(value)


def call(target, results, *operands, **attrs):
    """One custom call of ``target``; ``results`` are ShapeDtypeStructs."""
    return jax.ffi.ffi_call(target, results)(*operands, **{k: _attr(v) for k, v in attrs.items()})


def _like(x):
    return jax.ShapeDtypeStruct(x.shape, F64)


def _scalar():
    return jax.ShapeDtypeStruct((), F64)


_TOKEN = jax.ShapeDtypeStruct((2,), np.int64)

# Engine name -> (target prefix, name of the solve attribute).
ENGINES = {"cholmod": ("", "mode"), "klu": ("lu_", "trans"), "umfpack": ("umf_", "trans")}


def solve(engine, Ai, Aj, Ax, b, op):
    prefix, attr = ENGINES[engine]
    return call(prefix + "solve_f64", _like(b), Ai, Aj, Ax, b, **{attr: op})


def solve_batched(engine, Ai, Aj, Ax, b, op):
    prefix, attr = ENGINES[engine]
    return call(prefix + "solve_batched_f64", _like(b), Ai, Aj, Ax, b, **{attr: op})


def logdet(engine, Ai, Aj, Ax, n):
    prefix, _ = ENGINES[engine]
    return call(prefix + "logdet_f64", _scalar(), Ai, Aj, Ax, n=n)


def logdet_batched(engine, Ai, Aj, Ax, n):
    if engine == "cholmod":
        # The Cholesky engine batches log-determinants through its chained solve.
        return factor_solve_batched(Ai, Aj, Ax, (), [], [], n, want_logdet=True)[-1]
    prefix, _ = ENGINES[engine]
    return call(prefix + "logdet_batched_f64", jax.ShapeDtypeStruct(Ax.shape[:1], F64), Ai, Aj, Ax, n=n)


def factor(engine, Ai, Aj, Ax, n):
    prefix, _ = ENGINES[engine]
    return call(prefix + "factor_f64", _TOKEN, Ai, Aj, Ax, n=n)


def solve_factor(engine, token, b, op):
    prefix, attr = ENGINES[engine]
    return call(prefix + "solve_factor_f64", _like(b), token, b, **{attr: op})


def solve_factor_batched(engine, token, b, op):
    prefix, attr = ENGINES[engine]
    return call(prefix + "solve_factor_batched_f64", _like(b), token, b, **{attr: op})


def logdet_factor(engine, token):
    prefix, _ = ENGINES[engine]
    return call(prefix + "logdet_factor_f64", _scalar(), token)


def logdet_factor_batched(engine, token):
    prefix, _ = ENGINES[engine]
    return call(prefix + "logdet_factor_batched_f64", jax.ShapeDtypeStruct(token.shape[:1], F64), token)


def selinv(Ai, Aj, Ax, n):
    return call("selinv_f64", jax.ShapeDtypeStruct((Ai.shape[0],), F64), Ai, Aj, Ax, n=n)


def updown_solve(Ai, Aj, Ax, C, b, mode, downdate):
    return call("updown_solve_f64", (_like(b), _scalar()), Ai, Aj, Ax, C, b, mode=mode,
                downdate=int(bool(downdate)))


def factor_solve(Ai, Aj, Ax, rhs, mode_chain, chain_lens, n, want_logdet=False):
    results = [_like(r) for r in rhs] + ([_scalar()] if want_logdet else [])
    return call("factor_solve_f64", results, Ai, Aj, Ax, *rhs, mode_chain=list(mode_chain),
                chain_lens=list(chain_lens), want_logdet=int(want_logdet), n=n)


def factor_solve_batched(Ai, Aj, Ax, rhs, mode_chain, chain_lens, n, want_logdet=False):
    results = [_like(r) for r in rhs]
    if want_logdet:
        results.append(jax.ShapeDtypeStruct(Ax.shape[:1], F64))
    return call("factor_solve_batched_f64", results, Ai, Aj, Ax, *rhs, mode_chain=list(mode_chain),
                chain_lens=list(chain_lens), want_logdet=int(want_logdet), n=n)
