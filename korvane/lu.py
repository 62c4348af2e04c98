"""KLU and UMFPACK for general square matrices.

As in korvane.cholesky, each public function checks its input in Python and
then calls a jitted core, so eager calls cost about what jitted ones do."""
import functools

import jax
import jax.numpy as jnp

from korvane import _checks, _core, _docs, _engines
from korvane._batching import cached
from korvane._columns import by_columns
from korvane._determinant import determinant_tangent_out, determinant_tangents
from korvane.factor import Factor

# The LU engine by default (why: korvane._engines.DEFAULT).
DEFAULT_SOLVER = _engines.family_engine("lu").solver


def _coo(Ai, Aj, Ax, fn, n, what):
    Ai, Aj, Ax = _checks.coo(Ai, Aj, Ax, fn)
    _checks.fits(Ai, Aj, n, fn, what)
    return Ai, Aj, Ax


@_checks.takes_matrix("lu_solve", False)
@_docs.shared
def lu_solve(Ai, Aj, Ax, b, *, trans=0, solver=DEFAULT_SOLVER, n=None, throw=True):
    """Solve A x = b, A^T x = b or A^H x = b for a general square A.

    Args:
        <COO>
        <B>
        trans: 0 / False / "N" solves with A, 1 / True / "T" with A^T, 2 / "H"
            with A^H (A^T for real values), static.
        <LU_SOLVER>
        n: the order, static and optional: it is b's row count.
        <THROW>

    Returns:
        x, shaped and typed like b (after promotion).

    Transformations:
        jit; vmap over any argument; grad, jvp and vjp in Ax and b (the
        derivative solves with the transpose of the same factorization).

    Raises:
        <INPUT_ERRORS>
        <RUNTIME> <LU_FAILURES>
    """
    return solve_checked(Ai, Aj, Ax, b, trans=trans, solver=solver, n=n, fn="lu_solve", throw=throw)


def solve_checked(Ai, Aj, Ax, b, *, trans, solver, n, fn, throw=True):
    """lu_solve's work, its errors naming fn (the public function called)."""
    solver = _checks.lu_engine(solver, fn)
    trans = _checks.trans(trans, fn)
    throw = _checks.throw(throw, fn)
    b = _checks.rhs(b, fn)
    order = _checks.solve_order(b, n, fn)
    Ai, Aj, Ax = _coo(Ai, Aj, Ax, fn, order, f"b has {order} rows")
    Ax, b = _checks.common(fn, Ax, b)
    return _lu_solve(Ai, Aj, Ax, b, trans=_checks.effective_trans(trans, Ax), solver=solver, throw=throw)


@functools.partial(jax.jit, static_argnames=("trans", "solver", "throw"))
def _lu_solve(Ai, Aj, Ax, b, trans, solver, throw):
    return by_columns(_lu_solve_fn(trans, solver, throw), *_core.same_vma(Ai, Aj, Ax, b))


@cached
def _lu_solve_fn(trans, solver, throw):
    return lambda Ai, Aj, Ax, b: _core.general_solve(
        lambda v: _core.matvec(Ai, Aj, Ax, v, trans=trans), b,
        lambda op: lambda r: _core.coo_solve(solver, op, throw)(Ai, Aj, Ax, r), trans)


@_checks.takes_matrix("lu_logdet", True)
@_docs.shared
def lu_logdet(Ai, Aj, Ax, *, n, solver=DEFAULT_SOLVER, throw=True):
    """``ln |det A|`` (no sign) of a general square A.

    Args:
        <COO>
        n: the order (static).
        <LU_SOLVER>
        <THROW>

    Returns:
        Scalar ``ln |det A|``, of Ax's real type.

    Transformations:
        jit; vmap; grad, jvp and vjp in Ax, twice: the gradient (inv A)^T at
        the COO positions comes from a selected inversion of the same LU
        factors, the Hessian from one of a matrix of order 2n. Third
        derivatives are refused by name.

    Raises:
        <INPUT_ERRORS>
        <RUNTIME> <LU_FAILURES>
    """
    return _determinant("logdet", Ai, Aj, Ax, n, solver, throw)


@_checks.takes_matrix("lu_slogdet", True)
@_docs.shared
def lu_slogdet(Ai, Aj, Ax, *, n, solver=DEFAULT_SOLVER, throw=True):
    """``(sign, ln |det A|)`` of a general square A, like jnp.linalg.slogdet.

    Args:
        <COO>
        n: the order (static).
        <LU_SOLVER>
        <THROW>

    Returns:
        (sign, logabsdet): sign +1 or -1 (a unit-modulus phase for complex A)
        of Ax's type, logabsdet of its real type; (0, -inf) for a singular
        matrix instead of an error.

    Transformations:
        jit; vmap; grad, jvp and vjp in Ax (both results), twice, like
        lu_logdet; the derivative at a singular matrix does not exist and is
        an error (NaN with throw=False).

    Raises:
        <INPUT_ERRORS>
        <RUNTIME> NaN or Inf values, an index out of range under jit, out
            of memory.
    """
    return _determinant("slogdet", Ai, Aj, Ax, n, solver, throw)


def _determinant(kind, Ai, Aj, Ax, n, solver, throw):
    fn = f"lu_{kind}"
    n = _checks.order(n, fn)
    solver = _checks.lu_engine(solver, fn)
    throw = _checks.throw(throw, fn)
    Ai, Aj, Ax = _coo(Ai, Aj, Ax, fn, n, f"n is {n}")
    return _lu_determinant(Ai, Aj, Ax, n=n, solver=solver, kind=kind, throw=throw)


@functools.partial(jax.jit, static_argnames=("n", "solver", "kind", "throw"))
def _lu_determinant(Ai, Aj, Ax, n, solver, kind, throw):
    Ai, Aj, Ax = _core.same_vma(Ai, Aj, Ax)
    return determinant_with_jvp(solver, n, kind, f"lu_{kind}", throw)(Ai, Aj, Ax)


@cached
def determinant_with_jvp(solver, n, kind, fn, throw=True):
    primal = _core.coo_logdet(solver, n, throw) if kind == "logdet" else _core.slogdet(solver, n, throw)
    return _core.with_values_jvp(primal, lambda Ai, Aj, Ax, dAx, out: determinant_tangent_out(
        kind, out, determinant_tangents(solver, n, fn, Ai, Aj, Ax, dAx, throw)))


@_checks.takes_matrix("lu_rcond", True)
@_docs.shared
def lu_rcond(Ai, Aj, Ax, *, n, solver=DEFAULT_SOLVER, throw=True):
    """Reciprocal condition number estimate of a general square A.

    LAPACK's estimate in the 1-norm, 1 / (||A||_1 ||inv(A)||_1), with
    ||inv(A)||_1 from a few solves with A and A^H (Hager's method, as
    LAPACK's xGECON): a solve loses about -log10(rcond) digits.

    Args:
        <COO>
        n: the order (static).
        <LU_SOLVER>
        <THROW>

    Returns:
        Scalar rcond, of Ax's real type.

    Transformations:
        jit and vmap; not differentiable (an estimate: refused by name).

    Raises:
        <INPUT_ERRORS>
        <RUNTIME> <LU_FAILURES>
    """
    n = _checks.order(n, "lu_rcond")
    solver = _checks.lu_engine(solver, "lu_rcond")
    throw = _checks.throw(throw, "lu_rcond")
    Ai, Aj, Ax = _coo(Ai, Aj, Ax, "lu_rcond", n, f"n is {n}")
    return _lu_rcond(Ai, Aj, Ax, n=n, solver=solver, throw=throw)


@functools.partial(jax.jit, static_argnames=("n", "solver", "throw"))
def _lu_rcond(Ai, Aj, Ax, n, solver, throw):
    Ai, Aj, Ax = _core.same_vma(Ai, Aj, Ax)
    return _core.rcond(solver, n, "lu_rcond", throw)(Ai, Aj, Ax)


@_checks.takes_matrix("lu_factor", True)
@_docs.shared
def lu_factor(Ai, Aj, Ax, *, n, solver=DEFAULT_SOLVER, throw=True):
    """Factorize a general square A once.

    Args:
        <COO>
        n: the order (static).
        <LU_SOLVER>
        <THROW>

    Returns:
        An LUFactor: .solve(b, trans=0), .logdet(), .slogdet() and .rcond()
        reuse the held factorization; .ok says whether it holds one (False
        where throw=False met a failure: its methods with throw=False then
        give NaN).

    Transformations:
        jit and vmap (the factor is a pytree); .solve differentiates in Ax
        and b like lu_solve, .logdet and .slogdet in Ax. Factors refuse
        pickling.

    Raises:
        <INPUT_ERRORS>
        <RUNTIME> <LU_FAILURES>
    """
    n = _checks.order(n, "lu_factor")
    solver = _checks.lu_engine(solver, "lu_factor")
    throw = _checks.throw(throw, "lu_factor")
    Ai, Aj, Ax = _coo(Ai, Aj, Ax, "lu_factor", n, f"n is {n}")
    return LUFactor(_core.factor_token(Ai, Aj, Ax, engine=solver, n=n, throw=throw), Ai, Aj, Ax, n, solver)


@jax.tree_util.register_pytree_node_class
class LUFactor(Factor):
    """A held LU factorization (UMFPACK, KLU or MUMPS) of a general square
    matrix, made by ``lu_factor``."""

    def solve(self, b, trans=0, *, throw=True):
        """Solve A x = b, A^T x = b or A^H x = b (trans as in ``lu_solve``)
        with the held factor.

        b: (n,) or (n, k), float or complex. Returns x like b. Works under jit
        and vmap; differentiates in b and in the values the factor was made
        from. A stale token raises. throw=False: NaN where the factor holds
        no factorization (not ok).
        """
        return self._solve(b, _checks.trans(trans, "LUFactor.solve"), "LUFactor.solve",
                           throw=_checks.throw(throw, "LUFactor.solve"))

    def logdet(self, *, throw=True):
        """``ln |det A|`` of the held factorization (no sign); differentiable in
        the values like lu_logdet; works under jit and vmap. throw=False: NaN
        where the factor holds no factorization (not ok)."""
        return _lu_token_determinant(self.token, self.Ai, self.Aj, self.Ax, engine=self.engine, kind="logdet",
                                     n=self.n, throw=_checks.throw(throw, "LUFactor.logdet"))

    def slogdet(self, *, throw=True):
        """``(sign, ln |det A|)`` of the held factorization, like lu_slogdet (and
        differentiable like it); works under jit and vmap. throw=False: NaN
        where the factor holds no factorization (not ok)."""
        return _lu_token_determinant(self.token, self.Ai, self.Aj, self.Ax, engine=self.engine, kind="slogdet",
                                     n=self.n, throw=_checks.throw(throw, "LUFactor.slogdet"))


@functools.partial(jax.jit, static_argnames=("engine", "kind", "n", "throw"))
def _lu_token_determinant(token, Ai, Aj, Ax, engine, kind, n, throw):
    token, Ai, Aj, Ax = _core.same_vma(token, Ai, Aj, Ax)
    return _lu_token_determinant_op(engine, kind, n, Ax.dtype, throw)(token, Ai, Aj, Ax)


@functools.lru_cache(maxsize=None)
def _lu_token_determinant_op(engine, kind, n, Ax_dtype, throw):
    op = (_core.token_logdet(engine, Ax_dtype, throw) if kind == "logdet"
          else _core.token_slogdet(engine, Ax_dtype, throw))
    # The value from the held factorization; the derivative from the COO
    # leaves, whose factorization the numeric cache still holds.
    return _core.with_values_jvp(lambda token, Ai, Aj, Ax: op(token), lambda token, Ai, Aj, Ax, dAx, out: (
        determinant_tangent_out(kind, out, determinant_tangents(engine, n, f"LUFactor.{kind}", Ai, Aj, Ax, dAx,
                                                                throw))))
