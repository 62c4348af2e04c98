"""spsolve for JAX's BCOO and SciPy's sparse matrices."""
import numpy as np
from jax.experimental import sparse as jsparse

from korvane import _checks
from korvane.cholesky import cho_solve
from korvane.lu import lu_solve


def _coo(A):
    if isinstance(A, jsparse.BCOO):
        if A.n_batch or A.n_dense or A.ndim != 2:
            raise ValueError("korvane.spsolve: BCOO matrices must be 2-D with unbatched indices and no dense dims")
        return A.indices[:, 0], A.indices[:, 1], A.data, A.shape
    if hasattr(A, "tocoo") and hasattr(A, "shape"):
        coo = A.tocoo()
        return (np.asarray(coo.row), np.asarray(coo.col),
                np.asarray(coo.data, dtype=np.float64), coo.shape)
    raise TypeError(f"korvane.spsolve: A must be a jax.experimental.sparse.BCOO or a scipy.sparse matrix, "
                    f"got {type(A).__name__}")


def spsolve(A, b, *, solver="cholmod"):
    """Solve A x = b. solver "cholmod" (A symmetric positive definite; its upper
    triangle is read), "klu" or "umfpack" (any square nonsingular A)."""
    Ai, Aj, Ax, shape = _coo(A)
    if shape[0] != shape[1]:
        raise ValueError(f"korvane.spsolve: A must be square, got shape {shape}")
    b = _checks.rhs(b, "spsolve", shape[0])
    if solver == "cholmod":
        return cho_solve(Ai, Aj, Ax, b)
    if solver in ("klu", "umfpack"):
        return lu_solve(Ai, Aj, Ax, b, solver=solver)
    raise ValueError(f"korvane.spsolve: solver must be 'cholmod', 'klu' or 'umfpack', got {solver!r}")
