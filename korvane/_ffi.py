"""Raw calls of the korvane_cpp handler targets through ``jax.ffi.ffi_call``.

Each function here is one custom call with the target's operands and
attributes; shapes follow the targets' contracts. The JAX-native API in
``korvane.cholesky`` and ``korvane.lu`` is built on these.
"""
import jax
import numpy as np

import korvane_cpp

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

# The module's table of targets: (name, engine policy, kind), in table order.
_ENGINE_OF_POLICY = {"Cholmod": "cholmod", "Klu": "klu", "Umfpack": "umfpack"}
TARGET = {(_ENGINE_OF_POLICY[policy], kind): name for name, policy, kind in korvane_cpp._targets}
# Name of the solve attribute per engine.
OP_ATTR = {"cholmod": "mode", "klu": "trans", "umfpack": "trans"}


def solve(engine, Ai, Aj, Ax, b, op):
    return call(TARGET[engine, "solve"], _like(b), Ai, Aj, Ax, b, **{OP_ATTR[engine]: op})


def solve_batched(engine, Ai, Aj, Ax, b, op):
    return call(TARGET[engine, "solve_batched"], _like(b), Ai, Aj, Ax, b, **{OP_ATTR[engine]: op})


def logdet(engine, Ai, Aj, Ax, n):
    return call(TARGET[engine, "logdet"], _scalar(), Ai, Aj, Ax, n=n)


def logdet_batched(engine, Ai, Aj, Ax, n):
    if engine == "cholmod":
        # The Cholesky engine batches log-determinants through its chained solve.
        return factor_solve_batched(Ai, Aj, Ax, (), [], [], n, want_logdet=True)[-1]
    return call(TARGET[engine, "logdet_batched"], jax.ShapeDtypeStruct(Ax.shape[:1], F64), Ai, Aj, Ax, n=n)


def factor(engine, Ai, Aj, Ax, n):
    return call(TARGET[engine, "factor"], _TOKEN, Ai, Aj, Ax, n=n)


def solve_factor(engine, token, b, op):
    return call(TARGET[engine, "solve_factor"], _like(b), token, b, **{OP_ATTR[engine]: op})


def solve_factor_batched(engine, token, b, op):
    return call(TARGET[engine, "solve_factor_batched"], _like(b), token, b, **{OP_ATTR[engine]: op})


def logdet_factor(engine, token):
    return call(TARGET[engine, "logdet_factor"], _scalar(), token)


def logdet_factor_batched(engine, token):
    return call(TARGET[engine, "logdet_factor_batched"], jax.ShapeDtypeStruct(token.shape[:1], F64), token)


def selinv(Ai, Aj, Ax, n):
    return call(TARGET["cholmod", "selinv"], jax.ShapeDtypeStruct((Ai.shape[0],), F64), Ai, Aj, Ax, n=n)


def updown_solve(Ai, Aj, Ax, C, b, mode, downdate):
    return call(TARGET["cholmod", "updown_solve"], (_like(b), _scalar()), Ai, Aj, Ax, C, b, mode=mode,
                downdate=int(bool(downdate)))


def factor_solve(Ai, Aj, Ax, rhs, mode_chain, chain_lens, n, want_logdet=False):
    results = [_like(r) for r in rhs] + ([_scalar()] if want_logdet else [])
    return call(TARGET["cholmod", "factor_solve"], results, Ai, Aj, Ax, *rhs, mode_chain=list(mode_chain),
                chain_lens=list(chain_lens), want_logdet=int(want_logdet), n=n)


def factor_solve_batched(Ai, Aj, Ax, rhs, mode_chain, chain_lens, n, want_logdet=False):
    results = [_like(r) for r in rhs]
    if want_logdet:
        results.append(jax.ShapeDtypeStruct(Ax.shape[:1], F64))
    return call(TARGET["cholmod", "factor_solve_batched"], results, Ai, Aj, Ax, *rhs, mode_chain=list(mode_chain),
                chain_lens=list(chain_lens), want_logdet=int(want_logdet), n=n)
