"""The KLU and UMFPACK engines through their custom calls, against SciPy/NumPy."""
import threading

import jax
import numpy as np
import pytest
import scipy.sparse as sp

import korvane as kv
import korvane_cpp as kc
from conftest import (PREFIX, convection_diffusion_2d, coo, ffi, laplacian_2d, load_matrix, raises_ffi,
                      random_general, scaled_residual)

ENGINES = ["klu", "umfpack"]
UNSYMMETRIC = ["rajat19", "adder_dcop_05", "west0479", "west0497", "west0067", "bayer10", "watt_2", "Pd",
               "bfwa62", "bp_1200", "cage5", "impcol_a", "nnc1374", "olm500", "arrow", "temp", "pts5ldd03"]
SYMMETRIC_NONSINGULAR = ["hangGlider_2", "reorientation_1", "tumorAntiAngiogenesis_2", "494_bus"]


def full(A):
    """Symmetric Matrix Market files store one triangle; give the whole matrix."""
    A = sp.coo_matrix(A)
    if sp.tril(A, -1).nnz == 0 or sp.triu(A, 1).nnz == 0:
        A = sp.coo_matrix(A + sp.triu(A, 1).T + sp.tril(A, -1).T)
    return A


def solve(engine, Ai, Aj, Ax, b, trans=0):
    return np.asarray(jax.jit(lambda *a: ffi.solve(engine, *a, trans))(Ai, Aj, Ax, b))


def logdet(engine, Ai, Aj, Ax, n):
    return float(jax.jit(lambda *a: ffi.logdet(engine, *a, n))(Ai, Aj, Ax))


@pytest.fixture(scope="module")
def general():
    A = random_general(15, seed=3)
    return A, coo(A)


@pytest.mark.parametrize("engine", ENGINES)
def test_solve_and_transposed_solve(engine, general):
    A, (Ai, Aj, Ax) = general
    rng = np.random.default_rng(0)
    b = rng.normal(size=15)
    x, xt = solve(engine, Ai, Aj, Ax, b, 0), solve(engine, Ai, Aj, Ax, b, 1)
    np.testing.assert_allclose(A @ x, b, atol=1e-12)
    np.testing.assert_allclose(A.T @ xt, b, atol=1e-12)
    assert not np.allclose(x, xt)
    B = rng.normal(size=(15, 3))
    X = solve(engine, Ai, Aj, Ax, B)
    np.testing.assert_allclose(X, np.linalg.solve(A, B), atol=1e-12)
    np.testing.assert_allclose(solve(engine, Ai, Aj, Ax, b[:, None])[:, 0], x, rtol=1e-14)
    for c in range(3):
        np.testing.assert_allclose(X[:, c], solve(engine, Ai, Aj, Ax, B[:, c]), rtol=1e-13)


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("diag,expected", [([-2.0, 3.0], np.log(6.0)), ([2.0, 3.0], np.log(6.0)),
                                           ([1.0, 1.0], 0.0)])
def test_logdet_of_diagonals_without_sign(engine, diag, expected):
    i = np.arange(2, dtype=np.int32)
    assert logdet(engine, i, i, np.array(diag), 2) == pytest.approx(expected, abs=1e-15)


@pytest.mark.parametrize("engine", ENGINES)
def test_logdet_matches_slogdet_with_negative_determinant(engine):
    A = random_general(20, seed=8)
    A[0] *= -1 if np.linalg.det(A) > 0 else 1
    assert np.linalg.slogdet(A)[0] < 0
    assert logdet(engine, *coo(A), 20) == pytest.approx(np.linalg.slogdet(A)[1], rel=1e-12)


def test_umfpack_logdet_beyond_float_range():
    i = np.arange(2, dtype=np.int32)
    assert logdet("umfpack", i, i, np.array([1e200, 1e200]), 2) == pytest.approx(400 * np.log(10), rel=1e-14)
    assert logdet("klu", i, i, np.array([1e200, 1e200]), 2) == pytest.approx(400 * np.log(10), rel=1e-14)


@pytest.mark.parametrize("engine", ENGINES)
def test_repeated_entries_summed(engine):
    Ai = np.array([0, 1, 0, 1, 1, 0], np.int32)
    Aj = np.array([0, 0, 1, 1, 1, 0], np.int32)
    Ax = np.array([1.0, 2.0, 3.0, 2.0, 2.0, 1.0])  # [[2, 3], [2, 4]]
    M = np.array([[2.0, 3.0], [2.0, 4.0]])
    np.testing.assert_allclose(solve(engine, Ai, Aj, Ax, np.array([1.0, 1.0])), np.linalg.solve(M, [1, 1]))
    assert logdet(engine, Ai, Aj, Ax, 2) == pytest.approx(np.log(2.0))


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("case", ["one", "two"])
def test_singular_matrices_fail_with_the_factorization_message(engine, case):
    A = load_matrix(case)
    Ai, Aj, Ax = coo(A)
    n = A.shape[0]
    what = "klu_factor" if engine == "klu" else "umfpack_di_numeric"
    message = f"{PREFIX[engine]}{what} failed (status 1; matrix may be singular)"
    raises_ffi(lambda: solve(engine, Ai, Aj, Ax, np.ones(n)), "INTERNAL", message)
    raises_ffi(lambda: logdet(engine, Ai, Aj, Ax, n), "INTERNAL", message)


@pytest.mark.parametrize("engine", ENGINES)
def test_batched_solve_and_logdet(engine, general):
    A, (Ai, Aj, Ax) = general
    Axb = np.stack([Ax, -2 * Ax, Ax])
    B = np.random.default_rng(1).normal(size=(3, 15, 2))
    count = kc.factorization_count()
    X = np.asarray(ffi.solve_batched(engine, Ai, Aj, Axb, B, 0))
    for k, s in enumerate((1, -2, 1)):
        np.testing.assert_allclose(X[k], np.linalg.solve(s * A, B[k]), atol=1e-12)
    lds = np.asarray(ffi.logdet_batched(engine, Ai, Aj, Axb, 15))
    np.testing.assert_allclose(lds, [np.linalg.slogdet(s * A)[1] for s in (1, -2, 1)], rtol=1e-12)
    assert kc.factorization_count() <= count + 2
    assert np.asarray(ffi.solve_batched(engine, Ai, Aj, Axb[:0], B[:0], 0)).shape == (0, 15, 2)


@pytest.mark.parametrize("engine", ENGINES)
def test_zero_columns_succeed(engine, general):
    A, (Ai, Aj, Ax) = general
    assert solve(engine, Ai, Aj, Ax, np.ones((15, 0))).shape == (15, 0)


def test_klu_refactorization_accepted_and_rejected(fresh_settings):
    kc.set_lu_cache_size(1)
    kc.clear_cache()
    n = 40
    A = sp.coo_matrix(np.diag(np.full(n, 4.0)) + np.diag(np.ones(n - 1), 1) + np.diag(np.ones(n - 1), -1))
    Ai, Aj, Ax = coo(A)
    b = np.arange(1.0, n + 1)
    count = kc.factorization_count()
    for values in (Ax, Ax * 1.1):  # similar values: the recycled pivot order is fine
        x = solve("klu", Ai, Aj, values, b)
        np.testing.assert_allclose(sp.csr_matrix((values, (Ai, Aj))) @ x, b, atol=1e-11)
    # A pivot order that the new values ruin: tiny diagonal, large off-diagonal.
    ruined = np.where(Ai == Aj, 1e-14, 1.0) * np.where(Ai == Aj, 1.0, 50.0)
    x = solve("klu", Ai, Aj, ruined, b)
    M = sp.csr_matrix((ruined, (Ai, Aj)), shape=(n, n))
    assert scaled_residual(M, x, b) < 1e-10
    assert kc.factorization_count() == count + 3


@pytest.mark.parametrize("engine", ENGINES)
def test_many_threads_share_one_cached_factorization(engine):
    A = convection_diffusion_2d(20)
    Ai, Aj, Ax = coo(A)
    rng = np.random.default_rng(9)
    rhs = [rng.normal(size=(A.shape[0], w)) for w in (1, 3, 150, 1, 200, 2)]
    refs = [sp.linalg.spsolve(A.tocsc(), r) for r in rhs]
    solve(engine, Ai, Aj, Ax, rhs[0])
    f = jax.jit(lambda *a: ffi.solve(engine, *a, 0))
    barrier = threading.Barrier(len(rhs))
    bad = []

    def run(k):
        barrier.wait()
        for _ in range(4):
            x = np.asarray(f(Ai, Aj, Ax, rhs[k])).reshape(refs[k].shape)
            if not np.allclose(x, refs[k], atol=1e-9):
                bad.append(k)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(rhs))]
    [t.start() for t in threads]
    [t.join() for t in threads]
    assert not bad


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("name", UNSYMMETRIC + SYMMETRIC_NONSINGULAR)
def test_real_matrices(engine, name):
    A = full(load_matrix(name))
    n = A.shape[0]
    Ai, Aj, Ax = coo(A)
    b = np.random.default_rng(4).normal(size=n)
    for trans in (0, 1):
        x = solve(engine, Ai, Aj, Ax, b, trans)
        assert scaled_residual(A.T if trans else A, x, b) < 1e-10
    if n <= 3000:
        ref = np.linalg.slogdet(A.toarray())[1]
        assert logdet(engine, Ai, Aj, Ax, n) == pytest.approx(ref, rel=1e-9, abs=1e-9)


def test_empty_matrix_file_is_an_empty_system():
    A = load_matrix("a0")
    Ai, Aj, Ax = coo(A)
    for engine in ENGINES:
        assert logdet(engine, Ai, Aj, Ax, 0) == 0.0
        assert solve(engine, Ai, Aj, Ax, np.zeros(0)).shape == (0,)


def _graded(n=400):
    """A random sparse matrix with rows and columns scaled over 12 and 6
    orders of magnitude: KLU's solution alone has a backward error near
    1e-13 here."""
    M = sp.random(n, n, 0.02, random_state=1) + sp.eye(n)
    return sp.coo_matrix(sp.diags(np.logspace(0, 12, n)) @ M @ sp.diags(np.logspace(6, 0, n)))


@pytest.mark.parametrize("matrix", ["graded", "bayer10"])
def test_klu_solutions_are_refined_to_a_backward_error_of_rounding(matrix):
    A = _graded() if matrix == "graded" else sp.coo_matrix(load_matrix(matrix))
    C = sp.csr_matrix(A)
    rng = np.random.default_rng(5)
    for trans, k in ((0, None), (1, None), (0, 130)):  # 130 columns: the panel workers refine too
        b = rng.normal(size=A.shape[0] if k is None else (A.shape[0], k))
        x = np.asarray(kv.lu_solve(A.row, A.col, A.data, b, solver="klu", trans=trans))
        M = C.T if trans else C
        x2, b2 = x.reshape(A.shape[0], -1), b.reshape(A.shape[0], -1)
        omega = np.max(np.abs(M @ x2 - b2) / (abs(M) @ np.abs(x2) + np.abs(b2)))
        assert omega < 1e-14, (trans, k, omega)


def grid_kkt(side, delta):
    """[[H, B'], [B, -delta I]]: H a 2-D Laplacian, B m = n/4 local constraints."""
    n, m = side * side, side * side // 4
    rows = np.repeat(np.arange(m), 3)
    cols = np.clip(4 * rows + np.tile([-7, 0, 6], m), 0, n - 1)
    B = sp.coo_matrix((np.tile([0.7, 2.0, -1.3], m), (rows, cols)), shape=(m, n))
    return sp.bmat([[laplacian_2d(side), B.T], [B, -delta * sp.identity(m)]]).tocoo()


def test_umfpack_tiny_diagonal_block_keeps_its_fill():
    # A quasi-definite KKT matrix has a full diagonal, but its tiny entries
    # cannot be pivots: the symmetric strategy UMFPACK picks for a full
    # diagonal then pivots off it and fills in many times over.
    sizes = {}
    for delta in (0.0, 1e-8):
        A = grid_kkt(60, delta)
        b = np.random.default_rng(1).normal(size=A.shape[0])
        kv.clear_cache()
        x = np.asarray(kv.lu_solve(A.row.astype(np.int32), A.col.astype(np.int32), A.data, b, solver="umfpack"))
        assert scaled_residual(A, x, b) < 1e-12
        sizes[delta] = kv.cache_info()["umfpack"]["bytes"]
    assert sizes[1e-8] < 1.5 * sizes[0.0], sizes
