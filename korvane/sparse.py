"""spsolve for JAX's BCOO and SciPy's sparse matrices."""
import jax.numpy as jnp

import korvane_cpp
from korvane import _checks, cholesky, ldl, lu
from korvane.lu import DEFAULT_SOLVER

_ASSUME = ("gen", "sym", "her", "pos")


def spsolve(A, b, *, solver=None, assume_a="gen", lower=False):
    """Solve A x = b for any square nonsingular A.

    By default (assume_a="gen") a general LU engine solves it: UMFPACK, or
    solver="klu" or "mumps". assume_a="sym" or "her" takes MUMPS's LDL' of
    the whole symmetric (Hermitian) matrix, which must be so. assume_a="pos"
    (A symmetric positive definite, as in jax.scipy.linalg.solve) or
    solver="cholmod" takes CHOLMOD, which reads one triangle: the upper one,
    or the lower one with lower=True.
    """
    if assume_a not in _ASSUME:
        raise ValueError(f"korvane.spsolve: assume_a must be one of {', '.join(map(repr, _ASSUME))}, "
                         f"got {assume_a!r}")
    Ai, Aj, Ax, shape = _checks.matrix_coo(A, "spsolve")
    # A symmetric (Hermitian) matrix takes LDL': about half an LU's work and memory.
    symmetric = assume_a in ("sym", "her")
    if solver is None:
        solver = ("cholmod" if assume_a == "pos" else "mumps" if symmetric and korvane_cpp.has_mumps
                  else DEFAULT_SOLVER)
    solver = _checks.solver(solver, "spsolve", allowed=("cholmod", "mumps", "klu", "umfpack"))
    if shape[0] != shape[1]:
        raise ValueError(f"korvane.spsolve: A must be square, got shape {shape}")
    b = _checks.rhs(b, "spsolve", shape[0])
    if solver == "cholmod":
        return cholesky.solve_checked(Ai, Aj, Ax, b, mode=0, lower=lower, n=None, fn="spsolve")
    if solver == "mumps" and symmetric:
        return ldl.solve_checked(Ai, Aj, Ax, b, lower=lower, n=None, fn="spsolve", hermitian=assume_a == "her")
    return lu.solve_checked(Ai, Aj, Ax, b, trans=0, solver=solver, n=None, fn="spsolve")
