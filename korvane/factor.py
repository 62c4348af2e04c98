"""Factor objects: held factorizations addressed by a token, usable under jit."""
import functools

import jax
import jax.numpy as jnp

from korvane import _checks, _core
from korvane._columns import by_columns

_NO_PICKLE = ("korvane: {cls} holds its factorization in this process's cache, addressed by a token that "
              "means nothing in another process; it cannot be pickled. Pickle the matrix (Ai, Aj, Ax and n) "
              "instead and factorize again where it is needed")


@jax.tree_util.register_pytree_node_class
class Factor:
    """A factorization held by the engine's token registry.

    The leaves are the token (an int64 pair) and the matrix's COO arrays, so
    factors pass through ``jit`` and ``vmap``, and ``solve``/``logdet``
    differentiate in the values like their function counterparts, reusing the
    held factorization. A token stays valid until ``token_cache_size`` newer
    factors of the same engine were made or ``clear_cache`` ran, and only in
    the process that made it.
    """

    def __init__(self, token, Ai, Aj, Ax, n, engine):
        self.token = token
        self.Ai, self.Aj, self.Ax = Ai, Aj, Ax
        self.n = n
        self.engine = engine

    def tree_flatten(self):
        return (self.token, self.Ai, self.Aj, self.Ax), (self.n, self.engine)

    @classmethod
    def tree_unflatten(cls, aux, children):
        return cls(*children, *aux)

    def __repr__(self):
        return f"{type(self).__name__}(engine={self.engine!r}, n={self.n})"

    # A token is an address in this process's registry: in another process it
    # would name some other factorization, or none.
    def __reduce__(self):
        raise TypeError(_NO_PICKLE.format(cls=type(self).__name__))

    def __copy__(self):
        return self.tree_unflatten(*reversed(self.tree_flatten()))

    def __deepcopy__(self, memo):  # same process: sharing the held factorization is a faithful copy
        return self.__copy__()

    def _solve(self, b, op, fn, order=None):
        b = _checks.rhs(b, fn, self.n if order is None else order)
        if jnp.iscomplexobj(b) and not jnp.iscomplexobj(self.Ax):
            # A real factor solves the real and imaginary parts apart.
            real = b.real
            return (self._solve(real, op, fn, order) + 1j * self._solve(b.imag, op, fn, order)).astype(b.dtype)
        # The factor serves b in its own kind (real or complex) at any
        # precision: it is held in double precision either way.
        dtype = jnp.result_type(self.Ax.dtype, b.dtype)
        Ax, b = self.Ax.astype(dtype), b.astype(dtype)
        return _token_solve(self.token, self.Ai, self.Aj, Ax, b, engine=self.engine,
                            op=_checks.effective_trans(op, Ax) if self.engine != "cholmod" else op, fn=fn)


    def rcond(self):
        """LAPACK's reciprocal condition number estimate in the 1-norm, 1 / (||A||_1
        ||inv(A)||_1), from the held factorization (a few solves): near 1 for a
        well-conditioned matrix, below the precision's eps for one whose solves
        carry no correct digits. Works under jit and vmap; not differentiable."""
        return _token_rcond(self.token, self.Ai, self.Aj, self.Ax, engine=self.engine, n=self._held_order,
                            fn=f"{type(self).__name__}.rcond")

    @property
    def _held_order(self):
        """The order of the matrix the token holds."""
        return self.n


@functools.partial(jax.jit, static_argnames=("engine", "n", "fn"))
def _token_rcond(token, Ai, Aj, Ax, engine, n, fn):
    token, Ai, Aj, Ax = _core.same_vma(token, Ai, Aj, Ax)
    return _core.token_rcond(engine, Ax.dtype, n, fn)(token, Ai, Aj, Ax)


@functools.partial(jax.jit, static_argnames=("engine", "op", "fn"))
def _token_solve(token, Ai, Aj, Ax, b, engine, op, fn):
    return by_columns(_token_solve_fn(engine, op, fn), *_core.same_vma(token, Ai, Aj, Ax, b))


@functools.lru_cache(maxsize=None)
def _token_solve_fn(engine, op, fn):
    # Linear in b and, through the matvec, differentiable in Ax; the solve
    # and its transpose reuse the held factorization.
    if engine == "mumps":  # symmetric: the factor serves the transpose too
        return lambda token, Ai, Aj, Ax, b: _core.symmetric_solve(
            Ai, Aj, Ax, b, lambda r: _core.token_solve(engine, 0)(token, r))
    if engine == "cholmod":
        if op != 0:  # refused in the values the factor was made from as well as in b
            refused = _core.not_differentiable(fn, "only the solve with mode 0 has a derivative")(
                _partial_solve(engine, op))
            return lambda token, Ai, Aj, Ax, b: refused(token, Ax, b)
        solve = _core.token_solve(engine, op)
        return lambda token, Ai, Aj, Ax, b: _core.hermitian_solve(
            lambda v: _core.sym_matvec(Ai, Aj, Ax, v), b, lambda r: solve(token, r))
    return lambda token, Ai, Aj, Ax, b: _core.general_solve(
        lambda v: _core.matvec(Ai, Aj, Ax, v, trans=op), b,
        lambda t: lambda r: _core.token_solve(engine, t)(token, r), op)


@functools.lru_cache(maxsize=None)
def _partial_solve(engine, op):
    solve = _core.token_solve(engine, op)
    return lambda token, Ax, b: solve(token, b)


@jax.tree_util.register_pytree_node_class
class CholFactor(Factor):
    """A held CHOLMOD factorization of a symmetric (Hermitian) positive
    definite matrix, made by ``cho_factor``."""

    def solve(self, b, mode=0):
        """Solve A x = b (mode 0) or a partial system (modes 1-8, as in
        ``cho_solve``) with the held factor.

        b: (n,) or (n, k), float or complex (a complex b with a real factor
        solves its real and imaginary parts). Returns x like b. Works under
        jit and vmap; mode 0 differentiates in b and in the values the factor
        was made from, the partial solves refuse derivatives by name. A stale
        token (more than set_token_cache_size() newer factors) raises.
        """
        mode = _checks.mode(mode, "CholFactor.solve")
        return self._solve(b, mode, "CholFactor.solve")

    def logdet(self):
        """ln det A of the held factorization, of the values' real type; its
        derivatives in the values are cho_logdet's. Works under jit and vmap."""
        return _held_value(self.token, self.Ai, self.Aj, self.Ax, make=_chol_token_logdet_op, n=self.n)


@functools.partial(jax.jit, static_argnames=("make", "n"))
def _held_value(token, Ai, Aj, Ax, make, n):
    """make(n, dtype)(token, Ai, Aj, Ax): a held factor's value with the
    derivative its op defines from the COO leaves."""
    token, Ai, Aj, Ax = _core.same_vma(token, Ai, Aj, Ax)
    return make(n, Ax.dtype)(token, Ai, Aj, Ax)


@functools.lru_cache(maxsize=None)
def _chol_token_logdet_op(n, Ax_dtype):
    from korvane.cholesky import logdet_jvp

    primal = _core.token_logdet("cholmod", Ax_dtype)
    return _core.with_values_jvp(lambda token, Ai, Aj, Ax: primal(token),
                                 lambda token, Ai, Aj, Ax, dAx, out: logdet_jvp("CholFactor.logdet", Ai, Aj, Ax,
                                                                               dAx, n))


@jax.tree_util.register_pytree_node_class
class LUFactor(Factor):
    """A held LU factorization (UMFPACK, KLU or MUMPS) of a general square
    matrix, made by ``lu_factor``."""

    def solve(self, b, trans=0):
        """Solve A x = b, A^T x = b or A^H x = b (trans as in ``lu_solve``)
        with the held factor.

        b: (n,) or (n, k), float or complex. Returns x like b. Works under jit
        and vmap; differentiates in b and in the values the factor was made
        from. A stale token raises.
        """
        return self._solve(b, _checks.trans(trans, "LUFactor.solve"), "LUFactor.solve")

    def logdet(self):
        """``ln |det A|`` of the held factorization (no sign); differentiable in
        the values like lu_logdet; works under jit and vmap."""
        return _lu_token_determinant(self.token, self.Ai, self.Aj, self.Ax, engine=self.engine, kind="logdet",
                                     n=self.n)

    def slogdet(self):
        """``(sign, ln |det A|)`` of the held factorization, like lu_slogdet (and
        differentiable like it); works under jit and vmap."""
        return _lu_token_determinant(self.token, self.Ai, self.Aj, self.Ax, engine=self.engine, kind="slogdet",
                                     n=self.n)


@functools.partial(jax.jit, static_argnames=("engine", "kind", "n"))
def _lu_token_determinant(token, Ai, Aj, Ax, engine, kind, n):
    token, Ai, Aj, Ax = _core.same_vma(token, Ai, Aj, Ax)
    return _lu_token_determinant_op(engine, kind, n, Ax.dtype)(token, Ai, Aj, Ax)


@functools.lru_cache(maxsize=None)
def _lu_token_determinant_op(engine, kind, n, Ax_dtype):
    from korvane.lu import determinant_tangent_out, determinant_tangents

    op = _core.token_logdet(engine, Ax_dtype) if kind == "logdet" else _core.token_slogdet(engine, Ax_dtype)
    # The value from the held factorization; the derivative from the COO
    # leaves, whose factorization the numeric cache still holds.
    return _core.with_values_jvp(lambda token, Ai, Aj, Ax: op(token), lambda token, Ai, Aj, Ax, dAx, out: (
        determinant_tangent_out(kind, out, determinant_tangents(engine, n, f"LUFactor.{kind}", Ai, Aj, Ax, dAx))))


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

    def solve(self, b):
        """Solve A x = b with the held LDL' factor.

        b: (n,) or (n, k), float or complex. Returns x like b (complex for a
        Hermitian factor). Works under jit and vmap; differentiates in b and
        in the values like ldl_solve. A stale token raises.
        """
        if not self.hermitian:
            return self._solve(b, 0, "LDLFactor.solve")
        b = _checks.rhs(b, "LDLFactor.solve", self.n)
        dtype = jnp.result_type(self.Ax.dtype, b.dtype, jnp.complex64)
        b = b.astype(dtype)
        x = self._solve(jnp.concatenate([b.real, b.imag]), 0, "LDLFactor.solve", order=2 * self.n)
        return jax.lax.complex(x[:self.n], x[self.n:])

    def slogdet(self):
        """``(sign, ln |det A|)`` of the held factorization, like ldl_slogdet
        (and differentiable in the values like it); works under jit and vmap."""
        if not self.hermitian:
            return _held_value(self.token, self.Ai, self.Aj, self.Ax, make=_ldl_token_slogdet_op, n=self.n)
        # The real form's determinant is |det A|^2; A's sign is (-1)^(negative eigenvalues).
        sign2, logabs2 = _held_value(self.token, self.Ai, self.Aj, self.Ax, make=_ldl_token_slogdet_op,
                                     n=2 * self.n)
        negative = self._inertia()[1] // 2
        sign = jnp.where(sign2 == 0, 0.0, jnp.where(negative % 2 == 1, -1.0, 1.0))
        return sign.astype(jnp.result_type(self.Ax.dtype, jnp.complex64)), logabs2 / 2

    def inertia(self):
        """(3,) int64 (positive, negative, zero) eigenvalue counts, like
        ldl_inertia: works under jit and vmap, not differentiable; complex
        values of a factor that is not Hermitian raise ValueError."""
        if jnp.iscomplexobj(self.Ax):
            raise ValueError("korvane.LDLFactor.inertia: the inertia is defined for real symmetric matrices, "
                             "got complex values")
        counts = self._inertia()
        return counts // 2 if self.hermitian else counts

    def _inertia(self):
        return _core.token_inertia("mumps", self.Ax.dtype, "LDLFactor.inertia")(self.token)


@functools.lru_cache(maxsize=None)
def _ldl_token_slogdet_op(n, Ax_dtype):
    from korvane.ldl import slogdet_tangent

    op = _core.token_slogdet("mumps", Ax_dtype)
    return _core.with_values_jvp(lambda token, Ai, Aj, Ax: op(token), lambda token, Ai, Aj, Ax, dAx, out: (
        slogdet_tangent(n, "LDLFactor.slogdet", Ai, Aj, Ax, dAx, out)))
