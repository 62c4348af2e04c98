"""korvane's batched calls inside another primitive's lowering (mlir.lower_fun),
the way equinox, lineax and optimistix build their primitives: no device
assignment is known there."""
import jax
import jax.numpy as jnp
import numpy as np
import pytest
from jax.interpreters import mlir

import korvane as kv
from conftest import coo, laplacian_2d, random_general

try:
    from jax.extend.core import Primitive
except ImportError:  # older JAX
    from jax.core import Primitive


def _primitive(name, impl):
    p = Primitive(name)
    p.def_impl(impl)
    p.def_abstract_eval(lambda *args: jax.core.ShapedArray(args[-1].shape, args[-1].dtype))
    mlir.register_lowering(p, mlir.lower_fun(impl, multiple_results=False))
    return p


A = laplacian_2d(4, shift=0.5)
Ui, Uj, Ux = coo(A, upper=True)
G = random_general(16, seed=3)
Gi, Gj, Gx = coo(G)

CALLS = {
    "lu_solve": (lambda x, b: kv.lu_solve(Gi, Gj, x, b), Gx, lambda x: np.asarray(G) * (x[0] / Gx[0])),
    "cho_solve": (lambda x, b: kv.cho_solve(Ui, Uj, x, b), Ux, lambda x: A.toarray() * (x[0] / Ux[0])),
    "cho_logdet": (lambda x, b: kv.cho_logdet(Ui, Uj, x, n=16) * b, Ux, None),
}


@pytest.mark.parametrize("name", list(CALLS))
def test_batched_calls_inside_a_primitive_lowering(name):
    call, values, dense = CALLS[name]
    batched = _primitive(f"korvane_test_{name}", lambda x, b: jax.vmap(call)(x, b))
    X = jnp.stack([values, 2 * values, 3 * values])
    B = jnp.asarray(np.random.default_rng(0).normal(size=(3, 16)))
    got = jax.jit(batched.bind)(X, B)
    want = jax.vmap(call)(X, B)
    np.testing.assert_allclose(got, want, rtol=1e-12)
    if dense is not None:
        np.testing.assert_allclose(got[1], np.linalg.solve(dense(X[1]), B[1]), rtol=1e-10)
    # and a vmap whose rule binds it again, under jit
    single = _primitive(f"korvane_test_single_{name}", call)
    jax.interpreters.batching.primitive_batchers[single] = lambda args, dims: (
        batched.bind(*(jnp.moveaxis(a, d, 0) if d is not None else jnp.broadcast_to(a, (3,) + a.shape)
                       for a, d in zip(args, dims))), 0)
    np.testing.assert_allclose(jax.jit(jax.vmap(single.bind))(X, B), want, rtol=1e-12)
