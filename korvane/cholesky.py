"""CHOLMOD for symmetric positive definite matrices, read from the upper
triangle of the COO entries (entries below the diagonal are ignored)."""
import jax
import jax.numpy as jnp
from jax import lax

from korvane import _checks, _core
from korvane._batching import cached
from korvane.factor import CholFactor

def cho_solve(Ai, Aj, Ax, b, *, mode=0):
    """Solve A x = b (mode 0) or one of CHOLMOD's partial systems (modes 1-8).

    Differentiable in ``Ax`` and ``b`` for mode 0; the gradient reuses the
    forward call's factorization.
    """
    Ai, Aj, Ax = _checks.coo(Ai, Aj, Ax, "cho_solve")
    b = _checks.rhs(b, "cho_solve")
    mode = _checks.mode(mode, "cho_solve")
    solve = _core.coo_solve("cholmod", mode)
    if mode != 0:
        return _core.not_differentiable("cho_solve", f"mode {mode} ({_checks.CHOLMOD_MODES[mode]}) is a partial solve")(
            solve)(Ai, Aj, Ax, b)
    return lax.custom_linear_solve(
        lambda v: _core.sym_matvec(Ai, Aj, Ax, v), b,
        solve=lambda _, r: solve(Ai, Aj, Ax, r), symmetric=True)


def cho_logdet(Ai, Aj, Ax, *, n):
    """ln det A. Its gradient in Ax comes from the selected inverse: an entry
    above the diagonal counts for both triangles, one below it gets zero."""
    Ai, Aj, Ax = _checks.coo(Ai, Aj, Ax, "cho_logdet")
    n = _checks.order(n, "cho_logdet")
    return _cho_logdet(n)(Ai, Aj, Ax)


@cached
def _cho_logdet(n):
    primal = _core.coo_logdet("cholmod", n)
    selinv = _core.selinv(n)

    @jax.custom_jvp
    def f(Ai, Aj, Ax):
        return primal(Ai, Aj, Ax)

    @f.defjvp
    def _jvp(primals, tangents):
        Ai, Aj, Ax = primals
        weight = jnp.where(Ai < Aj, 2.0, jnp.where(Ai == Aj, 1.0, 0.0))
        z = lax.stop_gradient(selinv(Ai, Aj, Ax))
        return f(Ai, Aj, Ax), jnp.sum(z * weight * tangents[2], axis=-1)

    return f


def cho_selinv(Ai, Aj, Ax, *, n):
    """Entries of inv(A) at the COO positions, in COO order (0 where a position
    lies outside the factor's pattern, which only entries below the diagonal can)."""
    Ai, Aj, Ax = _checks.coo(Ai, Aj, Ax, "cho_selinv")
    n = _checks.order(n, "cho_selinv")
    return _core.not_differentiable("cho_selinv", "no derivative is implemented")(_core.selinv(n))(Ai, Aj, Ax)


def cho_updown_solve(Ai, Aj, Ax, C, b, *, downdate=False, mode=0):
    """Solve (A + C C^T) x = b, or (A - C C^T) x = b with downdate=True, through
    a rank-k update of A's cached factor; returns (x, ln det of the updated matrix)."""
    Ai, Aj, Ax = _checks.coo(Ai, Aj, Ax, "cho_updown_solve")
    b = _checks.rhs(b, "cho_updown_solve")
    C = _checks.values(C, "C", "cho_updown_solve")
    if jnp.ndim(C) != 2 or jnp.shape(C)[0] != jnp.shape(b)[0]:
        raise ValueError(f"korvane.cho_updown_solve: C must have shape (n, k) with n = {jnp.shape(b)[0]}, "
                         f"got {jnp.shape(C)}")
    mode = _checks.mode(mode, "cho_updown_solve")
    op = _core.updown_solve(mode, bool(downdate))
    return _core.not_differentiable("cho_updown_solve", "no derivative is implemented")(op)(Ai, Aj, Ax, C, b)


def cho_factor(Ai, Aj, Ax, *, n):
    """Factorize once; returns a CholFactor with .solve(b, mode=0) and .logdet()."""
    Ai, Aj, Ax = _checks.coo(Ai, Aj, Ax, "cho_factor")
    n = _checks.order(n, "cho_factor")
    token = _core.factor("cholmod", n)(Ai, Aj, lax.stop_gradient(Ax))
    return CholFactor(token, n, "cholmod")
