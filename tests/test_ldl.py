"""MUMPS's LDL' of symmetric indefinite and complex symmetric matrices:
inertia, slogdet and solves against dense NumPy, derivatives, errors."""
import pickle
import threading

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.test_util import check_grads

import korvane as kv
import korvane_cpp as kc
from conftest import calls_with, hermitian_part, laplacian_2d, load_matrix

pytestmark = pytest.mark.skipif(not kc.has_mumps, reason="korvane built without MUMPS")
ERRORS = (jax.errors.JaxRuntimeError, ValueError)


def kkt(n=30, m=8, delta=0.0, seed=0):
    """[[H, B^T], [B, -delta I]] with H a 1-D Laplacian plus shift and B random full rank."""
    rng = np.random.default_rng(seed)
    H = laplacian_2d(int(np.sqrt(n)), shift=0.1).toarray() if int(np.sqrt(n)) ** 2 == n else \
        np.diag(np.full(n, 2.1)) - np.eye(n, k=1) - np.eye(n, k=-1)
    B = rng.normal(size=(m, n)) * (rng.random((m, n)) < 0.3)
    B[np.arange(m), rng.choice(n, m, replace=False)] += 1.0
    return np.block([[H, B.T], [B, -delta * np.eye(m)]])


def shifted_laplacian_3d(m=6, shift=2.5):
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
    I = sp.identity(m)
    A = sp.kron(sp.kron(T, I), I) + sp.kron(sp.kron(I, T), I) + sp.kron(sp.kron(I, I), T)
    return (A - shift * sp.identity(m ** 3)).toarray()


def two_by_two_pivots():
    # Zero diagonal: every pivot has to be a 2x2 block.
    A = np.zeros((6, 6))
    for k in range(0, 6, 2):
        A[k, k + 1] = A[k + 1, k] = 1.0 + k
    A[0, 3] = A[3, 0] = 0.5
    return A


def with_zero_eigenvalue():
    # Singular: a null vector (1, 1, 1, 1) of a graph Laplacian, with an indefinite block beside it.
    L = np.diag([1.0, 2, 2, 1]) - np.eye(4, k=1) - np.eye(4, k=-1)
    return np.block([[L, np.zeros((4, 2))], [np.zeros((2, 4)), np.array([[0.0, 2], [2, 0]])]])


def badly_scaled(seed=7):
    """Random sparse symmetric, entries over nine decades, most diagonals 0:
    pivots confined to supernodes fail on it (cond ~3e3)."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(60, 400))
    density = rng.uniform(0.005, 0.05)
    R = sp.random(n, n, density=density, random_state=seed,
                  data_rvs=lambda k: rng.normal(size=k) * 10.0 ** rng.integers(-6, 3, k))
    A = (R + R.T).tolil()
    zero = rng.random(n) < rng.uniform(0.2, 0.8)
    d = rng.normal(size=n) * 10.0 ** rng.integers(-8, 1, n)
    d[zero] = 0
    A.setdiag(d)
    return A.toarray()


MATRICES = {
    "kkt delta 0": lambda: kkt(36, 9),
    "kkt delta 1e-8": lambda: kkt(36, 9, delta=1e-8, seed=1),
    "shifted 3-D laplacian": shifted_laplacian_3d,
    "2x2 pivots": two_by_two_pivots,
    "zero eigenvalue": with_zero_eigenvalue,
    "tumorAntiAngiogenesis_2": lambda: load_matrix("tumorAntiAngiogenesis_2").toarray(),
    "hangGlider_2": lambda: load_matrix("hangGlider_2").toarray(),
    "badly scaled": badly_scaled,
}


def upper(A):
    i, j = np.nonzero(np.triu(A))
    return i.astype(np.int32), j.astype(np.int32), A[i, j]


@pytest.mark.parametrize("name", list(MATRICES))
def test_inertia_slogdet_and_solve_against_dense(name):
    A = MATRICES[name]()
    n = A.shape[0]
    Ai, Aj, Ax = upper(A)
    w = np.linalg.eigvalsh(A)
    tol = n * np.finfo(float).eps * np.abs(w).max()  # eigenvalues below rounding count as zero
    want = [int((w > tol).sum()), int((w < -tol).sum()), int((np.abs(w) <= tol).sum())]
    assert list(np.asarray(kv.ldl_inertia(Ai, Aj, Ax, n=n))) == want
    sign, logabs = kv.ldl_slogdet(Ai, Aj, Ax, n=n)
    b = np.random.default_rng(0).normal(size=(n, 2))
    if want[2]:
        assert sign == 0 and logabs == -np.inf
        with pytest.raises(ERRORS, match=r"korvane\(mumps\): matrix is singular"):
            jax.block_until_ready(kv.ldl_solve(Ai, Aj, Ax, b))
        return
    ref = np.linalg.slogdet(A)
    assert sign == ref.sign and logabs == pytest.approx(ref.logabsdet, rel=1e-10, abs=1e-8)
    x = np.asarray(jax.jit(kv.ldl_solve)(Ai, Aj, Ax, b))
    assert np.linalg.norm(A @ x - b) <= 1e-10 * np.linalg.norm(A) * np.linalg.norm(x)
    # the lower triangle with lower=True reads the same matrix; the factor object agrees
    np.testing.assert_allclose(kv.ldl_solve(Aj, Ai, Ax, b, lower=True), x, rtol=1e-9, atol=1e-12)
    f = kv.ldl_factor(Ai, Aj, Ax, n=n)
    np.testing.assert_allclose(f.solve(b), x, rtol=1e-9, atol=1e-12)
    assert list(np.asarray(f.inertia())) == want


@pytest.mark.parametrize("dtype, rtol", [("float64", 1e-10), ("float32", 1e-4), ("complex128", 1e-10),
                                         ("complex64", 1e-4)])
def test_value_types(dtype, rtol):
    A = kkt(25, 6, seed=2).astype(dtype)
    if np.dtype(dtype).kind == "c":
        A = A + 0.3j * np.diag(np.linspace(-1, 1, 31)).astype(dtype)  # complex symmetric, not Hermitian
    Ai, Aj, Ax = upper(A)
    b = np.arange(31.0).astype(dtype)
    x = kv.ldl_solve(Ai, Aj, Ax, b, hermitian=False)
    assert x.dtype == jax.dtypes.canonicalize_dtype(dtype)
    np.testing.assert_allclose(x, np.linalg.solve(A.astype(np.complex128), b), rtol=rtol * 100, atol=rtol)
    sign, logabs = kv.ldl_slogdet(Ai, Aj, Ax, n=31, hermitian=False)
    ref = np.linalg.slogdet(A.astype(np.complex128))
    np.testing.assert_allclose(sign, ref.sign, rtol=rtol, atol=rtol)
    np.testing.assert_allclose(logabs, ref.logabsdet, rtol=rtol)


@pytest.mark.parametrize("complex_values", [False, True])
def test_derivatives(complex_values):
    A = kkt(16, 4, delta=0.1, seed=3)
    if complex_values:
        A = A + 0.2j * np.diag(np.linspace(-1, 1, 20))
    Ai, Aj, Ax = upper(A)
    b = np.linspace(-1, 1, 20) * (1 + 0.5j if complex_values else 1)
    check_grads(lambda v, bb: kv.ldl_solve(Ai, Aj, v, bb, hermitian=False), (Ax, b), order=1, modes=["fwd", "rev"])
    check_grads(lambda v: kv.ldl_slogdet(Ai, Aj, v, n=20, hermitian=False)[1], (Ax,), order=2, modes=["fwd", "rev"])
    # the gradient: inv(A) at the entries, an entry above the diagonal counting twice
    g = jax.grad(lambda v: kv.ldl_slogdet(Ai, Aj, v, n=20, hermitian=False)[1])(Ax)
    inv = np.linalg.inv(A)
    if not complex_values:
        np.testing.assert_allclose(g, np.where(Ai < Aj, 2, 1) * inv[Ai, Aj], rtol=1e-9, atol=1e-12)
    f = lambda v: kv.ldl_factor(Ai, Aj, v, n=20, hermitian=False).slogdet()[1]  # noqa: E731
    np.testing.assert_allclose(jax.grad(f)(Ax), g, rtol=1e-12)
    # both triangles given: perturbations within symmetric values
    Fi, Fj = np.nonzero(A)
    sym = hermitian_part(Fi, Fj) if not complex_values else (lambda v: v)
    if not complex_values:
        check_grads(lambda v: kv.ldl_solve(Fi, Fj, sym(v), b), (A[Fi, Fj],), order=1, modes=["rev"])


# Whether korvane's block LDL' (pivots inside supernodes) is expected to
# prove stable on each matrix, or to hand over to the exact LU path.
BLOCK_PIVOTS_HOLD = {"kkt delta 0": True, "kkt delta 1e-8": True, "shifted 3-D laplacian": True,
                     "2x2 pivots": True, "tumorAntiAngiogenesis_2": True, "hangGlider_2": True,
                     "badly scaled": False}


@pytest.mark.parametrize("name", list(BLOCK_PIVOTS_HOLD))
def test_slogdet_gradient_is_the_inverse_on_either_path(name):
    A = MATRICES[name]()
    n = len(A)
    Ai, Aj, Ax = upper(A + np.eye(n)) if name == "badly scaled" else upper(A)
    Ax = A[Ai, Aj]
    trusted = kv._ffi.indefinite_selinv(Ai, Aj, Ax, n)[3]
    assert bool(trusted) == BLOCK_PIVOTS_HOLD[name]
    value, g = jax.jit(jax.value_and_grad(lambda v: kv.ldl_slogdet(Ai, Aj, v, n=n)[1]))(Ax)
    inv = np.linalg.inv(A)
    scale = np.linalg.cond(A) * np.finfo(float).eps * np.abs(inv).max()
    np.testing.assert_allclose(g, np.where(Ai < Aj, 2, 1) * inv[Ai, Aj], rtol=1e-8, atol=100 * scale)
    np.testing.assert_allclose(value, np.linalg.slogdet(A).logabsdet, rtol=1e-12)


def test_slogdet_gradient_batch_with_a_row_the_block_pivots_refuse():
    # One row of the batch needs the exact path: the whole call takes it,
    # through the batched targets, and every row stays right.
    A = badly_scaled()
    Ai, Aj = upper(A + np.eye(len(A)))[:2]
    Ax = A[Ai, Aj]
    X = jnp.stack([Ax, Ax + 1000.0 * (Ai == Aj)])
    assert np.asarray(kv._ffi.indefinite_selinv_batched(Ai, Aj, X, len(A))[3]).tolist() == [0, 1]
    grad = jax.jit(jax.vmap(jax.grad(lambda v: kv.ldl_slogdet(Ai, Aj, v, n=len(A))[1])))
    assert calls_with(grad.lower(X).as_text(), "indefinite_selinv", "cholmod", layout=1)
    G = grad(X)
    for k in range(2):
        M = np.zeros_like(A)
        M[Ai, Aj] = X[k]
        inv = np.linalg.inv(M + np.triu(M, 1).T)
        np.testing.assert_allclose(G[k], np.where(Ai < Aj, 2, 1) * inv[Ai, Aj], atol=1e-9 * np.abs(inv).max())


def test_batches_and_threads():
    A = kkt(36, 9)
    Ai, Aj, Ax = upper(A)
    X = jnp.stack([Ax, 2 * Ax, -Ax])
    inertias = np.asarray(jax.vmap(lambda v: kv.ldl_inertia(Ai, Aj, v, n=45))(X))
    assert inertias.tolist() == [[36, 9, 0], [36, 9, 0], [9, 36, 0]]
    b = np.ones(45)
    xs = jax.jit(jax.vmap(lambda v: kv.ldl_solve(Ai, Aj, v, b)))(X)
    np.testing.assert_allclose(xs[1] * 2, np.linalg.solve(A, b), rtol=1e-9)
    # MUMPS's instances share state: concurrent calls must still be right
    barrier = threading.Barrier(4)
    errors = []

    def work(k):
        barrier.wait()
        try:
            for r in range(5):
                v = Ax * (1 + 0.01 * (4 * r + k))
                x = np.asarray(kv.ldl_solve(Ai, Aj, v, b))
                np.testing.assert_allclose(x, np.linalg.solve(A * (1 + 0.01 * (4 * r + k)), b), rtol=1e-8)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


ERROR_CASES = {
    "unsymmetric whole": (lambda: kv.ldl_solve(*upper_and_lower(1.0, -2.0), np.ones(2)),
                          r"korvane\(mumps\): the matrix is not symmetric"),
    "mirror missing under jit": (lambda: jax.jit(kv.ldl_solve)(np.array([0, 1], np.int32), np.array([0, 0], np.int32),
                                                                np.array([1.0, 2.0]), np.ones(2)),
                                 "lies in the triangle that is not read"),
    "nan": (lambda: kv.ldl_slogdet(np.array([0, 1]), np.array([1, 1]), np.array([np.nan, 1.0]), n=2),
            r"korvane\(mumps\): matrix values contain NaN or Inf"),
    "complex inertia": (lambda: kv.ldl_inertia(np.array([0]), np.array([0]), np.array([1.0 + 1j]), n=1),
                        "defined for real symmetric matrices"),
    "nan under grad": (lambda: jax.grad(lambda v: kv.ldl_slogdet(np.array([0, 1]), np.array([1, 1]), v, n=2)[1])(
        jnp.array([np.nan, 1.0])), r"korvane\((mumps|umfpack)\): matrix values contain NaN or Inf"),
    "inertia not differentiable": (lambda: jax.grad(lambda v: kv.ldl_inertia(
        np.array([0]), np.array([0]), v, n=1)[0].astype(float))(jnp.ones(1)), "ldl_inertia is not differentiable"),
}


def upper_and_lower(a01, a10):
    return np.array([0, 0, 1, 1]), np.array([0, 1, 0, 1]), np.array([4.0, a01, a10, 3.0])


@pytest.mark.parametrize("case", list(ERROR_CASES))
def test_errors(case):
    call, message = ERROR_CASES[case]
    with pytest.raises(ERRORS, match=message):
        jax.block_until_ready(call())


def test_factor_refuses_pickling_and_spsolve_takes_ldl_for_sym():
    A = kkt(16, 4, seed=5)
    Ai, Aj, Ax = upper(A)
    with pytest.raises(TypeError, match="cannot be pickled"):
        pickle.dumps(kv.ldl_factor(Ai, Aj, Ax, n=20))
    before = kc.cache_info()["mumps"]["factorization_count"]
    b = np.arange(20.0)
    np.testing.assert_allclose(kv.spsolve(sp.csr_matrix(A), b, assume_a="sym"), np.linalg.solve(A, b), rtol=1e-9)
    assert kc.cache_info()["mumps"]["factorization_count"] == before + 1


@pytest.mark.parametrize("dtype", ["float64", "complex128"])
def test_mumps_lu_as_a_third_general_engine(dtype):
    rng = np.random.default_rng(7)
    A = (np.eye(15) * 4 + rng.normal(size=(15, 15)) * (rng.random((15, 15)) < 0.3)).astype(dtype)
    if np.dtype(dtype).kind == "c":
        A = A + 1j * np.diag(rng.normal(size=15))
    Ai, Aj = np.nonzero(A)
    Ax = A[Ai, Aj]
    b = rng.normal(size=15).astype(dtype)
    for trans, M in ((0, A), (1, A.T), (2, A.conj().T)):
        np.testing.assert_allclose(kv.lu_solve(Ai, Aj, Ax, b, trans=trans, solver="mumps"), np.linalg.solve(M, b),
                                   rtol=1e-10, atol=1e-12)
    sign, logabs = kv.lu_slogdet(Ai, Aj, Ax, n=15, solver="mumps")
    ref = np.linalg.slogdet(A)
    np.testing.assert_allclose(sign, ref.sign, rtol=1e-12)
    np.testing.assert_allclose(logabs, ref.logabsdet, rtol=1e-12)
    f = kv.lu_factor(Ai, Aj, Ax, n=15, solver="mumps")
    np.testing.assert_allclose(f.solve(b, trans=1), np.linalg.solve(A.T, b), rtol=1e-10, atol=1e-12)
    check_grads(lambda v, bb: kv.lu_solve(Ai, Aj, v, bb, solver="mumps"), (Ax, b), order=1, modes=["fwd", "rev"])
    check_grads(lambda v: kv.lu_slogdet(Ai, Aj, v, n=15, solver="mumps")[1], (Ax,), order=2, modes=["fwd", "rev"])


def test_hermitian_indefinite_through_the_real_form():
    rng = np.random.default_rng(11)
    M = rng.normal(size=(10, 10)) + 1j * rng.normal(size=(10, 10))
    H = (M + M.conj().T) / 2  # Hermitian, indefinite
    Ai, Aj = np.nonzero(np.triu(np.ones((10, 10))))
    Hx = H[Ai, Aj]
    b = rng.normal(size=10) + 1j * rng.normal(size=10)
    np.testing.assert_allclose(kv.ldl_solve(Ai, Aj, Hx, b, hermitian=True), np.linalg.solve(H, b), rtol=1e-10)
    np.testing.assert_allclose(kv.ldl_solve(Aj, Ai, Hx.conj(), b, hermitian=True, lower=True), np.linalg.solve(H, b),
                               rtol=1e-10)
    np.testing.assert_allclose(kv.spsolve(sp.csr_matrix(H), b, assume_a="her"), np.linalg.solve(H, b), rtol=1e-10)
    w = np.linalg.eigvalsh(H)
    assert list(np.asarray(kv.ldl_inertia(Ai, Aj, Hx, n=10, hermitian=True))) == [(w > 0).sum(), (w < 0).sum(), 0]
    sign, logabs = kv.ldl_slogdet(Ai, Aj, Hx, n=10, hermitian=True)
    ref = np.linalg.slogdet(H)
    assert sign == pytest.approx(ref.sign.real) and logabs == pytest.approx(ref.logabsdet, rel=1e-12)
    # derivatives in the values (within Hermitian ones) and in b
    sym = hermitian_part(Ai, Aj)
    check_grads(lambda v, bb: kv.ldl_solve(Ai, Aj, sym(v), bb, hermitian=True), (Hx, b), order=1, modes=["fwd", "rev"])
    check_grads(lambda v: kv.ldl_slogdet(Ai, Aj, sym(v), n=10, hermitian=True)[1], (Hx,), order=1,
                modes=["fwd", "rev"])
    # the held factor answers for A: solves (one column and blocks, under jit
    # and vmap), inertia, slogdet, and derivatives through its leaves
    f = kv.ldl_factor(Ai, Aj, Hx, n=10, hermitian=True)
    B = np.stack([b, 2j * b], axis=1)
    np.testing.assert_allclose(f.solve(b), np.linalg.solve(H, b), rtol=1e-10)
    np.testing.assert_allclose(jax.jit(lambda g, bb: g.solve(bb))(f, B), np.linalg.solve(H, B), rtol=1e-10)
    np.testing.assert_allclose(jax.vmap(f.solve)(B.T), np.linalg.solve(H, B).T, rtol=1e-10)
    np.testing.assert_allclose(f.solve(b.real), np.linalg.solve(H, b.real), rtol=1e-10)
    assert list(np.asarray(f.inertia())) == [(w > 0).sum(), (w < 0).sum(), 0]
    fsign, flogabs = f.slogdet()
    assert fsign == pytest.approx(ref.sign.real) and flogabs == pytest.approx(ref.logabsdet, rel=1e-12)
    assert "hermitian=True" in repr(f) and f.rcond() > 0
    check_grads(lambda v, bb: kv.ldl_factor(Ai, Aj, sym(v), n=10, hermitian=True).solve(bb), (Hx, b), order=1,
                modes=["rev"])
    check_grads(lambda v: kv.ldl_factor(Ai, Aj, sym(v), n=10, hermitian=True).slogdet()[1], (Hx,), order=1,
                modes=["rev"])
    # a diagonal with an imaginary part is not Hermitian: refused
    bad = np.where(Ai == Aj, Hx + 0.5j, Hx)
    with pytest.raises(ERRORS, match=r"diagonal entry \(0, 0\) is not real"):
        jax.block_until_ready(kv.ldl_solve(Ai, Aj, bad, b, hermitian=True))


# ---- complex values: Hermitian or complex symmetric is said, or read from both triangles --------

def _complex_pair(n=6, seed=21):
    """(Hermitian indefinite, complex symmetric) matrices of order n."""
    rng = np.random.default_rng(seed)
    M = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    return M + M.conj().T - 2 * np.eye(n), M + M.T


def _given(A, triangle):
    keep = {"upper": np.triu(A), "lower": np.tril(A), "both": A}[triangle]
    i, j = np.nonzero(keep)
    return i.astype(np.int32), j.astype(np.int32), A[i, j]


def _inertia(A):
    w = np.linalg.eigvalsh(A)
    return [(w > 0).sum(), (w < 0).sum(), 0]


def _b(n):
    return np.linspace(-1, 1, n) * (1 - 0.5j)


# name: (call(Ai, Aj, Ax, n, **kw) -> value, dense reference(A, hermitian), None where the structure has none)
COMPLEX_CALLS = {
    "ldl_solve": (lambda i, j, x, n, **kw: kv.ldl_solve(i, j, x, _b(n), **kw),
                  lambda A, h: np.linalg.solve(A, _b(len(A)))),
    "ldl_slogdet": (lambda i, j, x, n, **kw: jnp.stack(kv.ldl_slogdet(i, j, x, n=n, **kw)),
                    lambda A, h: np.array(np.linalg.slogdet(A))),
    "ldl_inertia": (lambda i, j, x, n, **kw: kv.ldl_inertia(i, j, x, n=n, **kw),
                    lambda A, h: _inertia(A) if h else None),
    "ldl_factor": (lambda i, j, x, n, **kw: kv.ldl_factor(i, j, x, n=n, **kw).solve(_b(n)),
                   lambda A, h: np.linalg.solve(A, _b(len(A)))),
    "ldl_factor slogdet": (lambda i, j, x, n, **kw: jnp.stack(kv.ldl_factor(i, j, x, n=n, **kw).slogdet()),
                           lambda A, h: np.array(np.linalg.slogdet(A))),
}


@pytest.mark.parametrize("call", list(COMPLEX_CALLS))
@pytest.mark.parametrize("triangle", ["upper", "lower"])
def test_complex_triangle_needs_hermitian(call, triangle):
    run, _ = COMPLEX_CALLS[call]
    H, _ = _complex_pair()
    Ai, Aj, Ax = _given(H, triangle)
    with pytest.raises(TypeError, match="pass hermitian=True for a Hermitian matrix or hermitian=False for a "
                                        "complex symmetric one"):
        run(Ai, Aj, Ax, 6, lower=triangle == "lower")
    # traced indices cannot show whether one triangle is given
    with pytest.raises(TypeError, match="indices are traced"):
        jax.jit(lambda i, j: run(i, j, Ax, 6, lower=triangle == "lower"))(Ai, Aj)


@pytest.mark.parametrize("call", list(COMPLEX_CALLS))
@pytest.mark.parametrize("structure", ["hermitian", "complex symmetric"])
@pytest.mark.parametrize("triangle", ["upper", "lower", "both"])
def test_complex_structure_said_or_read_from_both_triangles(call, structure, triangle):
    run, reference = COMPLEX_CALLS[call]
    H, S = _complex_pair()
    A, hermitian = (H, True) if structure == "hermitian" else (S, False)
    Ai, Aj, Ax = _given(A, triangle)
    said = [{"hermitian": hermitian}] + ([{}] if triangle == "both" else [])  # both triangles: read from values
    want = reference(A, hermitian)
    for kw in said:
        if want is None:
            with pytest.raises(ValueError, match="inertia is defined for real symmetric matrices"):
                run(Ai, Aj, Ax, 6, lower=triangle == "lower", **kw)
            continue
        np.testing.assert_allclose(run(Ai, Aj, Ax, 6, lower=triangle == "lower", **kw), want, rtol=1e-10,
                                   atol=1e-12)


def test_complex_both_triangles_neither_or_traced_are_refused():
    H, S = _complex_pair()
    M = H + 0.5 * np.triu(S, 1)  # above the diagonal neither conjugate nor equal to below
    Ai, Aj, Ax = _given(M, "both")
    for run, _ in COMPLEX_CALLS.values():
        with pytest.raises(ValueError, match=r"neither Hermitian \(A == A\^H\) nor complex symmetric"):
            run(Ai, Aj, Ax, 6)
    Ai, Aj, Ax = _given(H, "both")
    with pytest.raises(TypeError, match="from their values, which are traced here; pass hermitian=True"):
        jax.jit(lambda x: kv.ldl_solve(Ai, Aj, x, _b(6)))(Ax)
    np.testing.assert_allclose(jax.jit(lambda x: kv.ldl_solve(Ai, Aj, x, _b(6), hermitian=True))(Ax),
                               np.linalg.solve(H, _b(6)), rtol=1e-10)


# ---- a Hermitian matrix's errors in the caller's numbering, not its real form's ----------------------

def _hermitian_36(bad):
    """A Hermitian indefinite matrix of order 36 (both triangles), made
    wrong at (5, 5) (a diagonal that is not real) or at (3, 7) (an entry
    below the diagonal that is not the conjugate of its mirror)."""
    A = laplacian_2d(6, shift=-1.5).toarray().astype(complex)
    A[3, 7], A[7, 3] = 0.25 + 0.5j, 0.25 - 0.5j
    if bad == "diagonal":
        A[5, 5] += 0.5j
    else:
        A[7, 3] = 0.25 + 0.5j
    return A


REAL_FORM_ERRORS = {
    "diagonal not real": ("diagonal", "upper", r"diagonal entry \(5, 5\) is not real \(\(2\.5\+0\.5j\)\): a Hermitian "
                                               r"matrix has a real diagonal; for a complex symmetric matrix pass "
                                               r"hermitian=False"),
    "diagonal not real, lower": ("diagonal", "lower", r"diagonal entry \(5, 5\) is not real"),
    "diagonal not real, both": ("diagonal", "both", r"diagonal entry \(5, 5\) is not real"),
    "no conjugate mirror": ("mirror", "both", r"the matrix is not Hermitian: the entries at \(3, 7\) and \(7, 3\) "
                                              r"are \(0\.25\+0\.5j\) and \(0\.25\+0\.5j\), not conjugates"),
}


@pytest.mark.parametrize("call", list(COMPLEX_CALLS))
@pytest.mark.parametrize("case", list(REAL_FORM_ERRORS))
def test_hermitian_errors_name_the_callers_entries(call, case):
    run, _ = COMPLEX_CALLS[call]
    bad, triangle, message = REAL_FORM_ERRORS[case]
    Ai, Aj, Ax = _given(_hermitian_36(bad), triangle)
    with pytest.raises(ValueError, match=message) as caught:
        run(Ai, Aj, Ax, 36, lower=triangle == "lower", hermitian=True)
    assert "36" not in str(caught.value) and "use the LU" not in str(caught.value)
    if triangle == "both":
        # traced values: the engine refuses them too (its message in the real form's numbering)
        with pytest.raises(ERRORS, match="not symmetric"):
            jax.block_until_ready(jax.jit(lambda x: run(Ai, Aj, x, 36, hermitian=True))(Ax))
