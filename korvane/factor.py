"""The base of the factor objects: a held factorization addressed by a token,
usable under jit. Each family's class (CholFactor, LUFactor, LDLFactor) lives
in its family's module."""
import functools

import jax
import jax.numpy as jnp

from korvane import _checks, _core
from korvane._engines import ENGINES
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

    A factor made with ``throw=False`` of a matrix whose factorization failed
    holds the empty token: ``ok`` is False, and its methods called with
    ``throw=False`` give NaN (with the default ``throw=True`` they raise).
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

    @property
    def ok(self):
        """Whether the factorization succeeded: False where the factor was
        made with throw=False of a matrix that is not positive definite
        (CHOLMOD), singular (the LU and LDL' engines) or holds NaN or Inf, whose
        token is then the empty one. A bool array: one value per matrix under
        vmap. (A token made more than set_token_cache_size() factors ago is
        still ok, and stale.)"""
        return self.token[..., 0] != 0

    def _solve(self, b, op, fn, order=None, throw=True):
        b = _checks.rhs(b, fn, self.n if order is None else order)
        if jnp.iscomplexobj(b) and not jnp.iscomplexobj(self.Ax):
            # A real factor solves the real and imaginary parts apart.
            real = b.real
            return (self._solve(real, op, fn, order, throw) + 1j * self._solve(b.imag, op, fn, order, throw)).astype(
                b.dtype)
        # The factor serves b in its own kind (real or complex) at any
        # precision: it is held in double precision either way.
        dtype = jnp.result_type(self.Ax.dtype, b.dtype)
        Ax, b = self.Ax.astype(dtype), b.astype(dtype)
        return _token_solve(self.token, self.Ai, self.Aj, Ax, b, engine=self.engine,
                            op=_checks.effective_trans(op, Ax) if ENGINES[self.engine].transpose else op, fn=fn,
                            throw=throw)

    def rcond(self, *, throw=True):
        """LAPACK's reciprocal condition number estimate in the 1-norm, 1 / (||A||_1
        ||inv(A)||_1), from the held factorization (a few solves): near 1 for a
        well-conditioned matrix, below the precision's eps for one whose solves
        carry no correct digits. Works under jit and vmap; not differentiable.
        throw=False: NaN for a factor that holds no factorization (not ok)."""
        fn = f"{type(self).__name__}.rcond"
        return _token_rcond(self.token, self.Ai, self.Aj, self.Ax, engine=self.engine, n=self._held_order, fn=fn,
                            throw=_checks.throw(throw, fn))

    @property
    def _held_order(self):
        """The order of the matrix the token holds."""
        return self.n


@functools.partial(jax.jit, static_argnames=("engine", "n", "fn", "throw"))
def _token_rcond(token, Ai, Aj, Ax, engine, n, fn, throw):
    token, Ai, Aj, Ax = _core.same_vma(token, Ai, Aj, Ax)
    return _core.token_rcond(engine, Ax.dtype, n, fn, throw)(token, Ai, Aj, Ax)


@functools.partial(jax.jit, static_argnames=("engine", "op", "fn", "throw"))
def _token_solve(token, Ai, Aj, Ax, b, engine, op, fn, throw):
    return by_columns(_token_solve_fn(engine, op, fn, throw), *_core.same_vma(token, Ai, Aj, Ax, b))


@functools.lru_cache(maxsize=None)
def _token_solve_fn(engine, op, fn, throw):
    # Linear in b and, through the matvec, differentiable in Ax; the solve
    # and its transpose reuse the held factorization.
    symmetry = ENGINES[engine].symmetry
    if symmetry == "symmetric":  # A^T = A: the factor serves the transpose too
        return lambda token, Ai, Aj, Ax, b: _core.symmetric_solve(
            Ai, Aj, Ax, b, lambda r: _core.token_solve(engine, 0, throw)(token, r))
    if symmetry == "hermitian":
        if op != 0:  # refused in the values the factor was made from as well as in b
            refused = _core.not_differentiable(fn, "only the solve with mode 0 has a derivative")(
                _partial_solve(engine, op, throw))
            return lambda token, Ai, Aj, Ax, b: refused(token, Ax, b)
        solve = _core.token_solve(engine, op, throw)
        return lambda token, Ai, Aj, Ax, b: _core.hermitian_solve(
            lambda v: _core.sym_matvec(Ai, Aj, Ax, v), b, lambda r: solve(token, r))
    return lambda token, Ai, Aj, Ax, b: _core.general_solve(
        lambda v: _core.matvec(Ai, Aj, Ax, v, trans=op), b,
        lambda t: lambda r: _core.token_solve(engine, t, throw)(token, r), op)


@functools.lru_cache(maxsize=None)
def _partial_solve(engine, op, throw):
    solve = _core.token_solve(engine, op, throw)
    return lambda token, Ax, b: solve(token, b)


@functools.partial(jax.jit, static_argnames=("make", "n", "throw"))
def held_value(token, Ai, Aj, Ax, make, n, throw=True):
    """make(n, dtype, throw)(token, Ai, Aj, Ax): a held factor's value with
    the derivative its op defines from the COO leaves."""
    token, Ai, Aj, Ax = _core.same_vma(token, Ai, Aj, Ax)
    return make(n, Ax.dtype, throw)(token, Ai, Aj, Ax)
