"""KLU and UMFPACK for general square matrices.

As in korvane.cholesky, each public function checks its input in Python and
then calls a jitted core, so eager calls cost about what jitted ones do."""
import functools

import jax
import jax.numpy as jnp

from korvane import _checks, _core
from korvane._batching import cached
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
    """ln |det A| (no sign). Differentiable in Ax (first order): the gradient
    (inv A)^T at the COO positions comes from a selected inversion of the
    same factorization."""
    return _determinant("logdet", Ai, Aj, Ax, n, solver)


def lu_slogdet(Ai, Aj, Ax, *, n, solver="klu"):
    """(sign, ln |det A|) like jnp.linalg.slogdet: sign +1 or -1 (a unit phase
    for complex A), and (0, -inf) for a singular matrix instead of an error.
    Differentiable in Ax (first order) like lu_logdet; the derivative at a
    singular matrix does not exist and is an error."""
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
    return determinant_with_jvp(solver, n, kind, f"lu_{kind}")(Ai, Aj, Ax)


@cached
def _grad_first_order(solver, n, fn):
    """d ln|det A| / dA at the COO positions, as the first derivative uses it;
    a second derivative through it is refused with a message naming fn."""
    return _core.not_differentiable(fn, "its second derivative (Hessian) is not implemented")(
        _core.logdet_grad(solver, n))


def determinant_tangents(solver, n, fn, Ai, Aj, Ax, dAx):
    """trace(inv(A) dA) over the COO entries: d ln|det A| is its real part,
    and for complex A the phase moves by i times its imaginary part. The
    entries (inv A)(j, i) come from a selected inversion of the cached
    factorization, not from n solves."""
    g = _grad_first_order(solver, n, fn)(Ai, Aj, Ax)
    return jnp.sum(g * dAx, axis=-1)


@cached
def determinant_with_jvp(solver, n, kind, fn):
    primal = _core.coo_logdet(solver, n) if kind == "logdet" else _core.slogdet(solver, n)
    return _core.with_values_jvp(primal, lambda Ai, Aj, Ax, dAx, out: determinant_tangent_out(
        kind, out, determinant_tangents(solver, n, fn, Ai, Aj, Ax, dAx)))


def determinant_tangent_out(kind, out, t):
    """The tangent of lu_logdet's or lu_slogdet's result from t = trace(inv(A) dA)."""
    if kind == "logdet":
        return jnp.real(t)
    sign, _ = out
    dsign = sign * 1j * jnp.imag(t) if jnp.iscomplexobj(sign) else jnp.zeros_like(sign)
    return dsign, jnp.real(t)


def lu_factor(Ai, Aj, Ax, *, n, solver="klu"):
    """Factorize once; returns an LUFactor with .solve(b, trans=False), which
    differentiates in Ax and b like lu_solve, and .logdet()."""
    n = _checks.order(n, "lu_factor")
    solver = _checks.solver(solver, "lu_factor")
    Ai, Aj, Ax = _coo(Ai, Aj, Ax, "lu_factor", n, f"n is {n}")
    return LUFactor(_core.factor_token(Ai, Aj, Ax, engine=solver, n=n), Ai, Aj, Ax, n, solver)
