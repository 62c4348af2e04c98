"""KLU and UMFPACK for general square matrices."""
from jax import lax

from korvane import _checks, _core
from korvane.factor import LUFactor


def lu_solve(Ai, Aj, Ax, b, *, trans=False, solver="klu"):
    """Solve A x = b, or A^T x = b with trans=True. Differentiable in Ax and b;
    the gradient solves with the transpose of the forward call's factorization."""
    Ai, Aj, Ax = _checks.coo(Ai, Aj, Ax, "lu_solve")
    b = _checks.rhs(b, "lu_solve")
    solver = _checks.solver(solver, "lu_solve")
    t = int(bool(trans))
    solve = _core.coo_solve(solver, t)
    transpose = _core.coo_solve(solver, 1 - t)
    return lax.custom_linear_solve(
        lambda v: _core.matvec(Ai, Aj, Ax, v, trans=bool(t)), b,
        solve=lambda _, r: solve(Ai, Aj, Ax, r),
        transpose_solve=lambda _, r: transpose(Ai, Aj, Ax, r))


def lu_logdet(Ai, Aj, Ax, *, n, solver="klu"):
    """ln |det A| (no sign). Not differentiable."""
    Ai, Aj, Ax = _checks.coo(Ai, Aj, Ax, "lu_logdet")
    n = _checks.order(n, "lu_logdet")
    solver = _checks.solver(solver, "lu_logdet")
    op = _core.coo_logdet(solver, n)
    return _core.not_differentiable(
        "lu_logdet", "ln|det A| in Ax is not implemented; use cho_logdet for SPD matrices")(op)(Ai, Aj, Ax)


def lu_factor(Ai, Aj, Ax, *, n, solver="klu"):
    """Factorize once; returns an LUFactor with .solve(b, trans=False) and .logdet()."""
    Ai, Aj, Ax = _checks.coo(Ai, Aj, Ax, "lu_factor")
    n = _checks.order(n, "lu_factor")
    solver = _checks.solver(solver, "lu_factor")
    token = _core.factor(solver, n)(Ai, Aj, lax.stop_gradient(Ax))
    return LUFactor(token, n, solver)
