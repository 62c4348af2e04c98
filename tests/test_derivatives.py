"""Derivatives of ln|det A| of general matrices, with its sign or phase,
against dense jnp.linalg on real matrices of the collection and generated ones."""
import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.test_util import check_grads

import korvane as kv
from conftest import load_matrix, random_general

SOLVERS = ["klu", "umfpack"]


def coo_of(A):
    A = sp.coo_matrix(A)
    return A.row.astype(np.int32), A.col.astype(np.int32), A.data.astype(np.result_type(A.data, np.float64))


def dense(Ai, Aj, Ax, n):
    return jnp.zeros((n, n), Ax.dtype).at[Ai, Aj].add(Ax)


def generated():
    neg = random_general(25, seed=5)
    assert np.linalg.slogdet(neg)[0] < 0
    cplx = random_general(20, seed=3) + 1j * random_general(20, seed=4)
    # near-singular: one singular value 1e-8 of the largest
    rng = np.random.default_rng(2)
    U, _, V = np.linalg.svd(rng.normal(size=(15, 15)))
    near = U @ np.diag(np.r_[np.ones(14), 1e-8]) @ V
    return [("negative det", neg), ("complex", cplx), ("near-singular", near)]


def collection():
    return ["west0067", "cage5", "bfwa62", "impcol_a", "arrow", "west0479", "rajat19", "adder_dcop_05"]


def check_against_dense(A, solver):
    Ai, Aj, Ax = coo_of(A)
    n = A.shape[0]
    cond = np.linalg.cond(np.asarray(sp.coo_matrix(A).toarray()))
    tol = 1e-13 * cond
    g = jax.grad(lambda v: kv.lu_slogdet(Ai, Aj, v, n=n, solver=solver)[1])(Ax)
    ref = jax.grad(lambda v: jnp.linalg.slogdet(dense(Ai, Aj, v, n))[1])(Ax)
    np.testing.assert_allclose(g, ref, atol=tol * np.abs(ref).max(), rtol=0)
    np.testing.assert_allclose(jax.grad(lambda v: kv.lu_logdet(Ai, Aj, v, n=n, solver=solver))(Ax), g, rtol=1e-12)
    # forward mode, and the sign's (phase's) derivative for complex A
    t = np.random.default_rng(0).normal(size=Ax.shape).astype(Ax.dtype)
    _, (ds, dl) = jax.jvp(lambda v: kv.lu_slogdet(Ai, Aj, v, n=n, solver=solver), (Ax,), (t,))
    _, (rs, rl) = jax.jvp(lambda v: jnp.linalg.slogdet(dense(Ai, Aj, v, n)), (Ax,), (t,))
    np.testing.assert_allclose(dl, rl, atol=tol * max(abs(float(rl)), 1.0))
    np.testing.assert_allclose(ds, rs, atol=tol)


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("case", range(3), ids=[c for c, _ in generated()])
def test_generated_matrices(case, solver):
    name, A = generated()[case]
    check_against_dense(A, solver)
    if name != "near-singular":  # finite differences lose the near-singular one
        Ai, Aj, Ax = coo_of(A)
        check_grads(lambda v: kv.lu_slogdet(Ai, Aj, v, n=A.shape[0], solver=solver)[1], (Ax,), order=1,
                    modes=("fwd", "rev"))


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("name", collection())
def test_collection_matrices(name, solver):
    check_against_dense(load_matrix(name).astype(np.float64), solver)


@pytest.mark.parametrize("solver", SOLVERS)
def test_factor_objects_vmap_and_second_derivative(solver):
    A = random_general(12, seed=5)
    Ai, Aj, Ax = coo_of(A)
    ref = jax.grad(lambda v: kv.lu_slogdet(Ai, Aj, v, n=12, solver=solver)[1])(Ax)
    for kind in ("logdet", "slogdet"):
        def f(v):
            out = getattr(kv.lu_factor(Ai, Aj, v, n=12, solver=solver), kind)()
            return out if kind == "logdet" else out[1]
        np.testing.assert_allclose(jax.grad(f)(Ax), ref, rtol=1e-12)
        np.testing.assert_allclose(jax.jit(jax.grad(f))(Ax), ref, rtol=1e-12)
    batch = jnp.stack([Ax, 2 * Ax, -Ax])
    gs = jax.vmap(jax.grad(lambda v: kv.lu_logdet(Ai, Aj, v, n=12, solver=solver)))(batch)
    np.testing.assert_allclose(gs[1], ref / 2, rtol=1e-12)
    np.testing.assert_allclose(gs[2], -ref, rtol=1e-12)
    with pytest.raises(ValueError, match="korvane.lu_slogdet is not differentiable: its second derivative"):
        jax.hessian(lambda v: kv.lu_slogdet(Ai, Aj, v, n=12, solver=solver)[1])(Ax)


def test_block_triangular_entries_get_their_exact_zero():
    # Entries above the diagonal blocks of a block triangular A do not enter det A.
    A = np.array([[2.0, 5.0, 1.0], [0.0, 3.0, 0.0], [0.0, 1.0, 4.0]])
    Ai, Aj, Ax = coo_of(A)
    for solver in SOLVERS:
        g = jax.grad(lambda v: kv.lu_logdet(Ai, Aj, v, n=3, solver=solver))(Ax)
        np.testing.assert_allclose(g, np.linalg.inv(A).T[Ai, Aj], atol=1e-15)
