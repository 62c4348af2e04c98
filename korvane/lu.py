"""KLU and UMFPACK for general square matrices.

As in korvane.cholesky, each public function checks its input in Python and
then calls a jitted core, so eager calls cost about what jitted ones do."""
import functools

import jax
import jax.numpy as jnp

from korvane import _checks, _core, _docs
from korvane._columns import by_columns
from korvane._batching import cached
from korvane.factor import LUFactor

# The LU engine by default: UMFPACK (supernodal, BLAS-3) stays fast on
# matrices with fill, where KLU slows by an order of magnitude (a 90,000-
# unknown Helmholtz matrix: 0.71 s against 1.93 s) and is more accurate on
# KKT matrices; KLU wins by small factors on circuit matrices (solver="klu").
DEFAULT_SOLVER = "umfpack"


def _coo(Ai, Aj, Ax, fn, n, what):
    Ai, Aj, Ax = _checks.coo(Ai, Aj, Ax, fn)
    _checks.fits(Ai, Aj, n, fn, what)
    return Ai, Aj, Ax


@_checks.takes_matrix("lu_solve", False)
@_docs.shared
def lu_solve(Ai, Aj, Ax, b, *, trans=0, solver=DEFAULT_SOLVER, n=None):
    """Solve A x = b, A^T x = b or A^H x = b for a general square A.

    Args:
        <COO>
        <B>
        trans: 0 / False / "N" solves with A, 1 / True / "T" with A^T, 2 / "H"
            with A^H (A^T for real values), static.
        <LU_SOLVER>
        n: the order, static and optional: it is b's row count.

    Returns:
        x, shaped and typed like b (after promotion).

    Transformations:
        jit; vmap over any argument; grad, jvp and vjp in Ax and b (the
        derivative solves with the transpose of the same factorization).

    Raises:
        <INPUT_ERRORS>
        <RUNTIME> <LU_FAILURES>
    """
    return solve_checked(Ai, Aj, Ax, b, trans=trans, solver=solver, n=n, fn="lu_solve")


def solve_checked(Ai, Aj, Ax, b, *, trans, solver, n, fn):
    """lu_solve's work, its errors naming fn (the public function called)."""
    solver = _checks.lu_engine(solver, fn)
    trans = _checks.trans(trans, fn)
    b = _checks.rhs(b, fn)
    order = _checks.solve_order(b, n, fn)
    Ai, Aj, Ax = _coo(Ai, Aj, Ax, fn, order, f"b has {order} rows")
    Ax, b = _checks.common(fn, Ax, b)
    return _lu_solve(Ai, Aj, Ax, b, trans=_checks.effective_trans(trans, Ax), solver=solver)


@functools.partial(jax.jit, static_argnames=("trans", "solver"))
def _lu_solve(Ai, Aj, Ax, b, trans, solver):
    return by_columns(_lu_solve_fn(trans, solver), *_core.same_vma(Ai, Aj, Ax, b))


@cached
def _lu_solve_fn(trans, solver):
    return lambda Ai, Aj, Ax, b: _core.general_solve(
        lambda v: _core.matvec(Ai, Aj, Ax, v, trans=trans), b,
        lambda op: lambda r: _core.coo_solve(solver, op)(Ai, Aj, Ax, r), trans)


@_checks.takes_matrix("lu_logdet", True)
@_docs.shared
def lu_logdet(Ai, Aj, Ax, *, n, solver=DEFAULT_SOLVER):
    """``ln |det A|`` (no sign) of a general square A.

    Args:
        <COO>
        n: the order (static).
        <LU_SOLVER>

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
    return _determinant("logdet", Ai, Aj, Ax, n, solver)


@_checks.takes_matrix("lu_slogdet", True)
@_docs.shared
def lu_slogdet(Ai, Aj, Ax, *, n, solver=DEFAULT_SOLVER):
    """``(sign, ln |det A|)`` of a general square A, like jnp.linalg.slogdet.

    Args:
        <COO>
        n: the order (static).
        <LU_SOLVER>

    Returns:
        (sign, logabsdet): sign +1 or -1 (a unit-modulus phase for complex A)
        of Ax's type, logabsdet of its real type; (0, -inf) for a singular
        matrix instead of an error.

    Transformations:
        jit; vmap; grad, jvp and vjp in Ax (both results), twice, like
        lu_logdet; the derivative at a singular matrix does not exist and is
        an error.

    Raises:
        <INPUT_ERRORS>
        <RUNTIME> NaN or Inf values, an index out of range under jit, out
            of memory.
    """
    return _determinant("slogdet", Ai, Aj, Ax, n, solver)


def _determinant(kind, Ai, Aj, Ax, n, solver):
    fn = f"lu_{kind}"
    n = _checks.order(n, fn)
    solver = _checks.lu_engine(solver, fn)
    Ai, Aj, Ax = _coo(Ai, Aj, Ax, fn, n, f"n is {n}")
    return _lu_determinant(Ai, Aj, Ax, n=n, solver=solver, kind=kind)


@functools.partial(jax.jit, static_argnames=("n", "solver", "kind"))
def _lu_determinant(Ai, Aj, Ax, n, solver, kind):
    Ai, Aj, Ax = _core.same_vma(Ai, Aj, Ax)
    return determinant_with_jvp(solver, n, kind, f"lu_{kind}")(Ai, Aj, Ax)


def _inverting(engine):
    """The engine whose factors the LU selected inversion reads: MUMPS hands
    out none, so its LU's is UMFPACK's (a factorization of its own)."""
    return "umfpack" if engine == "mumps_lu" else engine


def _block_inverting(engine):
    """The engine for the block matrix of the second derivatives: UMFPACK for
    KLU too. KLU's block triangular form matches structure alone, so it may
    take the block's explicit zeros (placed there to be read) as pivots and
    stop at a singular diagonal block; UMFPACK pivots on the values."""
    return "umfpack" if engine in ("klu", "mumps_lu") else engine


@cached
def inverse_transpose_tangent(solver, n, fn):
    """The derivative of (inv A)(j, i) at each COO entry (i, j) (the Hessian
    of ln|det A|): -(inv(A) dA inv(A))(j, i) at the entries. That is the same
    selected inversion of the block matrix [[A, s dA], [0, A]] of order 2n,
    whose inverse has -s inv(A) dA inv(A) as its upper right block;
    structural zeros at A's positions in the lower left block make the
    inversion read it there. s, a power of two, brings dA to A's magnitude
    (exact to undo). The map is its own transpose. Returns tangent(Ai, Aj,
    Ax, dAx, out), out unused."""
    def block_tangent(Ai, Aj, Ax, dAx):
        nnz = Ai.shape[0]
        big = jnp.max(jnp.abs(dAx), initial=0.0)
        ratio = jnp.max(jnp.abs(Ax), initial=0.0) / jnp.where(big > 0, big, 1.0)
        scale = jnp.exp2(jnp.round(jnp.log2(jnp.where(ratio > 0, ratio, 1.0)))).astype(big.dtype)
        Bi = jnp.concatenate([Ai, Ai + n, Ai, Ai + n])
        Bj = jnp.concatenate([Aj, Aj + n, Aj + n, Aj])
        Bx = jnp.concatenate([Ax, Ax, scale * dAx, jnp.zeros_like(Ax)])
        return _core.logdet_grad(_block_inverting(solver), 2 * n)(Bi, Bj, Bx)[3 * nnz:] / scale

    def tangent(Ai, Aj, Ax, dAx, out=None):
        frozen = _core.refuse_derivatives(Ax, fn, "its third derivative is not implemented")
        apply = lambda v: block_tangent(Ai, Aj, frozen, v)  # noqa: E731
        return _core.linear_map(frozen, dAx, apply, apply)

    return tangent


@cached
def inverse_transpose_entries(solver, n, fn):
    """(inv A)(j, i) at each COO entry (i, j), the gradient of ln|det A|, from
    a selected inversion of the cached factorization, with its derivative
    (inverse_transpose_tangent)."""
    return _core.with_values_jvp(_core.logdet_grad(_inverting(solver), n), inverse_transpose_tangent(solver, n, fn))


def determinant_tangents(solver, n, fn, Ai, Aj, Ax, dAx):
    """trace(inv(A) dA) over the COO entries: d ln|det A| is its real part,
    and for complex A the phase moves by i times its imaginary part. The
    entries (inv A)(j, i) come from a selected inversion of the cached
    factorization, not from n solves."""
    g = inverse_transpose_entries(solver, n, fn)(Ai, Aj, Ax)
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


@_checks.takes_matrix("lu_rcond", True)
@_docs.shared
def lu_rcond(Ai, Aj, Ax, *, n, solver=DEFAULT_SOLVER):
    """Reciprocal condition number estimate of a general square A.

    LAPACK's estimate in the 1-norm, 1 / (||A||_1 ||inv(A)||_1), with
    ||inv(A)||_1 from a few solves with A and A^H (Hager's method, as
    LAPACK's xGECON): a solve loses about -log10(rcond) digits.

    Args:
        <COO>
        n: the order (static).
        <LU_SOLVER>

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
    Ai, Aj, Ax = _coo(Ai, Aj, Ax, "lu_rcond", n, f"n is {n}")
    return _lu_rcond(Ai, Aj, Ax, n=n, solver=solver)


@functools.partial(jax.jit, static_argnames=("n", "solver"))
def _lu_rcond(Ai, Aj, Ax, n, solver):
    Ai, Aj, Ax = _core.same_vma(Ai, Aj, Ax)
    return _core.rcond(solver, n, "lu_rcond")(Ai, Aj, Ax)


@_checks.takes_matrix("lu_factor", True)
@_docs.shared
def lu_factor(Ai, Aj, Ax, *, n, solver=DEFAULT_SOLVER):
    """Factorize a general square A once.

    Args:
        <COO>
        n: the order (static).
        <LU_SOLVER>

    Returns:
        An LUFactor: .solve(b, trans=0), .logdet(), .slogdet() and .rcond()
        reuse the held factorization.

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
    Ai, Aj, Ax = _coo(Ai, Aj, Ax, "lu_factor", n, f"n is {n}")
    return LUFactor(_core.factor_token(Ai, Aj, Ax, engine=solver, n=n), Ai, Aj, Ax, n, solver)
