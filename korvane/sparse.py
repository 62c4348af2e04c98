"""spsolve for JAX's BCOO and SciPy's sparse matrices; products with COO matrices."""
import jax.numpy as jnp

import korvane_cpp
from korvane import _checks, _core, cholesky, ldl, lu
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


def _oriented(Ai, Aj, Ax, x, fn, assume_a, lower):
    """Checked (Ai, Aj, Ax, x) in one value type, a triangle given with
    lower=True turned into the upper one it mirrors."""
    if assume_a not in _ASSUME:
        raise ValueError(f"korvane.{fn}: assume_a must be one of {', '.join(map(repr, _ASSUME))}, "
                         f"got {assume_a!r}")
    Ai, Aj, Ax = _checks.coo(Ai, Aj, Ax, fn)
    x = _checks.values(x, "x", fn)
    if jnp.ndim(x) not in (1, 2):
        raise ValueError(f"korvane.{fn}: x must have shape (n,) or (n, k), got {jnp.shape(x)}")
    Ax, x = _checks.common(fn, Ax, x)
    if assume_a != "gen" and lower:
        Ai, Aj, Ax = Aj, Ai, (Ax.conj() if assume_a != "sym" else Ax)
    return Ai, Aj, Ax, x


def matvec(Ai, Aj, Ax, x, *, shape=None, assume_a="gen", lower=False):
    """A @ x for a sparse matrix given as COO arrays.

    Ai, Aj: integer row and column indices; Ax: float32, float64, complex64 or
    complex128 values (repeated entries add); x: (n,) or (n, k). assume_a as
    in spsolve: "gen" reads every entry; "sym" reads one triangle of a
    symmetric matrix (the upper one, or the lower one with lower=True) and
    mirrors it; "her" and "pos" mirror it conjugated (Hermitian), reading the
    diagonal's real part, as the Cholesky functions read it. shape=(m, n)
    gives a rectangular general matrix (default: square, of x's order).
    Returns (m,) or (m, k) in the common value type. Works under jit, vmap
    and grad (in Ax and x); indices out of range are dropped by JAX's
    scatter, so give them in range.
    """
    Ai, Aj, Ax, x = _oriented(Ai, Aj, Ax, x, "matvec", assume_a, lower)
    n = jnp.shape(x)[0]
    if shape is None:
        shape = (n, n)
    if len(shape) != 2 or shape[1] != n:
        raise ValueError(f"korvane.matvec: x has {n} rows but shape is {tuple(shape)}")
    if assume_a == "gen":
        if shape[0] == n:
            return _core.matvec(Ai, Aj, Ax, x)
        expand = (slice(None),) + (None,) * (jnp.ndim(x) - 1)
        return jnp.zeros((shape[0],) + jnp.shape(x)[1:], x.dtype).at[Ai].add(Ax[expand] * x[Aj])
    if shape[0] != n:
        raise ValueError(f"korvane.matvec: a symmetric matrix is square, got shape {tuple(shape)}")
    return (_core.symmetric_matvec if assume_a == "sym" else _core.sym_matvec)(Ai, Aj, Ax, x)


def quadratic_form(Ai, Aj, Ax, x, *, assume_a="gen", lower=False):
    """x^H A x (x^T A x for real x) for a square sparse matrix given as COO
    arrays, read as in matvec; x of shape (n,) gives a scalar, (n, k) one
    value per column. Real for a Hermitian A ("her", "pos"). Works under jit,
    vmap and grad."""
    Ai, Aj, Ax, x = _oriented(Ai, Aj, Ax, x, "quadratic_form", assume_a, lower)
    y = matvec(Ai, Aj, Ax, x, assume_a=assume_a)
    q = jnp.sum(x.conj() * y, axis=0)
    return q.real if assume_a in ("her", "pos") else q
