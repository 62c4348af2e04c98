"""Sparse QR (korvane.qr_solve, lstsq, qr_factor, qr_rank) against dense NumPy."""
import functools

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.test_util import check_grads

import korvane as kv
from conftest import load_matrix, raises_ffi

DTYPES = ["float64", "complex128", "float32", "complex64"]
DOUBLE = ["float64", "complex128"]


def _random(m, n, dtype, seed=0, rank=None, density=0.3):
    """A sparse m x n matrix of full rank min(m, n) (a scaled identity block
    under the random entries), or of the given rank (its columns, or rows
    for a wide one, combinations of `rank` others)."""
    rng = np.random.default_rng(seed)
    M = sp.random(m, n, density=density, random_state=rng).toarray() + 2 * np.eye(m, n)
    if np.dtype(dtype).kind == "c":
        M = M + 1j * (sp.random(m, n, density=density, random_state=rng).toarray() + np.eye(m, n))
    if rank is not None:
        if m >= n:
            M[:, rank:] = M[:, :rank] @ rng.integers(-1, 2, (rank, n - rank))
        else:
            M[rank:, :] = rng.integers(-1, 2, (m - rank, rank)) @ M[:rank, :]
    A = sp.coo_matrix(M)
    return M.astype(dtype), (A.row.astype(np.int32), A.col.astype(np.int32), A.data.astype(dtype))


def _rhs(m, dtype, k=None, seed=1):
    rng = np.random.default_rng(seed)
    shape = (m,) if k is None else (m, k)
    b = rng.standard_normal(shape)
    if np.dtype(dtype).kind == "c":
        b = b + 1j * rng.standard_normal(shape)
    return b.astype(dtype)


def _tol(dtype, cond=1.0):
    return (2e-4 if np.finfo(dtype).bits == 32 else 1e-11) * max(cond, 1.0)


def _normal_residual(M, b, x):
    """||A^H (b - A x)|| / (||A|| ||b||): 0 exactly at a least-squares solution."""
    M, b, x = (np.asarray(a, np.complex128) for a in (M, b, x))
    return np.linalg.norm(M.conj().T @ (b - M @ x)) / (np.linalg.norm(M, 2) * np.linalg.norm(b))


SHAPES = {"tall": (40, 12), "wide": (12, 40), "square": (15, 15)}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", list(SHAPES))
@pytest.mark.parametrize("k", [None, 3])
def test_full_rank_solution_is_numpys_lstsq(kind, dtype, k):
    m, n = SHAPES[kind]
    M, (Ai, Aj, Ax) = _random(m, n, dtype)
    b = _rhs(m, dtype, k)
    x = kv.qr_solve(Ai, Aj, Ax, b, shape=(m, n))
    assert x.dtype == np.dtype(dtype) and x.shape == (n,) + b.shape[1:]
    want = np.linalg.lstsq(M.astype(np.complex128), b.astype(np.complex128), rcond=None)[0]
    cond = np.linalg.cond(M.astype(np.complex128))
    np.testing.assert_allclose(x, want, atol=_tol(dtype, cond) * np.abs(want).max())
    # The defining property: the residual is orthogonal to A's range; for a
    # wide matrix the equations hold and x has no part in A's null space.
    assert _normal_residual(M, b, x) < _tol(dtype, cond)
    if m < n:
        np.testing.assert_allclose(M @ x, b, atol=_tol(dtype, cond) * np.abs(b).max())
        null = np.linalg.svd(M.astype(np.complex128))[2][m:].conj().T
        assert np.linalg.norm(null.conj().T @ np.asarray(x, np.complex128)) < _tol(dtype, cond) * np.linalg.norm(x)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape, rank", [((40, 12), 7), ((12, 40), 5), ((15, 15), 11)])
def test_rank_deficient_gives_a_least_squares_solution_at_the_rank(shape, rank, dtype):
    m, n = shape
    M, (Ai, Aj, Ax) = _random(m, n, dtype, seed=3, rank=rank)
    b = _rhs(m, dtype)
    # the dense rank at the values' own precision
    sigma = np.linalg.svd(M.astype(np.complex128), compute_uv=False)
    assert np.sum(sigma > max(m, n) * np.finfo(dtype).eps * sigma[0]) == rank
    assert int(kv.qr_rank(Ai, Aj, Ax, shape=shape)) == rank
    x = np.asarray(kv.qr_solve(Ai, Aj, Ax, b, shape=shape), np.complex128)
    cond = 1e3  # of A restricted to its range: these have small integer combinations
    assert _normal_residual(M, b, x) < _tol(dtype, cond)
    # As good a fit as the minimum-norm solution's.
    best = np.linalg.lstsq(M.astype(np.complex128), b.astype(np.complex128), rcond=max(m, n) * np.finfo(dtype).eps)[0]
    fit = np.linalg.norm(b - M @ best)
    assert np.linalg.norm(b - M @ x) <= fit * (1 + _tol(dtype, 1e3))
    if m >= n:  # the basic solution: the unknowns beyond the rank are 0
        assert np.sum(x == 0) >= n - rank


def test_lstsq_returns_solution_residuals_and_rank():
    M, (Ai, Aj, Ax) = _random(40, 12, "float64")
    A = sp.coo_matrix((Ax, (Ai, Aj)), shape=(40, 12))
    for b in (_rhs(40, "float64"), _rhs(40, "float64", 2)):
        x, residuals, rank = kv.lstsq(A, b)
        xd, rd, rankd, _ = jnp.linalg.lstsq(jnp.asarray(M), jnp.asarray(b))
        np.testing.assert_allclose(x, xd, atol=1e-12)
        np.testing.assert_allclose(residuals, rd, rtol=1e-10)
        assert residuals.shape == rd.shape and int(rank) == int(rankd) == 12
    # a BCOO works too, under jit
    from jax.experimental import sparse as jsparse
    x, _, _ = jax.jit(lambda A, b: kv.lstsq(A, b))(jsparse.BCOO.fromdense(M), b)
    np.testing.assert_allclose(x, xd, atol=1e-12)


@pytest.mark.parametrize("shape", [(30, 8), (8, 30)])
def test_vmap_over_b_is_one_factorization_and_matches(shape):
    m, n = shape
    M, (Ai, Aj, Ax) = _random(m, n, "float64", seed=4)
    B = _rhs(m, "float64", 5).T.copy()  # five right-hand sides stacked on axis 0
    solve = lambda b: kv.qr_solve(Ai, Aj, Ax, b, shape=shape)  # noqa: E731
    want = np.linalg.lstsq(M, B.T, rcond=None)[0].T
    kv.clear_cache()
    before = kv.factorization_count()
    np.testing.assert_allclose(jax.vmap(solve)(B), want, atol=1e-12)
    np.testing.assert_allclose(jax.jit(jax.vmap(solve, in_axes=1, out_axes=1))(B.T), want.T, atol=1e-12)
    blocks = np.stack([B.T, 2 * B.T])  # (2, m, 5)
    np.testing.assert_allclose(jax.vmap(solve)(blocks), np.stack([want.T, 2 * want.T]), atol=1e-12)
    nested = jax.vmap(jax.vmap(solve))(np.stack([B, -B]))
    np.testing.assert_allclose(nested, np.stack([want, -want]), atol=1e-12)
    assert kv.factorization_count() == before + 1


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(30, 8), (8, 30)])
def test_vmap_over_values_is_one_batched_call(shape, dtype):
    m, n = shape
    M, (Ai, Aj, Ax) = _random(m, n, dtype, seed=5)
    scales = np.array([1.0, 2.0, -0.5], dtype=np.finfo(dtype).dtype)
    rows = np.stack([Ax * s for s in scales]).astype(dtype)
    rows[1, 0] += 1  # not just scaled
    b = _rhs(m, dtype)
    x = jax.jit(jax.vmap(lambda a: kv.qr_solve(Ai, Aj, a, b, shape=shape)))(rows)
    for k in range(3):
        Mk = np.zeros((m, n), np.complex128)
        np.add.at(Mk, (Ai, Aj), rows[k])
        want = np.linalg.lstsq(Mk, b.astype(np.complex128), rcond=None)[0]
        np.testing.assert_allclose(x[k], want, atol=_tol(dtype, np.linalg.cond(Mk)) * np.abs(want).max())
    # values and right-hand sides batched together
    bs = np.stack([b, 2 * b, -b])
    xb = jax.vmap(lambda a, bb: kv.qr_solve(Ai, Aj, a, bb, shape=shape))(rows, bs)
    np.testing.assert_allclose(xb[1], np.asarray(jax.vmap(lambda a: kv.qr_solve(Ai, Aj, a, 2 * b, shape=shape))(
        rows))[1], rtol=1e-5 if np.finfo(dtype).bits == 32 else 1e-12)


@pytest.mark.parametrize("dtype", DOUBLE)
@pytest.mark.parametrize("shape", [(20, 6), (6, 20), (9, 9)])
def test_gradients_in_values_and_b(shape, dtype):
    m, n = shape
    M, (Ai, Aj, Ax) = _random(m, n, dtype, seed=6, density=0.4)
    b = _rhs(m, dtype)
    f = lambda a, bb: kv.qr_solve(Ai, Aj, a, bb, shape=shape)  # noqa: E731
    check_grads(f, (Ax, b), order=1, modes=("fwd", "rev"), atol=1e-6, rtol=1e-6)
    # against the derivative of the dense pseudo-inverse's solution
    def dense(a, bb):
        D = jnp.zeros((m, n), a.dtype).at[Ai, Aj].add(a)
        return jnp.linalg.pinv(D) @ bb
    loss = lambda g: lambda a, bb: jnp.sum(jnp.abs(g(a, bb)) ** 2)  # noqa: E731
    got = jax.grad(loss(f), argnums=(0, 1))(Ax, b)
    want = jax.grad(loss(dense), argnums=(0, 1))(Ax, b)
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, atol=1e-9 * np.abs(w).max())


def test_gradients_through_a_factor_and_under_vmap():
    m, n = 20, 6
    M, (Ai, Aj, Ax) = _random(m, n, "float64", seed=7)
    b = _rhs(m, "float64")
    f = lambda a, bb: kv.qr_factor(Ai, Aj, a, shape=(m, n)).solve(bb)  # noqa: E731
    check_grads(f, (Ax, b), order=1, modes=("fwd", "rev"), atol=1e-6, rtol=1e-6)
    rows = np.stack([Ax, 1.5 * Ax])
    g = jax.vmap(jax.grad(lambda a: jnp.sum(kv.qr_solve(Ai, Aj, a, b, shape=(m, n)) ** 2)))(rows)
    for k in range(2):
        want = jax.grad(lambda a: jnp.sum(kv.qr_solve(Ai, Aj, a, b, shape=(m, n)) ** 2))(rows[k])
        np.testing.assert_allclose(g[k], want, rtol=1e-10)


@pytest.mark.parametrize("shape, rank", [((20, 6), 4), ((6, 20), 3)])
def test_rank_deficient_refuses_derivatives_by_name(shape, rank):
    M, (Ai, Aj, Ax) = _random(*shape, "float64", seed=8, rank=rank)
    b = _rhs(shape[0], "float64")
    message = (f"korvane(spqr): matrix is rank-deficient (rank {rank} < min(m, n) = {min(shape)}): "
               "its least-squares solution has no derivative there")
    for mode in (lambda: jax.jvp(lambda a: kv.qr_solve(Ai, Aj, a, b, shape=shape), (Ax,), (Ax,)),
                 lambda: jax.grad(lambda a: jnp.sum(kv.qr_solve(Ai, Aj, a, b, shape=shape)))(Ax)):
        raises_ffi(mode, "INTERNAL", message)
    # In b the basic solution is a fixed linear map: its Jacobian solves the identity's columns.
    J = jax.jacrev(lambda bb: kv.qr_solve(Ai, Aj, Ax, bb, shape=shape))(b)
    np.testing.assert_allclose(J, kv.qr_solve(Ai, Aj, Ax, np.eye(shape[0]), shape=shape), atol=1e-12)


def test_second_derivative_is_refused_by_name():
    M, (Ai, Aj, Ax) = _random(12, 5, "float64")
    b = _rhs(12, "float64")
    f = lambda a: jnp.sum(kv.qr_solve(Ai, Aj, a, b, shape=(12, 5)) ** 2)  # noqa: E731
    with pytest.raises(ValueError, match="korvane.qr_solve is not differentiable: its second derivative"):
        jax.hessian(f)(Ax)


@pytest.mark.parametrize("dtype", DTYPES)
def test_factor_rank_r_diagonal_and_solves(dtype):
    m, n = 30, 10
    M, (Ai, Aj, Ax) = _random(m, n, dtype, seed=9)
    F = jax.jit(lambda a: kv.qr_factor(Ai, Aj, a, shape=(m, n)))(Ax)
    b = _rhs(m, dtype, 2)
    want = np.linalg.lstsq(M.astype(np.complex128), b.astype(np.complex128), rcond=None)[0]
    np.testing.assert_allclose(F.solve(b), want, atol=_tol(dtype, np.linalg.cond(M)) * np.abs(want).max())
    assert int(F.rank) == 10 and bool(F.ok)
    # |det R| = sqrt(det A^H A): the diagonal read from the fronts is R's.
    gram = M.astype(np.complex128).conj().T @ M
    d = np.asarray(F.r_diagonal)
    assert d.shape == (10,) and d.dtype == np.finfo(dtype).dtype and np.all(d > 0)
    d = d.astype(np.float64)
    np.testing.assert_allclose(np.sum(np.log(d)), 0.5 * np.linalg.slogdet(gram)[1],
                               rtol=1e-4 if np.finfo(dtype).bits == 32 else 1e-12)
    assert float(F.tol_used) > 0  # SuiteSparseQR's default resolved


def test_factor_of_a_rank_deficient_matrix_has_zeros_beyond_its_rank():
    M, (Ai, Aj, Ax) = _random(25, 10, "float64", seed=10, rank=6)
    F = kv.qr_factor(Ai, Aj, Ax, shape=(25, 10))
    d = np.asarray(F.r_diagonal)
    assert int(F.rank) == 6 and np.all(d[:6] > 0) and np.all(d[6:] == 0)


def test_vmap_over_a_factor():
    m, n = 16, 5
    M, (Ai, Aj, Ax) = _random(m, n, "float64", seed=11)
    rows = np.stack([Ax, 2 * Ax])
    b = _rhs(m, "float64")
    factors = jax.vmap(lambda a: kv.qr_factor(Ai, Aj, a, shape=(m, n)))(rows)
    x = jax.vmap(lambda F: F.solve(b))(factors)
    want = np.linalg.lstsq(M, b, rcond=None)[0]
    np.testing.assert_allclose(x, np.stack([want, want / 2]), atol=1e-12)
    np.testing.assert_array_equal(jax.vmap(lambda F: F.rank)(factors), [5, 5])
    # one factor, right-hand sides batched: solved as columns
    F = kv.qr_factor(Ai, Aj, Ax, shape=(m, n))
    np.testing.assert_allclose(jax.vmap(F.solve)(np.stack([b, -b])), np.stack([want, -want]), atol=1e-12)


def test_the_tolerance_sets_the_rank_and_keys_the_cache():
    # Columns of norms 1 and 1e-6: a tolerance between them drops the second.
    Ai = np.array([0, 1, 2], np.int32)
    Aj = np.array([0, 1, 1], np.int32)
    Ax = np.array([1.0, 1e-6, 1e-6])
    assert int(kv.qr_rank(Ai, Aj, Ax, shape=(3, 2))) == 2
    assert int(kv.qr_rank(Ai, Aj, Ax, shape=(3, 2), tol=1e-3)) == 1
    assert int(kv.qr_rank(Ai, Aj, Ax, shape=(3, 2), tol=0.0)) == 2
    before = kv.factorization_count()
    kv.qr_rank(Ai, Aj, Ax, shape=(3, 2), tol=1e-3)
    assert kv.factorization_count() == before  # cached at that tolerance
    x = kv.qr_solve(Ai, Aj, Ax, np.array([1.0, 1.0, 1.0]), shape=(3, 2), tol=1e-3)
    np.testing.assert_array_equal(x, [1.0, 0.0])


def test_cache_info_counts_the_engine_and_clear_cache_empties_it():
    M, (Ai, Aj, Ax) = _random(14, 6, "float64", seed=12)
    kv.clear_cache()
    kv.qr_solve(Ai, Aj, Ax, _rhs(14, "float64"), shape=(14, 6)).block_until_ready()
    info = kv.cache_info()["spqr"]
    assert info["patterns"] == 1 and info["factorizations"] == 1 and info["bytes"] > 0
    F = kv.qr_factor(Ai, Aj, Ax, shape=(14, 6))
    assert kv.cache_info()["spqr"]["factorizations"] == 1  # the same values: the cached one
    kv.clear_cache()
    assert kv.cache_info()["spqr"]["patterns"] == 0
    with pytest.raises(Exception, match="stale factor token"):
        F.solve(_rhs(14, "float64")).block_until_ready()


@pytest.mark.parametrize("shape", [(5, 0), (0, 4), (0, 0), (6, 3)])
def test_empty_and_zero_matrices(shape):
    m, n = shape
    empty = np.zeros(0, np.int32)
    x = kv.qr_solve(empty, empty, np.zeros(0), np.ones(m), shape=shape)
    np.testing.assert_array_equal(x, np.zeros(n))
    assert int(kv.qr_rank(empty, empty, np.zeros(0), shape=shape)) == 0


def test_throw_false_gives_nan_for_non_finite_values():
    M, (Ai, Aj, Ax) = _random(12, 4, "float64", seed=13)
    bad = Ax.copy()
    bad[2] = np.nan
    b = _rhs(12, "float64")
    f = jax.jit(lambda a: kv.qr_solve(Ai, Aj, a, b, shape=(12, 4), throw=False))
    assert np.all(np.isnan(f(bad)))
    x = jax.vmap(lambda a: kv.qr_solve(Ai, Aj, a, b, shape=(12, 4), throw=False))(np.stack([Ax, bad]))
    assert np.all(np.isfinite(x[0])) and np.all(np.isnan(x[1]))
    F = jax.jit(lambda a: kv.qr_factor(Ai, Aj, a, shape=(12, 4), throw=False))(bad)
    assert not bool(F.ok) and np.all(np.isnan(F.solve(b, throw=False)))


def test_errors_at_trace_time():
    M, (Ai, Aj, Ax) = _random(10, 4, "float64")
    b = _rhs(10, "float64")
    cases = [
        (lambda: kv.qr_solve(Ai, Aj, Ax, b[:9], shape=(10, 4)), ValueError, "b has 9 rows but A has 10"),
        (lambda: kv.qr_solve(Ai, Aj, Ax, b, shape=(10, 3)), ValueError, "Aj holds column index 3"),
        (lambda: kv.qr_solve(Ai, Aj, Ax, b[:8], shape=(8, 4)), ValueError, "Ai holds row index"),
        (lambda: kv.qr_solve(Ai, Aj, Ax, b, shape=(10,)), ValueError, "shape must be"),
        (lambda: kv.qr_solve(Ai, Aj, Ax, b, shape=(10, 4), tol=float("nan")), ValueError, "tol must be"),
        (lambda: kv.qr_solve(Ai, Aj, Ax[:-1], b, shape=(10, 4)), ValueError, "same length"),
        (lambda: kv.qr_solve(Ai, Aj, Ax.astype(int), b, shape=(10, 4)), TypeError, "float32, float64"),
        (lambda: kv.qr_solve(Ai.astype(float), Aj, Ax, b, shape=(10, 4)), TypeError, "must hold integers"),
        (lambda: kv.qr_solve(Ai, Aj, np.where(Ax == Ax[0], np.inf, Ax), b, shape=(10, 4)), ValueError,
         "matrix values contain NaN or Inf"),
        (lambda: kv.lstsq((Ai, Aj, Ax), b), TypeError, "BCOO or a scipy.sparse matrix"),
    ]
    for call, error, text in cases:
        with pytest.raises(error, match=text):
            call()


def test_errors_under_jit_come_from_the_engine():
    M, (Ai, Aj, Ax) = _random(10, 4, "float64")
    b = _rhs(10, "float64")
    bad = Ax.copy()
    bad[0] = np.inf
    raises_ffi(lambda: jax.jit(lambda a: kv.qr_solve(Ai, Aj, a, b, shape=(10, 4)))(bad), "INVALID_ARGUMENT",
               "korvane(spqr): matrix values contain NaN or Inf")
    Aj_bad = Aj.copy()
    Aj_bad[0] = 4
    raises_ffi(lambda: jax.jit(lambda j: kv.qr_solve(Ai, j, Ax, b, shape=(10, 4)))(Aj_bad), "INVALID_ARGUMENT",
               "korvane(spqr): COO index out of range for a matrix of shape (10, 4)")


def test_tokens_are_not_taken_by_other_engines():
    M, (Ai, Aj, Ax) = _random(6, 6, "float64", seed=14)
    F = kv.qr_factor(Ai, Aj, Ax, shape=(6, 6))
    lu = kv.lu_factor(Ai, Aj, Ax, n=6)
    b = _rhs(6, "float64")
    raises_ffi(lambda: kv.LUFactor(F.token, Ai, Aj, Ax, 6, "umfpack").solve(b), "INVALID_ARGUMENT",
               "korvane(umfpack): factor token of another engine or value type (made by spqr float64, expected "
               "umfpack float64)")
    other = kv.QRFactor(lu.token, Ai, Aj, Ax, F.status, (6, 6), F.tol)
    raises_ffi(lambda: other.solve(b), "INVALID_ARGUMENT",
               "korvane(spqr): factor token of another engine or value type (made by umfpack float64, expected "
               "spqr float64)")
    wrong = kv.QRFactor(F.token, Ai, Aj, Ax, F.status, (6, 7), F.tol)
    raises_ffi(lambda: wrong.solve(b), "INVALID_ARGUMENT",
               "korvane(spqr): the factor token holds a matrix of shape (6, 6), the call expects (6, 7)")


# The collection's rectangular and rank-deficient matrices: their dense ranks
# and, at full rank, condition numbers (sigma_max / sigma_min, from the README).
COLLECTION = {"ash219": (85, 3.0), "lp_e226": (223, 9.2e3), "lpi_galenet": (8, 2.9), "lpi_itest6": (11, 150.0),
              "young1c": (841, 416.0), "GD01_b": (17, None), "Tina_AskCal": (9, None), "GD98_a": (14, None),
              "GD06_theory": (20, None)}


@functools.lru_cache(maxsize=None)
def _collection(name):
    A = load_matrix(name)
    if A.dtype.kind not in "fc":
        A = A.astype(np.float64)
    return A


@pytest.mark.parametrize("name", list(COLLECTION))
def test_collection_matrices(name):
    A = _collection(name)
    m, n = A.shape
    D = A.toarray()
    b = _rhs(m, A.dtype.name if A.dtype.kind == "c" else "float64", seed=2)
    x, residuals, rank = kv.lstsq(A, b)
    dense_rank, cond = COLLECTION[name]
    assert int(rank) == dense_rank
    assert _normal_residual(D, b, x) < 1e-13 * (cond or 1.0)
    if cond is not None:  # full rank: the unique least-squares or minimum-norm solution
        want = np.linalg.solve(D, b) if m == n else np.linalg.pinv(D) @ b
        np.testing.assert_allclose(x, want, atol=1e-13 * cond * np.abs(want).max())
    np.testing.assert_allclose(residuals, [np.linalg.norm(b - D @ np.asarray(x)) ** 2], rtol=1e-9, atol=1e-20)


def test_collection_tall_groebner_matrix():
    A = _collection("Groebner_id2003_aug")
    b = _rhs(A.shape[0], "float64", seed=3)
    x, _, rank = kv.lstsq(A, b)
    assert int(rank) == 2456
    r = b - A @ np.asarray(x)
    # ||A^T r|| / (||A||_F ||r||): the Frobenius norm bounds the 2-norm
    assert np.linalg.norm(A.T @ r) / (sp.linalg.norm(A) * np.linalg.norm(r)) < 1e-13


# --- lineax and optimistix ---------------------------------------------------

lx = pytest.importorskip("lineax")


@pytest.mark.parametrize("dtype", DOUBLE)
@pytest.mark.parametrize("shape", [(30, 8), (8, 30), (10, 10)])
def test_lineax_qr_solves_rectangular_operators_and_differentiates_like_dense_qr(shape, dtype):
    import korvane.lineax as klx
    m, n = shape
    M, (Ai, Aj, Ax) = _random(m, n, dtype, seed=15)
    b = _rhs(m, dtype)
    solve = lambda a, bb, solver, dense=False: lx.linear_solve(  # noqa: E731
        lx.MatrixLinearOperator(jnp.zeros((m, n), a.dtype).at[Ai, Aj].add(a)) if dense
        else klx.SparseOperator(Ai, Aj, a, (m, n)), bb, solver).value
    x = jax.jit(lambda a, bb: solve(a, bb, klx.QR()))(Ax, b)
    np.testing.assert_allclose(x, np.linalg.pinv(M) @ b, atol=1e-12)
    loss = lambda dense, solver: lambda a, bb: jnp.sum(jnp.abs(solve(a, bb, solver, dense)) ** 2)  # noqa: E731
    got = jax.grad(loss(False, klx.QR()), argnums=(0, 1))(Ax, b)
    want = jax.grad(loss(True, lx.QR()), argnums=(0, 1))(Ax, b)
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, atol=1e-10 * np.abs(w).max())
    xs = jax.vmap(lambda bb: solve(Ax, bb, klx.QR()))(np.stack([b, 2 * b]))
    np.testing.assert_allclose(xs[1], 2 * np.asarray(x), atol=1e-12)


def test_lineax_square_solvers_point_rectangular_operators_to_qr():
    import korvane.lineax as klx
    M, (Ai, Aj, Ax) = _random(9, 4, "float64")
    with pytest.raises(ValueError, match=r"must be square, got shape \(9, 4\); for least squares use QR"):
        lx.linear_solve(klx.SparseOperator(Ai, Aj, Ax, (9, 4)), _rhs(9, "float64"), klx.LU())


def test_optimistix_gauss_newton_and_levenberg_marquardt_fit_like_dense_qr():
    pytest.importorskip("optimistix")
    import pathlib
    import sys
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
    import qr_fit
    G = 10
    pts, y, _ = qr_fit.problem(G)
    found = {name: jax.jit(lambda y, s=solver: qr_fit.fit(G, pts, y, s))(y)
             for name, solver in qr_fit.solvers(G, pts, dense=True).items()}
    (u_dense, _) = found.pop("GaussNewton + lineax dense QR")
    assert qr_fit.residuals(G, pts, y)(u_dense).size >= 500
    for name, (u, steps) in found.items():
        np.testing.assert_allclose(u, u_dense, atol=1e-7, err_msg=name)
    # the fit's gradient condition: J^T r = 0 at the optimum
    F = qr_fit.residuals(G, pts, y)
    J = jax.jacfwd(lambda u: F(u))(jnp.asarray(u_dense)).reshape(-1, G * G)
    assert np.linalg.norm(J.T @ F(u_dense)) < 1e-8


def test_threads_factorize_one_pattern_at_once():
    """Factorizations of one pattern share its analysis: threads that
    factorize new values of it at the same time each get their own."""
    import threading
    m, n = 60, 20
    M, (Ai, Aj, Ax) = _random(m, n, "float64", seed=16)
    b = _rhs(m, "float64")
    f = jax.jit(lambda a: kv.qr_solve(Ai, Aj, a, b, shape=(m, n)))
    f(Ax).block_until_ready()
    barrier = threading.Barrier(6)
    errors = []

    def worker(w):
        try:
            barrier.wait()
            for k in range(10):
                scale = 1 + 0.01 * (10 * w + k + 1)
                values = Ax.copy()
                values[w] *= scale  # not a multiple of A: a solution of its own
                Mk = np.zeros((m, n))
                np.add.at(Mk, (Ai, Aj), values)
                np.testing.assert_allclose(f(values), np.linalg.lstsq(Mk, b, rcond=None)[0], atol=1e-11)
        except Exception as e:  # noqa: BLE001 (reported below)
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(w,)) for w in range(6)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    assert not errors, errors


def test_memory_budget_and_cache_size_bound_the_engine(fresh_budget):
    M, (Ai, Aj, Ax) = _random(40, 12, "float64", seed=17)
    b = _rhs(40, "float64")
    kv.clear_cache()
    kv.set_spqr_cache_size(2)
    for k in range(4):
        kv.qr_solve(Ai, Aj, Ax * (1 + k), b, shape=(40, 12)).block_until_ready()
    assert kv.cache_info()["spqr"]["factorizations"] == 2
    kv.set_spqr_cache_size(1)  # trims at once
    assert kv.cache_info()["spqr"]["factorizations"] == 1
    kv.set_cache_memory_limit(0)  # nothing fits: every factorization serves its call only
    x = kv.qr_solve(Ai, Aj, 7 * Ax, b, shape=(40, 12))
    np.testing.assert_allclose(x, np.linalg.lstsq(7 * M, b, rcond=None)[0], atol=1e-12)
    info = kv.cache_info()["spqr"]
    assert info["factorizations"] == 0 and info["bytes"] == 0


@pytest.fixture
def fresh_budget():
    limit = kv.cache_memory_limit()
    yield
    kv.set_cache_memory_limit(limit)
    kv.set_spqr_cache_size(8)


@pytest.mark.parametrize("batched, layout", [("b", 2), ("Ax", 1)])
def test_vmap_is_one_call_of_the_batch_layout(batched, layout):
    M, (Ai, Aj, Ax) = _random(20, 6, "float64", seed=18)
    b = _rhs(20, "float64")
    if batched == "b":
        f, arg = jax.vmap(lambda bb: kv.qr_solve(Ai, Aj, Ax, bb, shape=(20, 6))), np.stack([b, b])
    else:
        f, arg = jax.vmap(lambda a: kv.qr_solve(Ai, Aj, a, b, shape=(20, 6))), np.stack([Ax, Ax])
    text = jax.jit(f).lower(arg).as_text()
    assert text.count("custom_call @spqr_solve_f64") == 1
    assert f"layout = {layout} : i64" in text


def test_scipy_and_bcoo_matrices_in_place_of_coo_arrays():
    from jax.experimental import sparse as jsparse
    M, (Ai, Aj, Ax) = _random(18, 7, "float64", seed=19)
    b = _rhs(18, "float64")
    want = np.linalg.lstsq(M, b, rcond=None)[0]
    for A in (sp.csr_matrix(M), jsparse.BCOO.fromdense(M)):
        np.testing.assert_allclose(kv.qr_solve(A, b), want, atol=1e-12)
        np.testing.assert_allclose(kv.qr_factor(A).solve(b), want, atol=1e-12)
        assert int(kv.qr_rank(A)) == 7
    with pytest.raises(ValueError, match=r"shape is \(7, 18\) but A has shape \(18, 7\)"):
        kv.qr_solve(sp.csr_matrix(M), b, shape=(7, 18))


def test_jvp_under_vmap_over_b_matches_one_at_a_time():
    M, (Ai, Aj, Ax) = _random(16, 5, "float64", seed=20)
    B = np.stack([_rhs(16, "float64", seed=s) for s in range(3)])
    dAx = np.random.default_rng(1).standard_normal(Ax.shape)
    f = lambda a, bb: kv.qr_solve(Ai, Aj, a, bb, shape=(16, 5))  # noqa: E731
    _, batched = jax.vmap(lambda bb: jax.jvp(f, (Ax, bb), (dAx, bb)))(B)
    for k in range(3):
        np.testing.assert_allclose(batched[k], jax.jvp(f, (Ax, B[k]), (dAx, B[k]))[1], rtol=1e-10, atol=1e-13)
