"""examples/interior_point.py: the interior-point method with inertia
correction, its Newton steps by korvane's LDLᵀ under jit, against the same
iteration with dense linear algebra, SciPy's optimum and the second-order
conditions of a local minimiser."""
import functools
import pathlib
import sys

import jax
import numpy as np
import pytest

import korvane_cpp

pytestmark = pytest.mark.skipif(not korvane_cpp.has_mumps, reason="korvane built without MUMPS")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
import interior_point as ip  # noqa: E402

SPARSE = jax.jit(ip.solve_qp)
DENSE = jax.jit(functools.partial(ip.solve_qp, dense=True))


# (n, m, shift, corrected): shift makes Q indefinite; where the Hessian is not
# positive definite on the constraints' null space somewhere along the path,
# the iteration must correct it.
@pytest.mark.parametrize("n, m, shift, corrected", [(40, 2, 0.0, False), (60, 3, 0.5, False), (40, 2, 1.0, True),
                                                    (80, 4, 0.7, True), (30, 5, 1.5, True)])
def test_interior_point_takes_the_dense_iterations_steps(n, m, shift, corrected):
    Q, A, b, c = ip.problem(n, m, shift=shift)
    x, y, z, it, corrections, last, ok = SPARSE(Q, A, b, c)
    xd, yd, zd, itd, correctionsd, lastd, okd = DENSE(Q, A, b, c)
    assert bool(ok) and bool(okd) and int(it) < 200
    # Each inertia korvane read agrees with the dense eigenvalues': the same
    # corrections with the same δ, so the same iterates.
    assert (int(it), int(corrections)) == (int(itd), int(correctionsd))
    assert float(last) == pytest.approx(float(lastd), rel=1e-12)
    assert (int(corrections) > 0) == corrected
    np.testing.assert_allclose(x, xd, atol=1e-8)
    np.testing.assert_allclose(z, zd, atol=1e-8)

    # A KKT point: feasible, stationary, complementary.
    Qd, Ad = ip.dense_problem(Q, A)
    x, y, z = (np.asarray(v) for v in (x, y, z))
    assert x.min() >= 0 and z.min() >= 0
    np.testing.assert_allclose(Ad @ x, b, atol=1e-9)
    np.testing.assert_allclose(Qd @ x + c - Ad.T @ y - z, 0, atol=1e-8)
    assert np.max(x * z) <= 1e-8
    # A local minimiser: the Hessian is positive semidefinite on the null
    # space of the constraints active there (A's rows and the bounds at 0).
    free = x > 1e-6
    basis = np.linalg.svd(Ad[:, free])[2][np.linalg.matrix_rank(Ad[:, free]):].T
    reduced = basis.T @ Qd[np.ix_(free, free)] @ basis
    assert np.linalg.eigvalsh(reduced).min() >= -1e-8


def test_interior_point_reaches_scipys_optimum_on_the_convex_problem():
    Q, A, b, c = ip.problem(40, 2, shift=0.0)
    x, *_, ok = SPARSE(Q, A, b, c)
    assert bool(ok)
    ours, theirs = ip.objective(Q, c, np.asarray(x)), ip.scipy_objective(Q, A, b, c)
    assert abs(ours - theirs) <= 1e-7 * abs(theirs)
