"""MUMPS's answers to the working precision: matrices singular to it are
singular (solves refuse, slogdet (0, -inf), the inertia counts the zeros),
nonsingular ones are not, solves reach a componentwise backward error of a
few units of rounding even where every pivot is a 2x2 block, and the
condition estimate stays within a small factor of the true one."""
import jax
import numpy as np
import pytest
import scipy.sparse as sp

import korvane as kv
import korvane_cpp as kc
from conftest import load_matrix

pytestmark = pytest.mark.skipif(not kc.has_mumps, reason="korvane built without MUMPS")
ERRORS = (jax.errors.JaxRuntimeError, ValueError)
SINGULAR = r"korvane\(mumps\): matrix is singular"
EPS = np.finfo(np.float64).eps


def copied_row(seed):
    """Sparse symmetric, entries over six decades, the last row and column
    a copy of the first: rank n - 1, yet rounding leaves that row nonzero."""
    shape = np.random.default_rng(1000 + seed)
    n, density = int(shape.integers(8, 60)), shape.uniform(0.05, 0.5)
    rng = np.random.default_rng(seed)
    R = sp.random(n, n, density, random_state=seed,
                  data_rvs=lambda k: rng.standard_normal(k) * 10.0 ** rng.uniform(-3, 3, k)).toarray()
    A = R + R.T
    A[-1, :] = A[0, :]
    A[:, -1] = A[:, 0]
    A[-1, -1] = A[0, 0]
    return A


def sparse_kkt(seed, redundant=True):
    """[[H, B^T], [B, 0]], the last constraint a multiple of the first if redundant."""
    shape = np.random.default_rng(1000 + seed)
    m, k = int(shape.integers(8, 40)), int(shape.integers(2, 8))
    rng = np.random.default_rng(seed)
    H = sp.random(m, m, 0.2, random_state=seed).toarray()
    H = H @ H.T + np.eye(m) * rng.uniform(0.1, 10)
    B = sp.random(k, m, 0.3, random_state=seed + 1).toarray()
    scale = rng.uniform(0.5, 2)
    if redundant:
        B[-1] = B[0] * scale
    return np.block([[H, B.T], [B, np.zeros((k, k))]])


def two_by_two(n, seed, complex_values=False):
    """[[0, B], [B^T, 0]], B orthogonal times singular values in [1, 3]:
    condition at most 3, and no 1x1 pivot anywhere."""
    rng = np.random.default_rng(seed)
    M = rng.standard_normal((n, n)) + (1j * rng.standard_normal((n, n)) if complex_values else 0)
    B = np.linalg.qr(M)[0] * rng.uniform(1, 3, n)
    Z = np.zeros((n, n))
    return np.block([[Z, B], [B.T, Z]])


def near_singular_copy(n, seed, gap):
    """A dense symmetric matrix whose last row and column copy the first,
    the copy's diagonal moved by gap: nonsingular, condition ~1/gap."""
    rng = np.random.default_rng(seed)
    A = rng.standard_normal((n, n))
    A = A + A.T
    A[-1, :] = A[0, :]
    A[:, -1] = A[:, 0]
    A[-1, -1] = A[0, 0] + gap
    return A


def near_singular_kkt(m, k, seed, gap, redundant=False):
    """A dense KKT matrix, its last diagonal entry moved by -gap (from a
    redundant constraint if redundant: condition ~1/gap)."""
    rng = np.random.default_rng(seed)
    H = rng.standard_normal((m, m))
    H = H @ H.T + m * np.eye(m)
    B = rng.standard_normal((k, m))
    if redundant:
        B[-1] = B[0]
    A = np.block([[H, B.T], [B, np.zeros((k, k))]])
    A[-1, -1] -= gap
    return A


def gd97_b():
    return load_matrix("GD97_b").toarray()


# Each was missed by MUMPS's default null-pivot threshold: a nonzero
# log-determinant, no zero in the inertia, or a solution of size 1/eps.
SINGULAR_MATRICES = {
    "copied row 1": lambda: copied_row(69),
    "copied row 2": lambda: copied_row(123),
    "copied row 3": lambda: copied_row(141),
    "kkt, redundant constraint": lambda: sparse_kkt(123),
    "GD97_b": gd97_b,
}


def upper(A):
    U = sp.triu(sp.coo_matrix(A)).tocoo()
    return U.row.astype(np.int32), U.col.astype(np.int32), U.data


def whole(A):
    W = sp.coo_matrix(A)
    return W.row.astype(np.int32), W.col.astype(np.int32), W.data


def equilibrated_inertia(A):
    """(positive, negative, zero) eigenvalues of D A D, D = diag(1/sqrt(max_j |a_ij|)),
    an eigenvalue below n eps times the largest counting as zero."""
    d = 1 / np.sqrt(np.maximum(np.abs(A).max(axis=1), np.finfo(float).tiny))
    w = np.linalg.eigvalsh(A * d[:, None] * d[None, :])
    tol = A.shape[0] * EPS * np.abs(w).max()
    return [int((w > tol).sum()), int((w < -tol).sum()), int((np.abs(w) <= tol).sum())]


def backward_error(A, x, b):
    """max_i |b - A x|_i / (|A| |x| + |b|)_i over every column."""
    A, x, b = np.asarray(A), np.asarray(x).reshape(len(b), -1), np.asarray(b).reshape(len(b), -1)
    return np.max(np.abs(b - A @ x) / (np.abs(A) @ np.abs(x) + np.abs(b)))


@pytest.mark.parametrize("name", list(SINGULAR_MATRICES))
def test_singular_to_working_precision(name):
    A = SINGULAR_MATRICES[name]()
    n = A.shape[0]
    assert np.linalg.matrix_rank(A) < n
    Ai, Aj, Ax = upper(A)
    want = equilibrated_inertia(A)
    assert want[2] > 0
    assert list(np.asarray(kv.ldl_inertia(Ai, Aj, Ax, n=n))) == want
    sign, logabs = kv.ldl_slogdet(Ai, Aj, Ax, n=n)
    assert float(sign) == 0 and float(logabs) == -np.inf
    if name == "GD97_b":
        return  # its last row is empty: solves refuse it by its shape
    b = np.random.default_rng(0).standard_normal(n)
    with pytest.raises(ERRORS, match=SINGULAR):
        jax.block_until_ready(kv.ldl_solve(Ai, Aj, Ax, b))
    with pytest.raises(ERRORS, match=SINGULAR):
        jax.block_until_ready(kv.ldl_factor(Ai, Aj, Ax, n=n).solve(b))
    with pytest.raises(ERRORS, match=SINGULAR):
        jax.block_until_ready(kv.lu_solve(*whole(A), b, solver="mumps"))
    sign, logabs = kv.lu_slogdet(*whole(A), n=n, solver="mumps")
    assert float(sign) == 0 and float(logabs) == -np.inf


NONSINGULAR_MATRICES = {
    "kkt": lambda: near_singular_kkt(20, 5, 0, 0.0),
    "kkt, sparse": lambda: sparse_kkt(123, redundant=False),
    "2x2 pivots": lambda: two_by_two(15, 0),
    "copied row, moved 1e-8": lambda: near_singular_copy(30, 1, 1e-8),
    "copied row, moved 1e-12": lambda: near_singular_copy(40, 2, 1e-12),
    "kkt, redundant constraint moved 1e-10": lambda: near_singular_kkt(30, 10, 2, 1e-10, redundant=True),
}


@pytest.mark.parametrize("name", list(NONSINGULAR_MATRICES))
def test_nonsingular_not_called_singular(name):
    A = NONSINGULAR_MATRICES[name]()
    n = A.shape[0]
    Ai, Aj, Ax = upper(A)
    want = equilibrated_inertia(A)
    assert want[2] == 0
    assert list(np.asarray(kv.ldl_inertia(Ai, Aj, Ax, n=n))) == want
    ref = np.linalg.slogdet(A)
    tol = 1e-9 + 10 * EPS * np.linalg.cond(A)  # the determinant's relative error grows with the condition
    for sign, logabs in (kv.ldl_slogdet(Ai, Aj, Ax, n=n), kv.lu_slogdet(*whole(A), n=n, solver="mumps")):
        assert float(sign) == ref.sign and float(logabs) == pytest.approx(ref.logabsdet, abs=tol)
    b = np.random.default_rng(1).standard_normal(n)
    for x in (kv.ldl_solve(Ai, Aj, Ax, b), kv.lu_solve(*whole(A), b, solver="mumps")):
        assert backward_error(A, x, b) <= 8 * EPS


def solves(A, b):
    """(name, op(A), x) of every MUMPS solve of A against b."""
    Ai, Aj, Ax = upper(A)
    Wi, Wj, Wx = whole(A)
    lu = kv.lu_factor(Wi, Wj, Wx, n=A.shape[0], solver="mumps")
    # Complex values are complex symmetric here (2 x 2 pivots of A = A^T).
    return [("ldl_solve", A, kv.ldl_solve(Ai, Aj, Ax, b, hermitian=False)),
            ("LDLFactor.solve", A, kv.ldl_factor(Ai, Aj, Ax, n=A.shape[0], hermitian=False).solve(b)),
            ("lu_solve", A, kv.lu_solve(Wi, Wj, Wx, b, solver="mumps")),
            ("LUFactor.solve trans=1", A.T, lu.solve(b, trans=1)),
            ("LUFactor.solve trans=2", A.conj().T, lu.solve(b, trans=2))]


@pytest.mark.parametrize("complex_values", [False, True])
@pytest.mark.parametrize("n, seed", [(5, 0), (10, 1), (20, 2), (40, 0)])
@pytest.mark.parametrize("nrhs", [1, 3])
def test_backward_error_with_2x2_pivots(complex_values, n, seed, nrhs):
    A = two_by_two(n, seed, complex_values)
    assert np.linalg.cond(A) < 6
    rng = np.random.default_rng(seed)
    b = rng.standard_normal((2 * n, nrhs)) + (1j * rng.standard_normal((2 * n, nrhs)) if complex_values else 0)
    b = b[:, 0] if nrhs == 1 else b
    for name, opA, x in solves(A, b):
        assert backward_error(opA, x, b) <= 4 * EPS, name


RCOND_MATRICES = {
    "copied row, moved 1e-10": lambda: near_singular_copy(55, 1, 1e-10),
    "copied row, moved 1e-9": lambda: near_singular_copy(55, 5, 1e-9),
    "kkt": lambda: near_singular_kkt(40, 15, 3, 0.0),
    "kkt, redundant constraint moved 1e-9": lambda: near_singular_kkt(40, 15, 7, 1e-9, redundant=True),
    "kkt, redundant constraint moved 1e-8": lambda: near_singular_kkt(40, 15, 11, 1e-8, redundant=True),
    "2x2 pivots": lambda: two_by_two(20, 3),
}


@pytest.mark.parametrize("name", list(RCOND_MATRICES))
def test_rcond_within_a_small_factor(name):
    A = RCOND_MATRICES[name]()
    n = A.shape[0]
    true = 1 / np.linalg.cond(A, 1)
    Ai, Aj, Ax = upper(A)
    Wi, Wj, Wx = whole(A)
    estimates = {"LDLFactor.rcond": kv.ldl_factor(Ai, Aj, Ax, n=n).rcond()}
    for solver in ("mumps", "umfpack", "klu"):
        estimates[f"lu_rcond {solver}"] = kv.lu_rcond(Wi, Wj, Wx, n=n, solver=solver)
        estimates[f"LUFactor.rcond {solver}"] = kv.lu_factor(Wi, Wj, Wx, n=n, solver=solver).rcond()
    for what, rcond in estimates.items():
        # ||inv(A)||_1 is estimated from below: rcond from above, by at most 3x
        assert true * (1 - 1e-6) <= float(rcond) <= 3 * true, (what, float(rcond), true)


# Unsymmetric matrices whose pivots MUMPS delays by the thousand without a
# matching (bayer10: 65 M factor entries, 17 s): the factor's bytes bound it.
LU_MATRICES = {"bayer10": 50e6, "rajat19": 10e6, "adder_dcop_05": 10e6}


def sparse_backward_error(A, x, b):
    return np.max(np.abs(b - A @ x) / (abs(A) @ np.abs(x) + np.abs(b)))


@pytest.mark.parametrize("name", list(LU_MATRICES))
def test_lu_matching_bounds_the_factor(name):
    A = load_matrix(name).tocsr()
    n = A.shape[0]
    C = A.tocoo()
    Ai, Aj = C.row.astype(np.int32), C.col.astype(np.int32)
    rng = np.random.default_rng(0)
    b = rng.standard_normal(n)
    kv.clear_cache()
    x = np.asarray(kv.lu_solve(Ai, Aj, C.data, b, solver="mumps"))
    assert sparse_backward_error(A, x, b) <= 4 * EPS
    assert 0 < kv.cache_info()["mumps"]["bytes"] <= LU_MATRICES[name]
    # New values on the analysed pattern keep the first values' matching
    # and ordering: still solved to the working precision.
    Bx = C.data * rng.uniform(0.5, 2.0, C.nnz)
    B = sp.csr_matrix((Bx, (C.row, C.col)), shape=A.shape)
    x = np.asarray(kv.lu_solve(Ai, Aj, Bx, b, solver="mumps"))
    assert kv.cache_info()["mumps"]["patterns"] == 1
    assert sparse_backward_error(B, x, b) <= 4 * EPS


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_ldl_new_values_on_an_analysed_pattern(seed, fresh_settings):
    # New instances of a pattern analysed before take its first ordering,
    # and recycled ones their own analysis: every value set is solved to the
    # working precision, with its own inertia.
    K = sparse_kkt(seed, redundant=False)
    n = K.shape[0]
    Ai, Aj, Ax = upper(K)
    rng = np.random.default_rng(seed)
    b = rng.standard_normal(n)
    kv.clear_cache()
    kv.set_mumps_cache_size(2)
    for k in range(5):
        scale = rng.uniform(0.5, 2.0, Ax.size) if k else np.ones(Ax.size)
        Vx = Ax * scale
        V = sp.coo_matrix((Vx, (Ai, Aj)), shape=K.shape).toarray()
        V = V + np.triu(V, 1).T
        x = kv.ldl_solve(Ai, Aj, Vx, b)
        assert backward_error(V, x, b) <= 4 * EPS, k
        assert list(np.asarray(kv.ldl_inertia(Ai, Aj, Vx, n=n))) == equilibrated_inertia(V), k
    info = kv.cache_info()["mumps"]
    assert (info["patterns"], info["factorizations"]) == (1, 2)
