"""Derivatives of ln|det A| of general matrices, with its sign or phase,
against dense jnp.linalg on real matrices of the collection and generated ones."""
import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.test_util import check_grads

import korvane as kv
from conftest import load_matrix, random_general, hermitian_part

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


def check_hessian_against_dense(A, solver):
    """The Hessian of ln|det A| (and its product with a vector), whose entries
    -(inv(A) dA inv(A))(j, i) come from a selected inversion of order 2n."""
    Ai, Aj, Ax = coo_of(A)
    n = A.shape[0]
    cond = np.linalg.cond(np.asarray(sp.coo_matrix(A).toarray()))
    f = lambda v: kv.lu_slogdet(Ai, Aj, v, n=n, solver=solver)[1]  # noqa: E731
    ref_f = lambda v: jnp.linalg.slogdet(dense(Ai, Aj, v, n))[1]  # noqa: E731
    t = jnp.asarray(np.random.default_rng(1).normal(size=Ax.shape).astype(Ax.dtype))
    hvp = jax.jit(lambda v: jax.jvp(jax.grad(f), (v,), (t,))[1])(Ax)
    ref = jax.jvp(jax.grad(ref_f), (Ax,), (t,))[1]
    np.testing.assert_allclose(hvp, ref, atol=1e-13 * cond ** 2 * np.abs(ref).max())
    if not np.iscomplexobj(Ax) and len(Ax) <= 1000:  # whole Hessians of the small ones
        H, ref_H = jax.hessian(f)(Ax), jax.hessian(ref_f)(Ax)
        np.testing.assert_allclose(H, ref_H, atol=1e-13 * cond ** 2 * np.abs(ref_H).max())
        # reverse over reverse, and a batch of value sets
        np.testing.assert_allclose(jax.jacrev(jax.grad(f))(Ax), ref_H, atol=1e-13 * cond ** 2 * np.abs(ref_H).max())
        hvps = jax.vmap(lambda v: jax.jvp(jax.grad(f), (v,), (t,))[1])(jnp.stack([Ax, 2 * Ax]))
        np.testing.assert_allclose(hvps[1], hvp / 4, rtol=1e-9, atol=1e-12 * np.abs(hvp).max())


@pytest.mark.parametrize("solver", SOLVERS)
# rajat19: KLU's block triangular form once matched the block matrix's
# explicit zeros and stopped at a singular block.
@pytest.mark.parametrize("case", ["negative det", "complex", "near-singular", "west0067", "cage5", "rajat19"])
def test_hessian_of_lu_slogdet_against_dense(case, solver):
    A = dict(generated()).get(case)
    check_hessian_against_dense(load_matrix(case).astype(np.float64) if A is None else A, solver)
    if case == "negative det":
        Ai, Aj, Ax = coo_of(A)
        check_grads(lambda v: kv.lu_slogdet(Ai, Aj, v, n=A.shape[0], solver=solver)[1], (Ax,), order=2,
                    modes=("fwd", "rev"))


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
def test_factor_objects_and_vmap(solver):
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


def test_block_triangular_entries_get_their_exact_zero():
    # Entries above the diagonal blocks of a block triangular A do not enter det A.
    A = np.array([[2.0, 5.0, 1.0], [0.0, 3.0, 0.0], [0.0, 1.0, 4.0]])
    Ai, Aj, Ax = coo_of(A)
    for solver in SOLVERS:
        g = jax.grad(lambda v: kv.lu_logdet(Ai, Aj, v, n=3, solver=solver))(Ax)
        np.testing.assert_allclose(g, np.linalg.inv(A).T[Ai, Aj], atol=1e-15)


# ---- the selected inverse's derivative and the Hessian of ln det ---------------------------------

def gmrf(m=5, kappa2=0.3, tau=2.0):
    """The precision of examples/gmrf_likelihood.py at small n: tau (L + kappa^2 I) on an m x m grid."""
    import sys
    import pathlib
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
    from gmrf_likelihood import grid_laplacian_upper
    Ai, Aj, Lx = grid_laplacian_upper(m)
    return Ai, Aj, tau * (Lx + kappa2 * (Ai == Aj)), m * m


def sym_dense(Ai, Aj, v, n):
    D = jnp.zeros((n, n), v.dtype).at[Ai, Aj].add(jnp.where(Ai <= Aj, v, 0))
    return D + jnp.triu(D, 1).T


def test_hessian_of_cho_logdet_against_dense(factor_kind):
    Ai, Aj, Qx, n = gmrf()
    f = lambda v: kv.cho_logdet(Ai, Aj, v, n=n)  # noqa: E731
    ref = jax.hessian(lambda v: jnp.linalg.slogdet(sym_dense(Ai, Aj, v, n))[1])(Qx)
    scale = np.abs(ref).max()
    for hess in (jax.hessian, lambda g: jax.jacfwd(jax.grad(g)), lambda g: jax.jacrev(jax.grad(g))):
        np.testing.assert_allclose(jax.jit(hess(f))(Qx), ref, atol=1e-13 * scale)
    # Hessian-vector product, forward over reverse
    v = np.random.default_rng(1).normal(size=Qx.shape)
    hvp = jax.jvp(jax.grad(f), (Qx,), (v,))[1]
    np.testing.assert_allclose(hvp, ref @ v, atol=1e-12 * scale)
    check_grads(f, (Qx,), order=2, modes=("fwd", "rev"))
    # the same through a factor object
    np.testing.assert_allclose(jax.hessian(lambda v: kv.cho_factor(Ai, Aj, v, n=n).logdet())(Qx), ref,
                               atol=1e-13 * scale)


@pytest.mark.parametrize("layout", ["upper", "full", "lower"])
def test_selinv_derivatives(layout, factor_kind):
    Ai, Aj, Qx, n = gmrf(7)
    Q = np.asarray(sym_dense(Ai, Aj, jnp.asarray(Qx), n))
    lower = layout == "lower"
    A = sp.coo_matrix(Q if layout == "full" else (np.tril(Q) if lower else np.triu(Q)))
    Ri, Rj, Rx = A.row.astype(np.int32), A.col.astype(np.int32), A.data
    f = lambda v: kv.cho_selinv(Ri, Rj, v, n=n, lower=lower)  # noqa: E731
    sym = hermitian_part(Ri, Rj)
    check_grads(lambda v: f(sym(v)), (Rx,), order=1, modes=("fwd", "rev"))
    # dZ = -Z dA Z at the entries, with dA the symmetric matrix of the triangle read
    Z = np.linalg.inv(Q)
    t = np.random.default_rng(2).normal(size=Rx.shape)
    read = (Ri >= Rj) if lower else (Ri <= Rj)
    dA = np.zeros((n, n))
    np.add.at(dA, (Ri[read], Rj[read]), t[read])
    dA = dA + np.tril(dA, -1).T if lower else dA + np.triu(dA, 1).T
    _, dz = jax.jvp(f, (Rx,), (t,))
    np.testing.assert_allclose(dz, -(Z @ dA @ Z)[Ri, Rj], atol=1e-14 * np.abs(Z).max() ** 2)
    # vmap of the derivative over value sets
    batch = jnp.stack([Rx, 2 * Rx])
    dzs = jax.vmap(lambda v: jax.jvp(f, (v,), (t,))[1])(batch)
    np.testing.assert_allclose(dzs[1], dz / 4, rtol=1e-10, atol=1e-15)


def test_selinv_derivatives_of_hermitian_values(factor_kind):
    # A complex Hermitian precision: the 2-D grid with an imaginary coupling.
    Ai, Aj, Qx, n = gmrf(5)
    Hx = Qx + 0.4j * np.where(Ai < Aj, (-1.0) ** Ai, 0.0)

    def dense_hermitian(v):
        D = jnp.zeros((n, n), v.dtype).at[Ai, Aj].add(v)
        return D + jnp.triu(D, 1).conj().T - 1j * jnp.diag(jnp.imag(jnp.diag(D)))

    assert np.linalg.eigvalsh(dense_hermitian(Hx)).min() > 0.1  # still positive definite

    f = lambda v: kv.cho_selinv(Ai, Aj, v, n=n)  # noqa: E731
    ref = lambda v: jnp.linalg.inv(dense_hermitian(v))[Ai, Aj]  # noqa: E731
    rng = np.random.default_rng(4)
    t = rng.normal(size=Hx.shape) + 1j * rng.normal(size=Hx.shape)
    np.testing.assert_allclose(jax.jvp(f, (Hx,), (t,))[1], jax.jvp(ref, (Hx,), (t,))[1], atol=1e-14)
    np.testing.assert_allclose(jax.vjp(f, Hx)[1](t)[0], jax.vjp(ref, Hx)[1](t)[0], atol=1e-14)
    sym = hermitian_part(Ai, Aj)
    check_grads(lambda v: f(sym(v)), (Hx,), order=1, modes=("fwd", "rev"))
    # the same matrix read from its lower triangle (conjugate values, swapped positions)
    Li, Lj, Lx = Aj, Ai, Hx.conj()
    g_low = lambda v: kv.cho_selinv(Li, Lj, v, n=n, lower=True)  # noqa: E731
    np.testing.assert_allclose(g_low(Lx), f(Hx).conj(), atol=1e-15)
    np.testing.assert_allclose(jax.jvp(g_low, (Lx,), (t.conj(),))[1], jax.jvp(f, (Hx,), (t,))[1].conj(), atol=1e-14)
    # the Hessian of ln det of a Hermitian matrix, as products with a vector
    g = lambda v: kv.cho_logdet(Ai, Aj, v, n=n)  # noqa: E731
    g_ref = lambda v: jnp.linalg.slogdet(dense_hermitian(v))[1]  # noqa: E731
    np.testing.assert_allclose(jax.jvp(jax.grad(g), (Hx,), (t,))[1], jax.jvp(jax.grad(g_ref), (Hx,), (t,))[1],
                               atol=1e-14)
    check_grads(lambda v: g(sym(v)), (Hx,), order=2, modes=("fwd", "rev"))


# ---- rank-k updates ------------------------------------------------------------------------------

@pytest.mark.parametrize("downdate", [False, True])
def test_updown_solve_derivatives(downdate):
    Ai, Aj, Qx, n = gmrf(4)
    rng = np.random.default_rng(3)
    C = 0.3 * rng.normal(size=(n, 2))
    b = rng.normal(size=(n, 2))
    f = lambda a, c, bb: kv.cho_updown_solve(Ai, Aj, a, c, bb, downdate=downdate)  # noqa: E731
    check_grads(f, (Qx, C, b), order=2, modes=("fwd", "rev"))
    sign = -1.0 if downdate else 1.0

    def dense(a, c, bb):
        M = sym_dense(Ai, Aj, a, n) + sign * c @ c.T
        return jnp.linalg.solve(M, bb), jnp.linalg.slogdet(M)[1]

    def loss(fn):
        def value(a, c, bb):
            x, ld = fn(a, c, bb)
            return jnp.sum(x ** 2) + ld
        return value

    got = jax.jit(jax.grad(loss(f), argnums=(0, 1, 2)))(Qx, C, b)
    want = jax.grad(loss(dense), argnums=(0, 1, 2))(Qx, C, b)
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, atol=1e-12 * np.abs(w).max())


def test_updown_solve_complex_first_order_and_partial_modes():
    from test_value_types import coo_of as typed_coo, hermitian_pd
    from conftest import laplacian_2d
    H = hermitian_pd(laplacian_2d(3, shift=0.5), seed=1)
    Hi, Hj, Hx = typed_coo(H, upper=True)
    rng = np.random.default_rng(0)
    C = (rng.normal(size=(9, 2)) + 1j * rng.normal(size=(9, 2))) * 0.2
    b = rng.normal(size=9) + 0j
    sym = hermitian_part(Hi, Hj)
    check_grads(lambda a, c, bb: kv.cho_updown_solve(Hi, Hj, sym(a), c, bb), (Hx, C, b), order=1,
                modes=("fwd", "rev"))
    Ai, Aj, Qx, n = gmrf(3)
    with pytest.raises(ValueError, match=r"korvane.cho_updown_solve is not differentiable: mode 4 \(L\)"):
        jax.grad(lambda a: kv.cho_updown_solve(Ai, Aj, a, np.ones((n, 1)), np.ones(n), mode=4)[0].sum())(Qx)
