"""spsolve for JAX's BCOO and SciPy's sparse matrices."""
import numpy as np
from jax.experimental import sparse as jsparse

from korvane import _checks
from korvane.cholesky import cho_solve
from korvane.lu import DEFAULT_SOLVER, lu_solve
_ASSUME = ("gen", "sym", "her", "pos")


def _coo(A):
    if isinstance(A, jsparse.BCOO):
        if A.n_batch or A.n_dense or A.ndim != 2:
            raise ValueError("korvane.spsolve: BCOO matrices must be 2-D with unbatched indices and no dense dims")
        return A.indices[:, 0], A.indices[:, 1], A.data, A.shape
    if hasattr(A, "tocoo") and hasattr(A, "shape"):
        coo = A.tocoo()
        data = np.asarray(coo.data)
        if data.dtype.kind not in "fc":  # integer or boolean matrices solve in floating point
            data = data.astype(np.float64)
        return np.asarray(coo.row), np.asarray(coo.col), data, coo.shape
    raise TypeError(f"korvane.spsolve: A must be a jax.experimental.sparse.BCOO or a scipy.sparse matrix, "
                    f"got {type(A).__name__}")


def spsolve(A, b, *, solver=None, assume_a="gen", lower=False):
    """Solve A x = b for any square nonsingular A.

    By default (assume_a="gen", "sym" or "her") a general LU engine solves it:
    UMFPACK, or solver="klu". assume_a="pos" (A symmetric positive definite,
    as in jax.scipy.linalg.solve) or solver="cholmod" takes CHOLMOD instead,
    which reads one triangle: the upper one, or the lower one with lower=True.
    """
    if assume_a not in _ASSUME:
        raise ValueError(f"korvane.spsolve: assume_a must be one of {', '.join(map(repr, _ASSUME))}, "
                         f"got {assume_a!r}")
    if solver is None:
        solver = "cholmod" if assume_a == "pos" else DEFAULT_SOLVER
    solver = _checks.solver(solver, "spsolve", allowed=("cholmod", "klu", "umfpack"))
    Ai, Aj, Ax, shape = _coo(A)
    if shape[0] != shape[1]:
        raise ValueError(f"korvane.spsolve: A must be square, got shape {shape}")
    b = _checks.rhs(b, "spsolve", shape[0])
    if solver == "cholmod":
        return cho_solve(Ai, Aj, Ax, b, lower=lower)
    return lu_solve(Ai, Aj, Ax, b, solver=solver)
