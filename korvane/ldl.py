"""MUMPS for symmetric matrices that need not be definite: LDL' with 1x1 and
2x2 pivots of a real symmetric (indefinite: KKT and saddle-point systems,
shifted operators), complex symmetric or complex Hermitian (through its real
form) matrix, read from one triangle like the Cholesky functions: the upper
one, or the lower one with lower=True. Complex values given by one triangle
fit both complex readings, so they need hermitian= said. The inertia (how
many positive, negative and zero eigenvalues) comes with every factorization
of a real matrix."""
import functools

import jax
import jax.numpy as jnp

from korvane import _checks, _core, _docs, _engines
from korvane._batching import cached
from korvane._columns import by_columns
from korvane._determinant import determinant_tangent_out, inverse_transpose_tangent
from korvane.factor import Factor, held_value

# The engine of this family, and the one whose factors its derivatives' selected inversions read.
_ENGINE = _engines.family_engine("ldl").name
_INVERTING = _engines.ENGINES[_ENGINE].inverting


def _coo(Ai, Aj, Ax, fn, lower, n, what, hermitian=None):
    """Checked COO arrays, oriented so that the triangle read is the upper
    one (a symmetric matrix is its own transpose: no conjugation; a
    Hermitian one is its conjugate's), and whether complex values are read
    as Hermitian (_checks.ldl_structure: hermitian=None is refused where the
    values fit both readings)."""
    _checks.require(_ENGINE, fn)
    Ai, Aj, Ax = _checks.coo(Ai, Aj, Ax, fn)
    _checks.fits(Ai, Aj, n, fn, what)
    _checks.triangle(Ai, Aj, lower, fn)
    hermitian = _checks.ldl_structure(Ai, Aj, Ax, lower, hermitian, fn)
    if not lower:
        return Ai, Aj, Ax, hermitian
    return Aj, Ai, (Ax.conj() if hermitian else Ax), hermitian


def _has_below(Ai, Aj):
    """Whether entries lie below the diagonal (True when the indices are traced)."""
    i, j = _checks.concrete(Ai), _checks.concrete(Aj)
    return i is None or j is None or bool((i > j).any())


def _real_form(n, Ai, Aj, Ax, below=True):
    """The real symmetric form [[B, -C], [C, B]] of the Hermitian A = B + iC
    held in (Ai, Aj, Ax), whose upper triangle is read. Entries given below
    the diagonal (both triangles) are kept in the real form, so that the
    engine's mirror check sees them: B's at (i, j), C's at (i + n, j), whose
    mirrors hold B and -C of the entry above, equal exactly when the two are
    conjugates. A triangle alone (below=False) needs none of them."""
    Ri, Rj, Rx = _core.hermitian_real_form(n, Ai, Aj, Ax)
    if not below:
        return Ri, Rj, Rx
    below = Ai > Aj
    # Entries above the diagonal add zeros on the diagonal here (kept in place: shapes are static).
    rows = jnp.concatenate([jnp.where(below, Ai, Aj), jnp.where(below, Ai + n, Aj)])
    cols = jnp.concatenate([Aj, Aj])
    values = jnp.concatenate([jnp.where(below, jnp.real(Ax), 0), jnp.where(below, jnp.imag(Ax), 0)])
    return jnp.concatenate([Ri, rows]), jnp.concatenate([Rj, cols]), jnp.concatenate([Rx, values])


@_checks.takes_matrix("ldl_solve", False)
@_docs.shared
def ldl_solve(Ai, Aj, Ax, b, *, lower=False, hermitian=None, n=None, throw=True):
    """Solve A x = b for a symmetric A that need not be definite, by MUMPS's LDL'.

    Real symmetric indefinite matrices (KKT and saddle-point systems, shifted
    operators) and complex symmetric ones, with 1x1 and 2x2 pivots.

    Args:
        <COO>
            <SYMMETRIC>
        <B>
        lower: read the lower triangle, static.
        <HERMITIAN>
        n: the order, static and optional: it is b's row count.
        <THROW>

    Returns:
        x, shaped and typed like b (after promotion).

    Transformations:
        jit; vmap; grad, jvp and vjp in Ax and b (one factorization serves
        the solve and its transpose).

    Raises:
        <INPUT_ERRORS>
        <RUNTIME> <LDL_FAILURES>
    """
    return solve_checked(Ai, Aj, Ax, b, lower=lower, n=n, fn="ldl_solve", hermitian=hermitian, throw=throw)


def solve_checked(Ai, Aj, Ax, b, *, lower, n, fn, hermitian=None, throw=True):
    """ldl_solve's work, its errors naming fn (the public function called)."""
    throw = _checks.throw(throw, fn)
    b = _checks.rhs(b, fn)
    order = _checks.solve_order(b, n, fn)
    # The structure is read before promotion: a real matrix with a complex b is both symmetric and Hermitian.
    Ai, Aj, Ax, hermitian = _coo(Ai, Aj, Ax, fn, lower, order, f"b has {order} rows", hermitian)
    Ax, b = _checks.common(fn, Ax, b)
    if hermitian:
        return _ldl_solve_hermitian(Ai, Aj, Ax, b, below=_has_below(Ai, Aj), throw=throw)
    return _ldl_solve(Ai, Aj, Ax, b, throw=throw)


@functools.partial(jax.jit, static_argnames=("below", "throw"))
def _ldl_solve_hermitian(Ai, Aj, Ax, b, below, throw):
    n = b.shape[0]
    x = _ldl_solve(*_real_form(n, Ai, Aj, Ax, below), jnp.concatenate([b.real, b.imag]), throw=throw)
    return jax.lax.complex(x[:n], x[n:])


@functools.partial(jax.jit, static_argnames="throw")
def _ldl_solve(Ai, Aj, Ax, b, throw):
    return by_columns(_ldl_solve_fn(throw), *_core.same_vma(Ai, Aj, Ax, b))


@cached
def _ldl_solve_fn(throw):
    return lambda Ai, Aj, Ax, b: _core.symmetric_solve(
        Ai, Aj, Ax, b, lambda r: _core.coo_solve(_ENGINE, 0, throw)(Ai, Aj, Ax, r))


@_checks.takes_matrix("ldl_slogdet", True)
@_docs.shared
def ldl_slogdet(Ai, Aj, Ax, *, n, lower=False, hermitian=None, throw=True):
    """``(sign, ln |det A|)`` of a symmetric A that need not be definite, by MUMPS's LDL'.

    Args:
        <COO>
            <SYMMETRIC>
        n: the order (static).
        lower: read the lower triangle, static.
        <HERMITIAN> The log-determinant
            is then half that of the real form, the sign (-1)^(negative
            eigenvalues).
        <THROW>

    Returns:
        (sign, logabsdet) like jnp.linalg.slogdet (sign a unit phase for
        complex A); (0, -inf) for a singular matrix.

    Transformations:
        jit; vmap; grad, jvp and vjp in Ax, twice: the gradient is inv(A) at
        the entries read (an entry off the diagonal counting for both
        triangles), from a selected inversion of korvane's own block LDL'
        where its pivots prove stable, else of the matrix's LU factors.

    Raises:
        <INPUT_ERRORS>
        <RUNTIME> <LDL_FAILURES>
    """
    n = _checks.order(n, "ldl_slogdet")
    throw = _checks.throw(throw, "ldl_slogdet")
    Ai, Aj, Ax, hermitian = _coo(Ai, Aj, Ax, "ldl_slogdet", lower, n, f"n is {n}", hermitian)
    if hermitian:
        return _ldl_slogdet_hermitian(Ai, Aj, Ax, n=n, below=_has_below(Ai, Aj), throw=throw)
    return _ldl_slogdet(Ai, Aj, Ax, n=n, throw=throw)


def hermitian_sign(sign2, logabs2, negative, dtype, throw):
    """A Hermitian A's determinant sign from its real form's (sign2, whose
    determinant is |det A|^2) and A's negative eigenvalue count: (-1)^negative,
    0 where singular, NaN where the factorization failed (throw=False)."""
    sign = jnp.where(sign2 == 0, 0.0, jnp.where(negative % 2 == 1, -1.0, 1.0)).astype(dtype)
    return sign if throw else jnp.where(jnp.isnan(logabs2), jnp.nan, sign).astype(dtype)


@functools.partial(jax.jit, static_argnames=("n", "below", "throw"))
def _ldl_slogdet_hermitian(Ai, Aj, Ax, n, below, throw):
    Ri, Rj, Rx = _real_form(n, Ai, Aj, Ax, below)
    sign2, logabs2 = _ldl_slogdet(Ri, Rj, Rx, n=2 * n, throw=throw)
    negative = _ldl_inertia(Ri, Rj, jax.lax.stop_gradient(Rx), n=2 * n, throw=throw)[1] // 2
    return hermitian_sign(sign2, logabs2, negative, Ax.dtype, throw), logabs2 / 2


@functools.partial(jax.jit, static_argnames=("n", "throw"))
def _ldl_slogdet(Ai, Aj, Ax, n, throw):
    Ai, Aj, Ax = _core.same_vma(Ai, Aj, Ax)
    return slogdet_with_jvp(n, "ldl_slogdet", throw)(Ai, Aj, Ax)


def _whole(Ai, Aj, Ax):
    """The whole symmetric matrix of the upper triangle read, as COO."""
    Fi, Fj = jnp.concatenate([Ai, Aj]), jnp.concatenate([Aj, Ai])
    return Fi, Fj, jnp.concatenate([jnp.where(Ai <= Aj, Ax, 0), jnp.where(Ai < Aj, Ax, 0)], axis=-1)


@cached
def inverse_and_slogdet(n, fn, throw=True):
    """(inv(A) at the entries of the upper triangle read, (sign, ln|det A|)):
    korvane's block LDL' where its pivots prove stable, else the exact LU
    selected inversion of the whole matrix (UMFPACK) and MUMPS's
    determinant. Differentiable in Ax: the entries' derivative is the LU
    path's (second derivatives of ldl_slogdet)."""
    def exact(Ai, Aj, Ax):
        nnz = Ai.shape[0]
        z = _core.logdet_grad(_INVERTING, n, throw)(*_whole(Ai, Aj, Ax))[..., :nnz]
        sign, logabs = _core.slogdet(_ENGINE, n, throw)(Ai, Aj, Ax)
        return z, sign, logabs

    one, batched = _core.raw("indefinite_selinv", throw), _core.raw("indefinite_selinv_batched", throw)
    primal = _core.trusted_or_exact(lambda Ai, Aj, Ax: one(Ai, Aj, Ax, n),
                                    lambda Ai, Aj, Ax: batched(Ai, Aj, Ax, n), exact)
    entries_tangent = inverse_transpose_tangent(_INVERTING, n, fn, throw)

    def tangent(Ai, Aj, Ax, dAx, out):
        z, sign, logabs = out
        nnz = Ai.shape[0]
        Fi, Fj, Fx = _whole(Ai, Aj, Ax)
        dz = entries_tangent(Fi, Fj, Fx, _whole(Ai, Aj, dAx)[2])[..., :nnz]
        return (dz, *_determinant_tangent(Ai, Aj, z, (sign, logabs), dAx))

    return _core.with_values_jvp(primal, tangent)


def _determinant_tangent(Ai, Aj, z, out, dAx):
    """d (sign, ln|det A|) from inv(A) at the entries: t = trace(inv(A) dA)."""
    weight = _core.upper_weights(Ai, Aj, z.real.dtype)
    return determinant_tangent_out("slogdet", out, jnp.sum(weight * z * dAx, axis=-1))


def slogdet_tangent(n, fn, Ai, Aj, Ax, dAx, out, throw=True):
    """d slogdet from t = trace(inv(A) dA) over the symmetric matrix of the
    upper triangle read (for a factor whose value is already known)."""
    return _determinant_tangent(Ai, Aj, inverse_and_slogdet(n, fn, throw)(Ai, Aj, Ax)[0], out, dAx)


@cached
def slogdet_with_jvp(n, fn, throw=True):
    """MUMPS's (sign, ln|det A|); differentiated, the value and inv(A) at the
    entries come from one block LDL' (inverse_and_slogdet)."""
    joint = inverse_and_slogdet(n, fn, throw)

    def entries_and_value(Ai, Aj, Ax):
        z, sign, logabs = joint(Ai, Aj, Ax)
        return z, (sign, logabs)

    return _core.with_joint_jvp(_core.slogdet(_ENGINE, n, throw), entries_and_value, _determinant_tangent)


@_checks.takes_matrix("ldl_inertia", True)
@_docs.shared
def ldl_inertia(Ai, Aj, Ax, *, n, lower=False, hermitian=None, throw=True):
    """The inertia of a real symmetric A: how many positive, negative and zero eigenvalues.

    Counted from the signs of MUMPS's LDL' pivots (Sylvester's law of
    inertia); zero counts the null pivots.

    Args:
        <COO>
            <SYMMETRIC>
        n: the order (static).
        lower: read the lower triangle, static.
        hermitian: True for a complex Hermitian A, counted on its real form
            (where each eigenvalue appears twice); required for complex
            values given by one triangle, read from both triangles as for
            ldl_solve (complex symmetric values have no inertia), static.
        <THROW>

    Returns:
        (3,) int64 (positive, negative, zero).

    Transformations:
        jit (an interior-point loop can branch on it) and vmap; not
        differentiable (refused by name).

    Raises:
        <INPUT_ERRORS> Complex symmetric values are refused (no inertia).
        <RUNTIME> NaN or Inf values, out of memory.
    """
    n = _checks.order(n, "ldl_inertia")
    throw = _checks.throw(throw, "ldl_inertia")
    Ai, Aj, Ax, hermitian = _coo(Ai, Aj, Ax, "ldl_inertia", lower, n, f"n is {n}", hermitian)
    if hermitian:
        return _ldl_inertia(*_real_form(n, Ai, Aj, Ax, _has_below(Ai, Aj)), n=2 * n, throw=throw) // 2
    if jnp.iscomplexobj(Ax):
        raise ValueError("korvane.ldl_inertia: the inertia is defined for real symmetric matrices, got complex values")
    return _ldl_inertia(Ai, Aj, Ax, n=n, throw=throw)


@functools.partial(jax.jit, static_argnames=("n", "throw"))
def _ldl_inertia(Ai, Aj, Ax, n, throw):
    Ai, Aj, Ax = _core.same_vma(Ai, Aj, Ax)
    return _core.inertia(_ENGINE, n, "ldl_inertia", throw)(Ai, Aj, Ax)


@_checks.takes_matrix("ldl_factor", True)
@_docs.shared
def ldl_factor(Ai, Aj, Ax, *, n, lower=False, hermitian=None, throw=True):
    """Factorize a symmetric A that need not be definite once, by MUMPS's LDL'.

    Args:
        <COO>
            <SYMMETRIC>
        n: the order (static).
        lower: read the lower triangle, static.
        <HERMITIAN> The factor
            answers for A: complex solutions, the inertia and slogdet of A.
        <THROW>

    Returns:
        An LDLFactor: .solve(b), .slogdet(), .inertia() and .rcond() reuse
        the held factorization; .ok says whether it holds one (False where
        throw=False met a failure: its methods with throw=False then give
        NaN, and inertia counts of -1).

    Transformations:
        jit and vmap (the factor is a pytree); .solve and .slogdet
        differentiate like ldl_solve and ldl_slogdet. Factors refuse pickling.

    Raises:
        <INPUT_ERRORS>
        <RUNTIME> <LDL_FAILURES>
    """
    n = _checks.order(n, "ldl_factor")
    throw = _checks.throw(throw, "ldl_factor")
    Ai, Aj, Ax, hermitian = _coo(Ai, Aj, Ax, "ldl_factor", lower, n, f"n is {n}", hermitian)
    if hermitian:
        Ri, Rj, Rx = _real_form(n, Ai, Aj, Ax, _has_below(Ai, Aj))
        return LDLFactor(_core.factor_token(Ri, Rj, Rx, engine=_ENGINE, n=2 * n, throw=throw), Ri, Rj, Rx, n,
                         _ENGINE, hermitian=True)
    return LDLFactor(_core.factor_token(Ai, Aj, Ax, engine=_ENGINE, n=n, throw=throw), Ai, Aj, Ax, n, _ENGINE)


@jax.tree_util.register_pytree_node_class
class LDLFactor(Factor):
    """A held MUMPS LDL' factorization of a symmetric (possibly indefinite)
    matrix, made by ``ldl_factor``. For a complex Hermitian matrix
    (``hermitian=True``) it holds the real symmetric form [[B, -C], [C, B]]
    of order 2n (its COO arrays are the leaves), and answers for A."""

    def __init__(self, token, Ai, Aj, Ax, n, engine, hermitian=False):
        super().__init__(token, Ai, Aj, Ax, n, engine)
        self.hermitian = hermitian

    def tree_flatten(self):
        return (self.token, self.Ai, self.Aj, self.Ax), (self.n, self.engine, self.hermitian)

    def __repr__(self):
        return f"LDLFactor(engine={self.engine!r}, n={self.n}{', hermitian=True' if self.hermitian else ''})"

    @property
    def _held_order(self):
        return 2 * self.n if self.hermitian else self.n

    def solve(self, b, *, throw=True):
        """Solve A x = b with the held LDL' factor.

        b: (n,) or (n, k), float or complex. Returns x like b (complex for a
        Hermitian factor). Works under jit and vmap; differentiates in b and
        in the values like ldl_solve. A stale token raises. throw=False: NaN
        where the factor holds no factorization (not ok).
        """
        throw = _checks.throw(throw, "LDLFactor.solve")
        if not self.hermitian:
            return self._solve(b, 0, "LDLFactor.solve", throw=throw)
        b = _checks.rhs(b, "LDLFactor.solve", self.n)
        dtype = jnp.result_type(self.Ax.dtype, b.dtype, jnp.complex64)
        b = b.astype(dtype)
        x = self._solve(jnp.concatenate([b.real, b.imag]), 0, "LDLFactor.solve", order=2 * self.n, throw=throw)
        return jax.lax.complex(x[:self.n], x[self.n:])

    def slogdet(self, *, throw=True):
        """``(sign, ln |det A|)`` of the held factorization, like ldl_slogdet
        (and differentiable in the values like it); works under jit and vmap.
        throw=False: NaN where the factor holds no factorization (not ok)."""
        throw = _checks.throw(throw, "LDLFactor.slogdet")
        if not self.hermitian:
            return held_value(self.token, self.Ai, self.Aj, self.Ax, make=_ldl_token_slogdet_op, n=self.n,
                              throw=throw)
        # The real form's determinant is |det A|^2; A's sign is (-1)^(negative eigenvalues).
        sign2, logabs2 = held_value(self.token, self.Ai, self.Aj, self.Ax, make=_ldl_token_slogdet_op,
                                    n=2 * self.n, throw=throw)
        negative = self._inertia(throw)[1] // 2
        return hermitian_sign(sign2, logabs2, negative, jnp.result_type(self.Ax.dtype, jnp.complex64),
                              throw), logabs2 / 2

    def inertia(self, *, throw=True):
        """(3,) int64 (positive, negative, zero) eigenvalue counts, like
        ldl_inertia: works under jit and vmap, not differentiable; complex
        values of a factor that is not Hermitian raise ValueError.
        throw=False: -1 counts where the factor holds no factorization."""
        throw = _checks.throw(throw, "LDLFactor.inertia")
        if jnp.iscomplexobj(self.Ax):
            raise ValueError("korvane.LDLFactor.inertia: the inertia is defined for real symmetric matrices, "
                             "got complex values")
        counts = self._inertia(throw)
        return counts // 2 if self.hermitian else counts

    def _inertia(self, throw=True):
        return _core.token_inertia(_ENGINE, self.Ax.dtype, "LDLFactor.inertia", throw)(self.token)


@functools.lru_cache(maxsize=None)
def _ldl_token_slogdet_op(n, Ax_dtype, throw):
    op = _core.token_slogdet(_ENGINE, Ax_dtype, throw)
    return _core.with_values_jvp(lambda token, Ai, Aj, Ax: op(token), lambda token, Ai, Aj, Ax, dAx, out: (
        slogdet_tangent(n, "LDLFactor.slogdet", Ai, Aj, Ax, dAx, out, throw)))
