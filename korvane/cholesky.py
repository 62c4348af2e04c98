"""CHOLMOD for symmetric positive definite matrices, read from one triangle of
the COO entries: the upper one by default, the lower one with lower=True.

Each public function checks its input in Python (with the values themselves
when the indices are concrete), then calls a jitted core, so that a call
outside jit costs about what a jitted one does."""
import functools

import jax
import jax.numpy as jnp

from korvane import _checks, _core, _docs, _engines
from korvane._batching import cached
from korvane._columns import by_columns
from korvane.factor import Factor, held_value

# The engine of this family.
_ENGINE = _engines.family_engine("cholesky").name


def _coo(Ai, Aj, Ax, fn, lower, n, what):
    """Checked COO arrays, oriented so that the triangle read is the upper one."""
    Ai, Aj, Ax = _checks.coo(Ai, Aj, Ax, fn)
    _checks.fits(Ai, Aj, n, fn, what)
    _checks.triangle(Ai, Aj, lower, fn)
    # The lower triangle of a symmetric A is the upper triangle of A^T = A;
    # of a Hermitian A, that of A^T = conj(A).
    if lower:
        return Aj, Ai, (Ax.conj() if jnp.iscomplexobj(Ax) else Ax)
    return Ai, Aj, Ax


def _rhs(Ai, Aj, Ax, b, fn, lower, n):
    b = _checks.rhs(b, fn)
    order = _checks.solve_order(b, n, fn)
    Ai, Aj, Ax = _coo(Ai, Aj, Ax, fn, lower, order, f"b has {order} rows")
    Ax, b = _checks.common(fn, Ax, b)
    return Ai, Aj, Ax, b


@_checks.takes_matrix("cho_solve", False)
@_docs.shared
def cho_solve(Ai, Aj, Ax, b, *, mode=0, lower=False, n=None, throw=True):
    """Solve A x = b for a symmetric (Hermitian) positive definite A, by CHOLMOD.

    A is given by one triangle, as jax.scipy.linalg.cho_factor reads it.
    mode 0 solves A x = b; modes 1-8 solve CHOLMOD's partial systems with the
    factor P A P' = L D L' (1 LDL', 2 LD, 3 DL', 4 L, 5 L', 6 D, 7 P, 8 P').

    Args:
        <COO>
            <TRIANGLE>
        <B>
        mode: 0-8, static.
        lower: read the lower triangle, static.
        n: the order, static and optional: it is b's row count.
        <THROW>

    Returns:
        x, shaped and typed like b (after promotion).

    Transformations:
        jit; vmap over any argument (one batched call per pattern); grad, jvp
        and vjp in Ax and b for mode 0 (the derivative reuses the forward
        call's factorization). The partial solves refuse derivatives by name.

    Raises:
        <INPUT_ERRORS>
        <RUNTIME> "korvane: matrix is not positive definite (failure at
            column j)", a matrix whose triangles disagree or whose Hermitian
            diagonal is not real, NaN or Inf values, out of memory.
    """
    return solve_checked(Ai, Aj, Ax, b, mode=mode, lower=lower, n=n, fn="cho_solve", throw=throw)


def solve_checked(Ai, Aj, Ax, b, *, mode, lower, n, fn, throw=True):
    """cho_solve's work, its errors naming fn (the public function called)."""
    mode = _checks.mode(mode, fn)
    throw = _checks.throw(throw, fn)
    Ai, Aj, Ax, b = _rhs(Ai, Aj, Ax, b, fn, lower, n)
    return _cho_solve(Ai, Aj, Ax, b, mode=mode, throw=throw)


@functools.partial(jax.jit, static_argnames=("mode", "throw"))
def _cho_solve(Ai, Aj, Ax, b, mode, throw):
    return by_columns(_cho_solve_fn(mode, throw), *_core.same_vma(Ai, Aj, Ax, b))


@cached
def _cho_solve_fn(mode, throw):
    solve = _core.coo_solve(_ENGINE, mode, throw)
    if mode != 0:
        return _core.not_differentiable("cho_solve", f"mode {mode} ({_checks.CHOLMOD_MODES[mode]}) is a partial solve")(
            solve)
    return lambda Ai, Aj, Ax, b: _core.hermitian_solve(lambda v: _core.sym_matvec(Ai, Aj, Ax, v), b,
                                                      lambda r: solve(Ai, Aj, Ax, r))


@_checks.takes_matrix("cho_logdet", True)
@_docs.shared
def cho_logdet(Ai, Aj, Ax, *, n, lower=False, throw=True):
    """ln det A for a symmetric (Hermitian) positive definite A, by CHOLMOD.

    Args:
        <COO>
            <TRIANGLE>
        n: the order (static).
        lower: read the lower triangle, static.
        <THROW>

    Returns:
        Scalar ln det A, of Ax's real type.

    Transformations:
        jit; vmap; grad, jvp and vjp in Ax, twice (jax.hessian and
        Hessian-vector products). The gradient is inv(A) at the entries read,
        from a selected inversion of the factor: an entry off the diagonal on
        the side read counts for both triangles, one on the ignored side gets
        0. Third derivatives are refused by name.

    Raises:
        <INPUT_ERRORS>
        <RUNTIME> as cho_solve.
    """
    return _of_order(_cho_logdet_jit, "cho_logdet", Ai, Aj, Ax, n, lower, throw)


def _of_order(core, fn, Ai, Aj, Ax, n, lower, throw):
    """core(Ai, Aj, Ax, n=n, throw=throw) on the checked input of fn, whose order is n."""
    n = _checks.order(n, fn)
    throw = _checks.throw(throw, fn)
    Ai, Aj, Ax = _coo(Ai, Aj, Ax, fn, lower, n, f"n is {n}")
    return core(Ai, Aj, Ax, n=n, throw=throw)


@functools.partial(jax.jit, static_argnames=("n", "throw"))
def _cho_logdet_jit(Ai, Aj, Ax, n, throw):
    Ai, Aj, Ax = _core.same_vma(Ai, Aj, Ax)
    return logdet_with_jvp(n, throw)(Ai, Aj, Ax)


@cached
def selinv_with_jvp(n, fn, throw=True):
    """The selected inverse Z at the entries, with dZ = -(Z dA Z) at the
    entries as its derivative: exact, from forward-mode differentiation of
    the factorization and the selected inversion, without forming Z (complex
    values through the real form). fn names the function whose derivative
    this is, for the refusal one order further."""
    tangent = _selinv_tangent(n, fn, throw)
    return _core.with_values_jvp(_core.selinv(n, throw), lambda Ai, Aj, Ax, dAx, out: tangent(Ai, Aj, Ax, dAx))


def _selinv_tangent(n, fn, throw):
    """dZ = -(Z dA Z) at the entries, as a function of (Ai, Aj, Ax, dAx)."""
    order = "second" if fn == "cho_selinv" else "third"

    def tangent(Ai, Aj, Ax, dAx):
        if jnp.iscomplexobj(Ax):
            return jax.jvp(lambda v: _hermitian_selinv_in_real_form(n, fn, Ai, Aj, v, throw), (Ax,), (dAx,))[1]
        frozen = _core.refuse_derivatives(Ax, fn, f"its {order} derivative is not implemented")
        return _selinv_linear(n, Ai, Aj, frozen, dAx, throw)

    return tangent


@cached
def selinv_logdet_with_jvp(n, fn, throw=True):
    """(Z at the entries, ln det A) from one factorization, each with its
    derivative: dZ as selinv_with_jvp's, d ln det = trace(Z dA)."""
    tangent = _selinv_tangent(n, fn, throw)
    return _core.with_values_jvp(
        _core.selinv_logdet(n, throw),
        lambda Ai, Aj, Ax, dAx, out: (tangent(Ai, Aj, Ax, dAx), _trace_product(Ai, Aj, out[0], dAx)))


def _hermitian_selinv_in_real_form(n, fn, Ai, Aj, Ax, throw):
    """The selected inverse of a Hermitian A = B + iC (upper triangle read)
    from the real symmetric positive definite [[B, -C], [C, B]] of order 2n,
    whose inverse is [[X, -Y], [Y, X]] for inv(A) = X + iY: the real
    selected inversion and its derivative, reached through Re and Im."""
    nnz = Ai.shape[0]
    z = selinv_with_jvp(2 * n, fn, throw)(*_core.hermitian_real_form(n, Ai, Aj, Ax))
    # entries on the ignored side get 0, as the real selected inverse gives them
    return jnp.where(Ai > Aj, 0, jax.lax.complex(z[:nnz], -z[2 * nnz:3 * nnz]))


def _selinv_linear(n, Ai, Aj, frozen, v, throw):
    """-(Z V Z) at the entries (V: the symmetric matrix of the upper triangle
    read from v), as a linear map of v that JAX can transpose: the transpose
    is the same map with every entry counted at its mirror in the upper
    triangle, diagonal inputs doubled and diagonal outputs halved, and zero
    outputs on the ignored side (inputs the factor does not read)."""
    diagonal = Ai == Aj

    def forward(r):
        return _core.selinv_tangent(n, False, throw)(Ai, Aj, frozen, r)

    def transpose(w):
        out = _core.selinv_tangent(n, True, throw)(Ai, Aj, frozen, jnp.where(diagonal, 2 * w, w))
        return jnp.where(diagonal, out / 2, jnp.where(Ai < Aj, out, 0))

    return _core.linear_map(frozen, v, forward, transpose)


def logdet_jvp(fn, Ai, Aj, Ax, dAx, n, throw=True):
    """Tangent of ln det A = trace(inv(A) dA) over the upper triangle read,
    from the selected inverse Z (the cached factorization serves it): an
    entry above the diagonal counts for itself and its mirror, which for a
    Hermitian A is 2 Re(conj(Z_ij) dA_ij)."""
    return _trace_product(Ai, Aj, selinv_with_jvp(n, fn, throw)(Ai, Aj, Ax), dAx)


def _trace_product(Ai, Aj, z, dAx):
    return jnp.sum(_core.upper_weights(Ai, Aj) * jnp.real(z.conj() * dAx), axis=-1)


@cached
def logdet_with_jvp(n, throw=True):
    """ln det A; differentiated, the value and the selected inverse of its
    derivative come from one factorization (for a batch too)."""
    return _core.with_joint_jvp(_core.coo_logdet(_ENGINE, n, throw), selinv_logdet_with_jvp(n, "cho_logdet", throw),
                                lambda Ai, Aj, z, out, dAx: _trace_product(Ai, Aj, z, dAx))


@_checks.takes_matrix("cho_rcond", True)
@_docs.shared
def cho_rcond(Ai, Aj, Ax, *, n, lower=False, throw=True):
    """Reciprocal condition number estimate of a symmetric (Hermitian) positive definite A.

    LAPACK's estimate in the 1-norm, 1 / (||A||_1 ||inv(A)||_1), with
    ||inv(A)||_1 from a few solves with the cached factor (Hager's method, as
    LAPACK's xPOCON): a solve loses about -log10(rcond) digits.

    Args:
        <COO>
            <TRIANGLE>
        n: the order (static).
        lower: read the lower triangle, static.
        <THROW>

    Returns:
        Scalar rcond, of Ax's real type.

    Transformations:
        jit and vmap; not differentiable (an estimate: refused by name).

    Raises:
        <INPUT_ERRORS>
        <RUNTIME> as cho_solve.
    """
    return _of_order(_cho_rcond, "cho_rcond", Ai, Aj, Ax, n, lower, throw)


@functools.partial(jax.jit, static_argnames=("n", "throw"))
def _cho_rcond(Ai, Aj, Ax, n, throw):
    Ai, Aj, Ax = _core.same_vma(Ai, Aj, Ax)
    return _core.rcond(_ENGINE, n, "cho_rcond", throw)(Ai, Aj, Ax)


@_checks.takes_matrix("cho_selinv", True)
@_docs.shared
def cho_selinv(Ai, Aj, Ax, *, n, lower=False, throw=True):
    """Entries of inv(A) at the COO positions, without forming inv(A).

    A is symmetric (Hermitian) positive definite, given by one triangle; a
    selected inversion of CHOLMOD's factor (Takahashi's recurrences, by
    supernodes) costs about one factorization.

    Args:
        <COO>
            <TRIANGLE>
        n: the order (static).
        lower: read the lower triangle, static.
        <THROW>

    Returns:
        (nnz,) entries of inv(A), in COO order, of Ax's type; 0 where a
        position lies outside the factor's pattern (only entries on the
        ignored side can).

    Transformations:
        jit; vmap; grad, jvp and vjp in Ax once (dZ = -Z dA Z at the entries);
        second derivatives are refused by name.

    Raises:
        <INPUT_ERRORS>
        <RUNTIME> as cho_solve.
    """
    z = _of_order(_cho_selinv, "cho_selinv", Ai, Aj, Ax, n, lower, throw)
    # Read from the lower triangle the positions were swapped: the result is
    # inv(A) at (j, i), for a Hermitian A the conjugate of inv(A) at (i, j).
    return z.conj() if lower and jnp.iscomplexobj(z) else z


@functools.partial(jax.jit, static_argnames=("n", "throw"))
def _cho_selinv(Ai, Aj, Ax, n, throw):
    Ai, Aj, Ax = _core.same_vma(Ai, Aj, Ax)
    return selinv_with_jvp(n, "cho_selinv", throw)(Ai, Aj, Ax)


@_checks.takes_matrix("cho_updown_solve", False)
@_docs.shared
def cho_updown_solve(Ai, Aj, Ax, C, b, *, downdate=False, mode=0, lower=False, n=None, throw=True):
    """Solve (A + C C^H) x = b, or (A - C C^H) x = b with downdate=True.

    A rank-k update of A's cached CHOLMOD factor (real values) or the
    Woodbury identity on it (complex values, mode 0 only): A is factorized
    once and each C costs O(k) passes over the factor.

    Args:
        <COO>
            <TRIANGLE>
        C: (n, k) update, of a value type promoted with Ax and b.
        <B>
        downdate: subtract C C^H instead of adding it, static.
        mode: 0-8 as in cho_solve, static.
        lower: read the lower triangle, static.
        n: the order, static and optional.
        <THROW>

    Returns:
        (x, logdet): x like b, and ln det of the updated matrix.

    Transformations:
        jit; vmap; grad, jvp and vjp in Ax, C and b (both results) for mode 0;
        other modes refuse derivatives by name.

    Raises:
        <INPUT_ERRORS>
        <RUNTIME> as cho_solve; a downdate that leaves the matrix not positive
            definite; NaN or Inf in C.
    """
    mode = _checks.mode(mode, "cho_updown_solve")
    throw = _checks.throw(throw, "cho_updown_solve")
    Ai, Aj, Ax, b = _rhs(Ai, Aj, Ax, b, "cho_updown_solve", lower, n)
    C = _checks.values(C, "C", "cho_updown_solve")
    if jnp.ndim(C) != 2 or jnp.shape(C)[0] != jnp.shape(b)[0]:
        raise ValueError(f"korvane.cho_updown_solve: C must have shape (n, k) with n = {jnp.shape(b)[0]}, "
                         f"got {jnp.shape(C)}")
    Ax, C, b = _checks.common("cho_updown_solve", Ax, C, b)
    if jnp.iscomplexobj(Ax) and mode != 0:
        raise ValueError("korvane.cho_updown_solve: with complex values only mode 0 (the full system) is "
                         f"available, got mode {mode}")
    return _cho_updown_solve(Ai, Aj, Ax, C, b, mode=mode, downdate=bool(downdate), throw=throw)


@functools.partial(jax.jit, static_argnames=("mode", "downdate", "throw"))
def _cho_updown_solve(Ai, Aj, Ax, C, b, mode, downdate, throw):
    Ai, Aj, Ax, C, b = _core.same_vma(Ai, Aj, Ax, C, b)
    op = _core.updown_solve(mode, downdate, throw)
    if mode != 0:
        why = f"mode {mode} ({_checks.CHOLMOD_MODES[mode]}) is a partial solve"
        return _core.not_differentiable("cho_updown_solve", why)(op)(Ai, Aj, Ax, C, b)
    return _updown_with_derivatives(downdate, b.shape[0], throw)(Ai, Aj, Ax, C, b)


@cached
def _updown_with_derivatives(downdate, n, throw):
    """(x, ln det M) for M = A + s C C^H (s = -1 for a downdate), from A's
    cached factor, differentiable in Ax, C and b:
      dx = M^-1 (db - dM x), through lax.custom_linear_solve with M's matvec;
      d ln det M = Re trace(M^-1 dM) = sum w Re(conj(G) dA) + 2 s Re sum(conj(W) dC),
    with W = M^-1 C (the update's own solve) and G = M^-1 at the entries,
    Z_A - s Y K^-1 Y^H there (Woodbury; Z_A the selected inverse of A,
    Y = A^-1 C, K = I + s C^H Y). Every piece is differentiable again, so
    second derivatives hold too."""
    s = -1.0 if downdate else 1.0
    op = _core.updown_solve(0, downdate, throw)
    solve_a = _core.coo_solve(_ENGINE, 0, throw)

    def solve_m(Ai, Aj, Ax, C, r):
        def matvec(v):
            return _core.sym_matvec(Ai, Aj, Ax, v) + s * (C @ (C.conj().T @ v))
        return _core.hermitian_solve(matvec, r, lambda rr: op(Ai, Aj, Ax, C, rr)[0])

    @jax.custom_jvp
    def f(Ai, Aj, Ax, C, b):
        return op(Ai, Aj, Ax, C, b)

    @f.defjvp
    def _jvp(primals, tangents):
        Ai, Aj, Ax, C, b = primals
        _, _, dAx, dC, db = tangents
        x, ld = f(Ai, Aj, Ax, C, b)
        dMx = _core.sym_matvec(Ai, Aj, dAx, x) + s * (dC @ (C.conj().T @ x) + C @ (dC.conj().T @ x))
        dx = solve_m(Ai, Aj, Ax, C, db - dMx)
        W = solve_m(Ai, Aj, Ax, C, C)
        Y = _core.hermitian_solve(lambda v: _core.sym_matvec(Ai, Aj, Ax, v), C, lambda r: solve_a(Ai, Aj, Ax, r))
        K = jnp.eye(C.shape[1], dtype=C.dtype) + s * (C.conj().T @ Y)
        YK = jnp.linalg.solve(K.T, Y.T).T  # Y K^-1
        G = selinv_with_jvp(n, "cho_updown_solve", throw)(Ai, Aj, Ax) - s * jnp.sum(YK[Ai] * Y[Aj].conj(), axis=-1)
        dld = _trace_product(Ai, Aj, G, dAx) + 2 * s * jnp.sum(jnp.real(W.conj() * dC))
        return (x, ld), (dx, dld.astype(ld.dtype))

    return f


@_checks.takes_matrix("cho_factor", True)
@_docs.shared
def cho_factor(Ai, Aj, Ax, *, n, lower=False, throw=True):
    """Factorize a symmetric (Hermitian) positive definite A once, by CHOLMOD.

    Args:
        <COO>
            <TRIANGLE>
        n: the order (static).
        lower: read the lower triangle, static.
        <THROW>

    Returns:
        A CholFactor: .solve(b, mode=0), .logdet() and .rcond() reuse the held
        factorization; .ok says whether it holds one (False where throw=False
        met a failure: its methods with throw=False then give NaN).

    Transformations:
        jit and vmap (the factor is a pytree: a token and the COO arrays);
        .solve and .logdet differentiate in Ax (and b) like cho_solve and
        cho_logdet. Factors refuse pickling: a token means nothing in another
        process.

    Raises:
        <INPUT_ERRORS>
        <RUNTIME> as cho_solve.
    """
    n = _checks.order(n, "cho_factor")
    throw = _checks.throw(throw, "cho_factor")
    Ai, Aj, Ax = _coo(Ai, Aj, Ax, "cho_factor", lower, n, f"n is {n}")
    return CholFactor(_core.factor_token(Ai, Aj, Ax, engine=_ENGINE, n=n, throw=throw), Ai, Aj, Ax, n, _ENGINE)


@jax.tree_util.register_pytree_node_class
class CholFactor(Factor):
    """A held CHOLMOD factorization of a symmetric (Hermitian) positive
    definite matrix, made by ``cho_factor``."""

    def solve(self, b, mode=0, *, throw=True):
        """Solve A x = b (mode 0) or a partial system (modes 1-8, as in
        ``cho_solve``) with the held factor.

        b: (n,) or (n, k), float or complex (a complex b with a real factor
        solves its real and imaginary parts). Returns x like b. Works under
        jit and vmap; mode 0 differentiates in b and in the values the factor
        was made from, the partial solves refuse derivatives by name. A stale
        token (more than set_token_cache_size() newer factors) raises.
        throw=False: NaN where the factor holds no factorization (not ok).
        """
        mode = _checks.mode(mode, "CholFactor.solve")
        return self._solve(b, mode, "CholFactor.solve", throw=_checks.throw(throw, "CholFactor.solve"))

    def logdet(self, *, throw=True):
        """ln det A of the held factorization, of the values' real type; its
        derivatives in the values are cho_logdet's. Works under jit and vmap.
        throw=False: NaN where the factor holds no factorization (not ok)."""
        return held_value(self.token, self.Ai, self.Aj, self.Ax, make=_chol_token_logdet_op, n=self.n,
                          throw=_checks.throw(throw, "CholFactor.logdet"))


@functools.lru_cache(maxsize=None)
def _chol_token_logdet_op(n, Ax_dtype, throw):
    primal = _core.token_logdet(_ENGINE, Ax_dtype, throw)
    return _core.with_values_jvp(lambda token, Ai, Aj, Ax: primal(token),
                                 lambda token, Ai, Aj, Ax, dAx, out: logdet_jvp("CholFactor.logdet", Ai, Aj, Ax,
                                                                               dAx, n, throw))
