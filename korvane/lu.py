"""KLU and UMFPACK for general square matrices.

As in korvane.cholesky, each public function checks its input in Python and
then calls a jitted core, so eager calls cost about what jitted ones do."""
import functools

import jax

from korvane import _checks, _core
from korvane.factor import LUFactor


def _coo(Ai, Aj, Ax, fn, n, what):
    Ai, Aj, Ax = _checks.coo(Ai, Aj, Ax, fn)
    _checks.fits(Ai, Aj, n, fn, what)
    return Ai, Aj, Ax


def lu_solve(Ai, Aj, Ax, b, *, trans=0, solver="klu", n=None):
    """Solve A x = b (trans 0, False or "N"), A^T x = b (1, True or "T") or
    A^H x = b (2 or "H"; the same as A^T for real values). The order is b's
    row count (n=, when given, must match it). Differentiable in Ax and b;
    the gradient solves with the transpose of the forward call's
    factorization."""
    solver = _checks.solver(solver, "lu_solve")
    trans = _checks.trans(trans, "lu_solve")
    b = _checks.rhs(b, "lu_solve")
    order = _checks.solve_order(b, n, "lu_solve")
    Ai, Aj, Ax = _coo(Ai, Aj, Ax, "lu_solve", order, f"b has {order} rows")
    Ax, b = _checks.common("lu_solve", Ax, b)
    return _lu_solve(Ai, Aj, Ax, b, trans=_checks.effective_trans(trans, Ax), solver=solver)


@functools.partial(jax.jit, static_argnames=("trans", "solver"))
def _lu_solve(Ai, Aj, Ax, b, trans, solver):
    Ai, Aj, Ax, b = _core.same_vma(Ai, Aj, Ax, b)
    return _core.general_solve(lambda v: _core.matvec(Ai, Aj, Ax, v, trans=trans), b,
                               lambda op: lambda r: _core.coo_solve(solver, op)(Ai, Aj, Ax, r), trans)


def lu_logdet(Ai, Aj, Ax, *, n, solver="klu"):
    """ln |det A| (no sign). Not differentiable."""
    return _determinant("logdet", Ai, Aj, Ax, n, solver)


def lu_slogdet(Ai, Aj, Ax, *, n, solver="klu"):
    """(sign, ln |det A|) like jnp.linalg.slogdet: sign +1 or -1, and (0, -inf)
    for a singular matrix instead of an error. Not differentiable yet."""
    return _determinant("slogdet", Ai, Aj, Ax, n, solver)


def _determinant(kind, Ai, Aj, Ax, n, solver):
    fn = f"lu_{kind}"
    n = _checks.order(n, fn)
    solver = _checks.solver(solver, fn)
    Ai, Aj, Ax = _coo(Ai, Aj, Ax, fn, n, f"n is {n}")
    return _lu_determinant(Ai, Aj, Ax, n=n, solver=solver, kind=kind)


@functools.partial(jax.jit, static_argnames=("n", "solver", "kind"))
def _lu_determinant(Ai, Aj, Ax, n, solver, kind):
    Ai, Aj, Ax = _core.same_vma(Ai, Aj, Ax)
    op = _core.coo_logdet(solver, n) if kind == "logdet" else _core.slogdet(solver, n)
    return _core.not_differentiable(
        f"lu_{kind}", "ln|det A| in Ax is not implemented; use cho_logdet for SPD matrices")(op)(Ai, Aj, Ax)


def lu_factor(Ai, Aj, Ax, *, n, solver="klu"):
    """Factorize once; returns an LUFactor with .solve(b, trans=False), which
    differentiates in Ax and b like lu_solve, and .logdet()."""
    n = _checks.order(n, "lu_factor")
    solver = _checks.solver(solver, "lu_factor")
    Ai, Aj, Ax = _coo(Ai, Aj, Ax, "lu_factor", n, f"n is {n}")
    return LUFactor(_core.factor_token(Ai, Aj, Ax, engine=solver, n=n), Ai, Aj, Ax, n, solver)
