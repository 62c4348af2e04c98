"""complex128 for every engine, float32 and complex64 computed in double
precision, against dense NumPy/JAX on the same matrices."""
import subprocess
import sys
import pathlib

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.experimental import sparse as jsparse
from jax.test_util import check_grads

import korvane as kv
from conftest import hermitian_part, laplacian_2d, load_matrix, raises_ffi, scaled_residual

HERE = pathlib.Path(__file__).resolve().parent


def complex_general(n, seed=0, density=0.15):
    """A random sparse complex unsymmetric matrix with a dominant diagonal of mixed phases."""
    rng = np.random.default_rng(seed)
    M = sp.random(n, n, density=density, random_state=rng) + 1j * sp.random(n, n, density=density, random_state=rng)
    phases = np.exp(2j * np.pi * rng.random(n))
    return (M + sp.diags(phases * n * density * 1.5)).tocoo()


def hermitian_pd(real_spd, seed=0, scale=0.3):
    """A Hermitian positive definite matrix: a real SPD one plus a small
    complex Hermitian perturbation on its own pattern."""
    A = sp.coo_matrix(real_spd)
    rng = np.random.default_rng(seed)
    S = sp.coo_matrix((rng.normal(size=A.nnz), (A.row, A.col)), shape=A.shape)
    S = S - S.T  # antisymmetric real part: i*S is Hermitian
    H = (A + 1j * scale * S.multiply(abs(A) > 0) * (abs(A).max() / max(abs(S).max(), 1e-300))).tocsr()
    # Keep it positive definite: shift by the perturbation's spectral bound.
    bound = abs(H - A).sum(axis=1).max()
    return (H + bound * sp.identity(A.shape[0])).tocoo()


def helmholtz_2d(m, k=8.0, sigma=2.0):
    """-Laplace - k^2 + i sigma on an m x m grid: complex symmetric, not Hermitian."""
    h = 1.0 / (m + 1)
    L = laplacian_2d(m) / h ** 2
    return (L + (-k ** 2 + 1j * sigma * k) * sp.identity(m * m)).tocoo()


def coo_of(A, upper=False):
    A = sp.triu(A).tocoo() if upper else sp.coo_matrix(A)
    return A.row.astype(np.int32), A.col.astype(np.int32), A.data


def rhs(n, k=None, seed=1, dtype=np.complex128):
    rng = np.random.default_rng(seed)
    shape = (n,) if k is None else (n, k)
    b = rng.normal(size=shape) + (1j * rng.normal(size=shape) if np.dtype(dtype).kind == "c" else 0)
    return b.astype(dtype)


DENSE_OP = {0: lambda D: D, 1: lambda D: D.T, 2: lambda D: D.conj().T}


@pytest.mark.parametrize("solver", ["klu", "umfpack"])
@pytest.mark.parametrize("A", [complex_general(60, seed=3), helmholtz_2d(12)], ids=["random", "helmholtz"])
def test_complex_lu_solves_every_system_and_slogdet(A, solver):
    Ai, Aj, Ax = coo_of(A)
    D = A.toarray()
    n = D.shape[0]
    b = rhs(n, 3)
    for trans, name in ((0, "N"), (1, "T"), (2, "H")):
        M = DENSE_OP[trans](D)
        for t in (trans, name):
            x = jax.jit(lambda ax, bb: kv.lu_solve(Ai, Aj, ax, bb, trans=t, solver=solver))(Ax, b)
            assert x.dtype == np.complex128
            assert scaled_residual(M, np.asarray(x), b) < 1e-12
    sign, logabs = kv.lu_slogdet(Ai, Aj, Ax, n=n, solver=solver)
    ref = np.linalg.slogdet(D)
    assert sign.dtype == np.complex128 and logabs.dtype == np.float64
    np.testing.assert_allclose(sign, ref.sign, atol=1e-10)
    np.testing.assert_allclose(logabs, ref.logabsdet, rtol=1e-12)
    np.testing.assert_allclose(kv.lu_logdet(Ai, Aj, Ax, n=n, solver=solver), ref.logabsdet, rtol=1e-12)
    f = kv.lu_factor(Ai, Aj, Ax, n=n, solver=solver)
    assert scaled_residual(D.conj().T, np.asarray(f.solve(b, trans="H")), b) < 1e-12
    np.testing.assert_allclose(f.slogdet()[0], ref.sign, atol=1e-10)
    # vmap over value sets and right-hand sides runs the batched targets
    xs = jax.vmap(lambda ax, bb: kv.lu_solve(Ai, Aj, ax, bb, solver=solver))(jnp.stack([Ax, 2 * Ax]),
                                                                          jnp.stack([b, b]))
    np.testing.assert_allclose(xs[1], np.linalg.solve(2 * D, b), rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("name", ["bcsstk01", "494_bus", "LFAT5"])
def test_hermitian_from_real_spd_matrices(name, factor_kind):
    H = hermitian_pd(load_matrix(name), seed=len(name))
    D = H.toarray()
    n = D.shape[0]
    np.testing.assert_allclose(D, D.conj().T)
    Ai, Aj, Ax = coo_of(H, upper=True)
    cond = np.linalg.cond(D)
    b = rhs(n, 2)
    x = kv.cho_solve(Ai, Aj, Ax, b)
    assert x.dtype == np.complex128 and scaled_residual(D, np.asarray(x), b) < 1e-12
    np.testing.assert_allclose(kv.cho_logdet(Ai, Aj, Ax, n=n), np.linalg.slogdet(D).logabsdet, rtol=1e-12)
    Z = np.linalg.inv(D)
    np.testing.assert_allclose(kv.cho_selinv(Ai, Aj, Ax, n=n), Z[Ai, Aj], atol=1e-14 * cond * abs(Z).max())
    # the whole Hermitian matrix, read from its lower triangle
    Li, Lj, Lx = coo_of(sp.tril(H))
    np.testing.assert_allclose(kv.cho_solve(Li, Lj, Lx, b, lower=True), x, rtol=1e-10, atol=1e-14)
    np.testing.assert_allclose(kv.cho_selinv(Li, Lj, Lx, n=n, lower=True), Z[Li, Lj], atol=1e-14 * cond * abs(Z).max())


def test_hermitian_update_downdate_and_factor():
    H = hermitian_pd(laplacian_2d(8, shift=1.0), seed=2)
    D = H.toarray()
    n = D.shape[0]
    Ai, Aj, Ax = coo_of(H, upper=True)
    rng = np.random.default_rng(5)
    C = (rng.normal(size=(n, 3)) + 1j * rng.normal(size=(n, 3))) * 0.03
    b = rhs(n, 2)
    for downdate, M in ((False, D + C @ C.conj().T), (True, D - C @ C.conj().T)):
        x, ld = kv.cho_updown_solve(Ai, Aj, Ax, C, b, downdate=downdate)
        assert scaled_residual(M, np.asarray(x), b) < 1e-12
        np.testing.assert_allclose(ld, np.linalg.slogdet(M).logabsdet, rtol=1e-12)
    with pytest.raises(ValueError, match="only mode 0"):
        kv.cho_updown_solve(Ai, Aj, Ax, C, b, mode=4)
    # JAX raises its runtime error as a ValueError on the fast path of a compiled call
    with pytest.raises((jax.errors.JaxRuntimeError, ValueError), match="not positive definite"):
        kv.cho_updown_solve(Ai, Aj, Ax, C * 1000, b, downdate=True)
    f = kv.cho_factor(Ai, Aj, Ax, n=n)
    assert scaled_residual(D, np.asarray(f.solve(b)), b) < 1e-12
    np.testing.assert_allclose(f.logdet(), np.linalg.slogdet(D).logabsdet, rtol=1e-12)
    # a diagonal with an imaginary part is not Hermitian: refused, not dropped
    noisy = np.where(Ai == Aj, Ax + 0.5j, Ax)
    with pytest.raises((jax.errors.JaxRuntimeError, ValueError), match="not Hermitian: its diagonal entry"):
        kv.cho_solve(Ai, Aj, noisy, b)


def dense_of(Ai, Aj, Ax, n, hermitian_upper=False):
    D = jnp.zeros((n, n), Ax.dtype).at[Ai, Aj].add(Ax)
    if hermitian_upper:
        strict = jnp.zeros((n, n), Ax.dtype).at[Ai, Aj].add(jnp.where(Ai < Aj, Ax, 0))
        diag = jnp.diag(jnp.real(jnp.diag(D)).astype(Ax.dtype))
        D = jnp.triu(D, 1) + strict.conj().T + diag
    return D


def test_complex_derivatives_follow_jax():
    A = complex_general(12, seed=7, density=0.3)
    Ai, Aj, Ax = coo_of(A)
    H = hermitian_pd(laplacian_2d(3, shift=0.5), seed=1)
    Hi, Hj, Hx = coo_of(H, upper=True)
    b = rhs(12, 2)
    for trans in (0, 1, 2):
        check_grads(lambda v, bb: kv.lu_solve(Ai, Aj, v, bb, trans=trans), (Ax, b), order=1, modes=("fwd", "rev"))
    sym = hermitian_part(Hi, Hj)
    check_grads(lambda v, bb: kv.cho_solve(Hi, Hj, sym(v), bb), (Hx, b[:9]), order=1, modes=("fwd", "rev"))
    check_grads(lambda v: kv.cho_logdet(Hi, Hj, sym(v), n=9), (Hx,), order=1, modes=("fwd", "rev"))

    # the same gradients as dense jnp.linalg on the same matrices
    def loss_sparse(v):
        return jnp.sum(jnp.abs(kv.lu_solve(Ai, Aj, v, b, trans=2)) ** 2)

    def loss_dense(v):
        return jnp.sum(jnp.abs(jnp.linalg.solve(dense_of(Ai, Aj, v, 12).conj().T, b)) ** 2)

    np.testing.assert_allclose(jax.grad(loss_sparse)(Ax), jax.grad(loss_dense)(Ax), rtol=1e-9, atol=1e-12)
    hermitian = lambda v: dense_of(Hi, Hj, v, 9, hermitian_upper=True)  # noqa: E731
    np.testing.assert_allclose(jax.grad(lambda v: kv.cho_logdet(Hi, Hj, v, n=9))(Hx),
                               jax.grad(lambda v: jnp.linalg.slogdet(hermitian(v))[1])(Hx), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(
        jax.grad(lambda v: jnp.sum(jnp.abs(kv.cho_solve(Hi, Hj, v, b[:9])) ** 2))(Hx),
        jax.grad(lambda v: jnp.sum(jnp.abs(jnp.linalg.solve(hermitian(v), b[:9])) ** 2))(Hx), rtol=1e-9, atol=1e-12)


def test_promotion_and_spsolve_with_complex_input():
    A = complex_general(30, seed=2)
    D = A.toarray()
    b_real = rhs(30, dtype=np.float64)
    # complex matrix, real b; real matrix, complex b (promoted as jnp.linalg.solve does)
    x = kv.spsolve(sp.csr_matrix(A), b_real)
    assert x.dtype == np.complex128 and scaled_residual(D, np.asarray(x), b_real) < 1e-12
    R = sp.coo_matrix(D.real + 10 * np.eye(30))
    Ri, Rj, Rx = coo_of(R)
    bc = rhs(30)
    for solver in ("klu", "umfpack"):
        x = kv.lu_solve(Ri, Rj, Rx, bc, solver=solver)
        assert x.dtype == np.complex128 and scaled_residual(R.toarray(), np.asarray(x), bc) < 1e-12
        f = kv.lu_factor(Ri, Rj, Rx, n=30, solver=solver)
        np.testing.assert_allclose(f.solve(bc), x, rtol=1e-12)
    M = jsparse.BCOO.fromdense(jnp.asarray(D))
    x = kv.spsolve(M, rhs(30))
    assert scaled_residual(D, np.asarray(x), rhs(30)) < 1e-12
    H = hermitian_pd(laplacian_2d(5, shift=1.0))
    x = kv.spsolve(sp.csr_matrix(H), rhs(25), assume_a="pos")
    assert scaled_residual(H.toarray(), np.asarray(x), rhs(25)) < 1e-12


def test_complex_targets_refuse_an_unknown_system():
    A = complex_general(6, seed=1, density=0.4)
    Ai, Aj, Ax = coo_of(A)
    b = rhs(6)
    for engine in ("klu", "umfpack"):
        raises_ffi(lambda: kv._ffi.solve(engine, Ai, Aj, Ax, b, 3), "INVALID_ARGUMENT",
                   f"korvane({engine}): invalid solve mode")
    with pytest.raises(ValueError, match="trans must be 0, 1 or 2"):
        kv.lu_solve(Ai, Aj, Ax, b, trans="C")


def test_single_precision_shares_the_double_factorization():
    A = laplacian_2d(6, shift=0.5)
    Ai, Aj, Ax = coo_of(A, upper=True)
    b = rhs(36, dtype=np.float32).astype(np.float64)
    x64 = kv.cho_solve(Ai, Aj, Ax, b)  # the values are exact in float32
    count = kv.factorization_count()
    x32 = kv.cho_solve(Ai, Aj, Ax.astype(np.float32), b.astype(np.float32))
    assert x32.dtype == np.float32 and kv.factorization_count() == count
    np.testing.assert_array_equal(x32, np.asarray(x64).astype(np.float32))


def test_every_function_in_single_precision_without_64_bit_mode():
    out = subprocess.run([sys.executable, str(HERE / "single_precision_checks.py")], capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "all single-precision checks passed" in out.stdout
