"""Matrices singular to working precision, not exactly: every LU engine calls
them singular, as NumPy does, instead of returning a solution of size 1/eps
or a finite log-determinant. KLU's behaviour is the reference."""
import jax
import jax.numpy as jnp
import numpy as np
import pytest

import korvane as kv
from conftest import random_general

LU_ENGINES = ["klu", "umfpack", "mumps"]
SINGULAR = {"klu": r"korvane\(klu\): .*matrix may be singular",
            "mumps": r"korvane\(mumps\): matrix is singular",
            "umfpack": r"korvane\(umfpack\): umfpack_[dz]i_numeric failed \(status 1; matrix may be singular\)"}
ERRORS = (jax.errors.JaxRuntimeError, ValueError)


def copied_row(n, dtype, seed):
    """A random sparse matrix whose last row is an exact copy of its first.
    The seeds are ones where the elimination leaves a rounding residue, not
    an exact zero, in the last pivot (ratios 8e-17 to 1.7e-15 of the largest
    pivot), which UMFPACK took as a value."""
    A = random_general(n, seed=seed)
    if np.dtype(dtype).kind == "c":
        A = A + 1j * np.random.default_rng(seed).normal(size=A.shape) * (A != 0)
    A = A.astype(dtype)
    A[n - 1] = A[0]
    return A


def redundant_kkt(nx=12, m=4, seed=0):
    """[[H, B'], [B, 0]] whose last constraint is the sum of the first two."""
    rng = np.random.default_rng(seed)
    M = rng.normal(size=(nx, nx))
    H = M @ M.T + nx * np.eye(nx)
    B = rng.normal(size=(m, nx)) * (rng.random((m, nx)) < 0.5) + np.eye(m, nx)
    B[-1] = B[0] + B[1]
    return np.block([[H, B.T], [B, np.zeros((m, m))]])


MATRICES = {
    "float64 n=10": lambda: copied_row(10, np.float64, 30),
    "float64 n=40": lambda: copied_row(40, np.float64, 14),
    "complex128 n=10": lambda: copied_row(10, np.complex128, 16),
    "complex128 n=40": lambda: copied_row(40, np.complex128, 10),
    "float32 n=10": lambda: copied_row(10, np.float32, 30),
    "float32 n=40": lambda: copied_row(40, np.float32, 25),
    "complex64 n=10": lambda: copied_row(10, np.complex64, 30),
    "complex64 n=40": lambda: copied_row(40, np.complex64, 6),
    "KKT, redundant constraint": lambda: redundant_kkt(),
}


def _solve(Ai, Aj, Ax, b, n, engine):
    return kv.lu_solve(Ai, Aj, Ax, b, solver=engine)


def _factor_solve(Ai, Aj, Ax, b, n, engine):
    return kv.lu_factor(Ai, Aj, Ax, n=n, solver=engine).solve(b)


def _batched_solve(Ai, Aj, Ax, b, n, engine):
    return jax.vmap(lambda v: kv.lu_solve(Ai, Aj, v, b, solver=engine))(jnp.stack([Ax, 2 * Ax]))


def _slogdet(Ai, Aj, Ax, n, engine):
    return kv.lu_slogdet(Ai, Aj, Ax, n=n, solver=engine)


def _batched_slogdet(Ai, Aj, Ax, n, engine):
    sign, logabs = jax.vmap(lambda v: kv.lu_slogdet(Ai, Aj, v, n=n, solver=engine))(jnp.stack([Ax, 2 * Ax]))
    return sign[1], logabs[1]


RAISING = {"lu_solve": _solve, "vmap(lu_solve)": _batched_solve,
           "lu_factor": _factor_solve}  # the factor object refuses the matrix when made, as KLU's does
ZERO_DETERMINANT = {"lu_slogdet": _slogdet, "vmap(lu_slogdet)": _batched_slogdet}


@pytest.mark.parametrize("engine", LU_ENGINES)
@pytest.mark.parametrize("matrix", MATRICES)
@pytest.mark.parametrize("function", [*RAISING, *ZERO_DETERMINANT])
def test_singular_to_working_precision(engine, matrix, function):
    A = MATRICES[matrix]()
    n = A.shape[0]
    assert np.linalg.matrix_rank(A.astype(np.complex128)) < n  # NumPy's verdict
    Ai, Aj = (v.astype(np.int32) for v in np.nonzero(A))
    Ax = jnp.asarray(A[Ai, Aj])
    if function in RAISING:
        with pytest.raises(ERRORS, match=SINGULAR[engine]):
            jax.block_until_ready(RAISING[function](Ai, Aj, Ax, jnp.ones(n, A.dtype), n, engine))
    else:
        sign, logabs = ZERO_DETERMINANT[function](Ai, Aj, Ax, n, engine)
        assert float(jnp.abs(sign)) == 0 and float(logabs) == -np.inf, (sign, logabs)


@pytest.mark.parametrize("engine", LU_ENGINES)
def test_a_column_scaled_far_down_is_not_singular(engine):
    # well-posed once its second column is scaled up; its pivots span 1e14
    s = 1e-14
    A = np.array([[1.0, s, 0.0], [1.0, 2 * s, 0.0], [0.0, s, 1.0]])
    Ai, Aj = (v.astype(np.int32) for v in np.nonzero(A))
    b = np.array([1.0, 2.0, 3.0])
    x = np.asarray(kv.lu_solve(Ai, Aj, A[Ai, Aj], b, solver=engine))
    want = np.linalg.solve(A, b)
    np.testing.assert_allclose(x, want, rtol=1e-12, atol=1e-12 * np.abs(want).max())
