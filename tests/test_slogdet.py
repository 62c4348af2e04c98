"""lu_slogdet and LUFactor.slogdet: sign and log |det| of general matrices
from the KLU and UMFPACK factors, against dense NumPy."""
import jax
import numpy as np
import pytest
import scipy.sparse as sp

import korvane as kv
from conftest import coo, load_matrix, random_general
from test_lu import SYMMETRIC_NONSINGULAR, UNSYMMETRIC, full

SOLVERS = ["klu", "umfpack"]


def _check(A, solver):
    Ai, Aj, Ax = coo(A)
    n = A.shape[0]
    sign, logabs = np.linalg.slogdet(A.toarray() if sp.issparse(A) else A)
    got = kv.lu_slogdet(Ai, Aj, Ax, n=n, solver=solver)
    assert float(got[0]) == sign
    np.testing.assert_allclose(float(got[1]), logabs, rtol=1e-9, atol=1e-9)
    f = kv.lu_factor(Ai, Aj, Ax, n=n, solver=solver).slogdet()
    assert float(f[0]) == sign and float(f[1]) == float(got[1])


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("seed", range(6))
def test_random_matrices_with_either_sign(solver, seed):
    A = random_general(12, density=0.3, seed=seed)
    _check(A, solver)
    _check(A * np.r_[-1.0, np.ones(11)][:, None], solver)  # one row flipped: the other sign


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("name", ["adder_dcop_05", "west0067", "west0497", "arrow", "temp", "bfwa62", "cage5",
                                  "hangGlider_2", "reorientation_1"])
def test_real_matrices(solver, name):
    A = full(load_matrix(name))
    if name not in UNSYMMETRIC + SYMMETRIC_NONSINGULAR:
        pytest.skip("not in the nonsingular lists")
    _check(A, solver)


@pytest.mark.parametrize("solver", SOLVERS)
def test_singular_empty_vmap_and_derivative(solver):
    S = np.array([[1.0, 2.0, 0.0], [2.0, 4.0, 0.0], [0.0, 1.0, 3.0]])
    Si, Sj, Sx = coo(S)
    assert [float(v) for v in kv.lu_slogdet(Si, Sj, Sx, n=3, solver=solver)] == [0.0, -np.inf]
    e = np.zeros(0, np.int32)
    assert [float(v) for v in kv.lu_slogdet(e, e, np.zeros(0), n=0, solver=solver)] == [1.0, 0.0]
    A = random_general(8, seed=9)
    Ai, Aj, Ax = coo(A)
    batch = np.stack([Ax, -Ax, 2 * Ax])
    signs, logs = jax.jit(jax.vmap(lambda x: kv.lu_slogdet(Ai, Aj, x, n=8, solver=solver)))(batch)
    want = [np.linalg.slogdet(s * A) for s in (1.0, -1.0, 2.0)]
    np.testing.assert_array_equal(signs, [w[0] for w in want])
    np.testing.assert_allclose(logs, [w[1] for w in want], rtol=1e-12)
    g = jax.grad(lambda x: kv.lu_slogdet(Ai, Aj, x, n=8, solver=solver)[1])(Ax)
    np.testing.assert_allclose(g, np.linalg.inv(A).T[Ai, Aj], rtol=1e-10, atol=1e-14)
    # at a singular matrix the derivative does not exist: the factorization's error, not a number
    with pytest.raises((jax.errors.JaxRuntimeError, ValueError), match="failed"):
        jax.grad(lambda x: kv.lu_slogdet(Si, Sj, x, n=3, solver=solver)[1])(Sx)
