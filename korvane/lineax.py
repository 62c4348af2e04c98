"""korvane's engines inside lineax (and so optimistix and diffrax).

``SparseOperator`` is a lineax operator held as COO arrays; ``Cholesky``,
``LU``, ``LDL`` and ``QR`` are lineax solvers that factorize it once in the
solver's state and reuse the factor for every solve, transposed and
conjugated solve. ``QR`` takes rectangular operators too (least squares).
A factorization that fails (a matrix that is not positive definite, singular,
or holding NaN or Inf) is lineax's ``RESULTS.singular``: ``lx.linear_solve``
raises it (throw=True) or returns it with NaN values (throw=False).
lineax differentiates through ``lx.linear_solve`` itself (a tangent solve
with the same state), so ``grad``, ``jvp`` and ``vmap`` over b and over the
values reach korvane's factor.

Operators that are not sparse, such as the Jacobians optimistix hands its
linear solver, are read at a known sparsity pattern: ``pattern=(Ai, Aj)``
on a solver (or ``SparseOperator.from_operator``) recovers the entries
there from one matrix-vector product per colour of a column colouring.

Needs lineax (``pip install korvane[lineax]``).
"""
import functools
import hashlib

import equinox as eqx
import jax
import jax.numpy as jnp
import lineax as lx
import numpy as np
from jax.flatten_util import ravel_pytree

from korvane import _checks
from korvane.cholesky import cho_factor
from korvane.ldl import ldl_factor
from korvane.lu import DEFAULT_SOLVER, lu_factor
from korvane.qr import qr_factor

__all__ = ["SparseOperator", "Cholesky", "LU", "LDL", "QR"]


class SparseOperator(lx.AbstractLinearOperator):
    """A linear operator R^n -> R^m (or C^n -> C^m) held as COO arrays.

    Ai, Aj: integer row and column indices; Ax: float32, float64, complex64 or
    complex128 values, repeated entries adding; shape = (m, n). A square
    operator tagged symmetric (or semidefinite) may hold one triangle of its
    matrix instead of both, with no entry on the other side of the diagonal:
    it stands for the whole matrix, the other triangle its mirror (the
    conjugate mirror for complex values tagged semidefinite, which are
    Hermitian), and mv, as_matrix and the solvers all read that matrix.
    tags: lineax tags such as ``lx.symmetric_tag`` or
    ``lx.positive_semidefinite_tag``, promises about the matrix that the
    solvers rely on and check when they factorize (a Cholesky factorization
    refuses a matrix that is not symmetric positive definite). Input and
    output are flat vectors of the values' dtype.
    """

    Ai: jax.Array
    Aj: jax.Array
    Ax: jax.Array
    shape: tuple = eqx.field(static=True)
    tags: frozenset = eqx.field(static=True)

    def __init__(self, Ai, Aj, Ax, shape, *, tags=()):
        self.Ai, self.Aj, self.Ax = _checks.coo(Ai, Aj, Ax, "lineax.SparseOperator")
        if len(shape) != 2 or any(isinstance(s, bool) or not isinstance(s, (int, np.integer)) or s < 0
                                  for s in shape):
            raise ValueError(f"korvane.lineax.SparseOperator: shape must be two non-negative ints, got {shape!r}")
        self.shape = (int(shape[0]), int(shape[1]))
        _checks.fits(self.Ai, self.Aj, max(self.shape), "lineax.SparseOperator", f"shape is {self.shape}")
        self.tags = frozenset(tags) if isinstance(tags, (set, frozenset, tuple, list)) else frozenset([tags])

    @classmethod
    def from_operator(cls, operator, Ai, Aj, *, tags=None):
        """The SparseOperator equal to any lineax operator whose entries lie
        within the pattern (Ai, Aj) (concrete integer arrays; the operator's
        input and output flattened, as ``jax.flatten_util.ravel_pytree``
        orders them). One matrix-vector product per colour of a column
        colouring of the pattern recovers the entries (five for a 2-D
        five-point stencil); one more, with a random vector, checks them:
        an operator with entries outside the pattern raises at run time
        (equinox's runtime error) instead of giving a wrong matrix. tags
        default to the operator's own."""
        return _from_operator(operator, _Pattern(Ai, Aj), tags)

    def mv(self, vector):
        vector = jnp.asarray(vector)
        Ai, Aj, Ax = _whole(self)
        return jnp.zeros(self.shape[0], jnp.result_type(Ax, vector)).at[Ai].add(Ax * vector[Aj])

    def as_matrix(self):
        Ai, Aj, Ax = _whole(self)
        return jnp.zeros(self.shape, Ax.dtype).at[Ai, Aj].add(Ax)

    def transpose(self):
        return SparseOperator(self.Aj, self.Ai, self.Ax, self.shape[::-1], tags=lx.transpose_tags(self.tags))

    def in_structure(self):
        return jax.ShapeDtypeStruct((self.shape[1],), self.Ax.dtype)

    def out_structure(self):
        return jax.ShapeDtypeStruct((self.shape[0],), self.Ax.dtype)


def _mirrored(operator):
    """Whether the operator's tags make it symmetric, so that one triangle
    stands for the whole matrix; and whether its mirror is conjugated
    (complex values tagged semidefinite: Hermitian, as Cholesky reads them)."""
    square = operator.shape[0] == operator.shape[1]
    semidefinite = lx.is_positive_semidefinite(operator) or lx.is_negative_semidefinite(operator)
    return square and (semidefinite or lx.is_symmetric(operator)), semidefinite and jnp.iscomplexobj(operator.Ax)


def _whole(operator):
    """(Ai, Aj, Ax) of the matrix the operator stands for: as held, or, for
    a symmetric operator that holds one triangle (no entry on the other side
    of the diagonal), that triangle and its mirror. Decided from the values
    of the indices, so traced indices too: the mirror's entries are held
    always, zero when the whole matrix is given. The solvers factor these
    entries too: the one-triangle engines read the upper triangle and check
    the other against it, so either triangle alone, or both, is read right."""
    mirrored, conjugate = _mirrored(operator)
    if not mirrored:
        return operator.Ai, operator.Aj, operator.Ax
    Ai, Aj, Ax = operator.Ai, operator.Aj, operator.Ax
    one_triangle = ~(jnp.any(Ai < Aj) & jnp.any(Ai > Aj))
    mirror = jnp.where(one_triangle & (Ai != Aj), Ax.conj() if conjugate else Ax, 0)
    return jnp.concatenate([Ai, Aj]), jnp.concatenate([Aj, Ai]), jnp.concatenate([Ax, mirror])


# The tag predicates read the tags as lineax reads a dense matrix's.
for _predicate in (lx.is_symmetric, lx.is_diagonal, lx.is_tridiagonal, lx.has_unit_diagonal,
                   lx.is_lower_triangular, lx.is_upper_triangular, lx.is_positive_semidefinite,
                   lx.is_negative_semidefinite):
    _predicate.register(SparseOperator, _predicate.dispatch(lx.MatrixLinearOperator))


@lx.linearise.register(SparseOperator)
@lx.materialise.register(SparseOperator)
def _(operator):
    return operator


@lx.diagonal.register(SparseOperator)
def _(operator):
    size = min(operator.shape)
    on = operator.Ai == operator.Aj
    return jnp.zeros(size, operator.Ax.dtype).at[jnp.where(on, operator.Ai, size)].add(
        jnp.where(on, operator.Ax, 0), mode="drop")


@lx.tridiagonal.register(SparseOperator)
def _(operator):
    n = operator.shape[0]
    Ai, Aj, Ax = _whole(operator)

    def band(offset):
        on = Aj - Ai == offset
        at = jnp.where(on, jnp.minimum(Ai, Aj), n)
        return jnp.zeros(n - abs(offset), Ax.dtype).at[at].add(jnp.where(on, Ax, 0), mode="drop")

    return band(0), band(-1), band(1)


@lx.conj.register(SparseOperator)
def _(operator):
    return SparseOperator(operator.Ai, operator.Aj, operator.Ax.conj(), operator.shape, tags=operator.tags)


class _Pattern:
    """A sparsity pattern held on the host, hashed by content so that a
    solver carrying it stays a valid static argument of jit."""

    def __init__(self, Ai, Aj):
        i, j = _checks.concrete(Ai), _checks.concrete(Aj)
        if i is None or j is None:
            raise ValueError("korvane.lineax: pattern=(Ai, Aj) must be concrete integer arrays (known when "
                             "tracing, not traced)")
        Ai, Aj, _ = _checks.coo(i, j, np.zeros(np.shape(i)), "lineax pattern")
        self.Ai, self.Aj = np.asarray(Ai), np.asarray(Aj)
        if self.Ai.size and min(self.Ai.min(), self.Aj.min()) < 0:
            raise ValueError("korvane.lineax: pattern indices must be non-negative")
        self._digest = hashlib.sha1(self.Ai.tobytes() + b"|" + self.Aj.tobytes()).hexdigest()

    def __hash__(self):
        return hash(self._digest)

    def __eq__(self, other):
        return isinstance(other, _Pattern) and other._digest == self._digest

    @functools.cached_property
    def colours(self):
        """A greedy colouring of the columns: two columns that share a row
        differ in colour, so one product per colour reads every entry."""
        import scipy.sparse as sp

        if self.Ai.size == 0:
            return np.zeros(0, np.int64), 0
        m, n = int(self.Ai.max()) + 1, int(self.Aj.max()) + 1
        P = sp.csr_matrix((np.ones(self.Ai.size, np.int8), (self.Ai, self.Aj)), shape=(m, n))
        G = (P.T @ P).tocsr()
        colour = np.full(n, -1, np.int64)
        seen = np.full(n + 1, -1, np.int64)  # seen[c] == j: colour c is taken next to column j
        for j in range(n):
            near = colour[G.indices[G.indptr[j]:G.indptr[j + 1]]]
            seen[near[near >= 0]] = j
            colour[j] = int(np.argmax(seen != j))
        return colour, int(colour.max()) + 1


def _from_operator(operator, pattern, tags):
    if isinstance(operator, SparseOperator):
        return operator if tags is None else SparseOperator(operator.Ai, operator.Aj, operator.Ax,
                                                            operator.shape, tags=tags)
    m, n = operator.out_size(), operator.in_size()
    if pattern.Ai.size and (pattern.Ai.max() >= m or pattern.Aj.max() >= n):
        raise ValueError(f"korvane.lineax: the pattern reaches entry ({int(pattern.Ai.max())}, "
                         f"{int(pattern.Aj.max())}) but the operator is {m} x {n}")
    colour, count = pattern.colours
    _, unravel = ravel_pytree(jax.tree_util.tree_map(lambda s: jnp.zeros(s.shape, s.dtype),
                                                     operator.in_structure()))
    dtype = jnp.result_type(*jax.tree_util.tree_leaves(operator.in_structure()))

    def product(v):
        return ravel_pytree(operator.mv(unravel(v)))[0]

    seeds = jnp.asarray(np.arange(count)[:, None] == np.pad(colour, (0, n - colour.size), constant_values=-1)
                        [None, :], dtype)
    compressed = jax.vmap(product)(seeds)  # (colours, m)
    Ai, Aj = jnp.asarray(pattern.Ai), jnp.asarray(pattern.Aj)
    Ax = compressed[jnp.asarray(colour)[Aj], Ai]
    result = SparseOperator(Ai, Aj, Ax, (m, n), tags=operator.tags if tags is None else tags)
    # One random product checks that nothing lies outside the pattern.
    probe = jax.random.normal(jax.random.key(0), (n,), jnp.finfo(dtype).dtype).astype(dtype)
    want, got = product(probe), result.mv(probe)
    scale = jnp.zeros(m, jnp.finfo(dtype).dtype).at[Ai].add(jnp.abs(Ax) * jnp.abs(probe[Aj]))
    slack = 64 * jnp.finfo(dtype).eps * (scale + jnp.max(scale, initial=0.0) * jnp.finfo(dtype).eps)
    bad = jnp.any(jnp.abs(want - got) > slack + jnp.finfo(dtype).tiny)
    Ax = eqx.error_if(Ax, bad, "korvane.lineax: the operator has nonzero entries outside the given pattern; "
                               "its matrix would be read wrong. Give the full sparsity pattern")
    return SparseOperator(Ai, Aj, Ax, (m, n), tags=result.tags)


class _Layout(eqx.Module):
    """What a solve needs besides the factor, all static: the operator's
    input and output structures and whether the state solves with the
    transpose or the conjugate of the factorized matrix."""

    in_structure: object = eqx.field(static=True)
    out_structure: object = eqx.field(static=True)
    transposed: bool = eqx.field(static=True)
    conjugated: bool = eqx.field(static=True)


class _SparseSolver(lx.AbstractLinearSolver):
    pattern: object = eqx.field(static=True, default=None, kw_only=True)
    _rectangular = False  # whether the solver takes m x n operators

    def _sparse(self, operator, fn):
        if isinstance(operator, lx.TaggedLinearOperator) and isinstance(operator.operator, SparseOperator):
            operator = _from_operator(operator.operator, None, operator.operator.tags | operator.tags)
        if not isinstance(operator, SparseOperator):
            if self.pattern is None:
                raise ValueError(
                    f"korvane.lineax.{fn}: got a {type(operator).__name__}; give a korvane.lineax.SparseOperator, "
                    f"or the operator's sparsity pattern as {fn}(pattern=(Ai, Aj))")
            operator = _from_operator(operator, self.pattern, None)
        if operator.shape[0] != operator.shape[1] and not self._rectangular:
            raise ValueError(f"korvane.lineax.{fn}: the operator must be square, got shape {operator.shape}; "
                             "for least squares use QR")
        return operator

    def init(self, operator, options):
        del options
        fn = type(self).__name__
        sparse = self._sparse(operator, fn)
        factor = self._factor(sparse, fn)
        return factor, _Layout(operator.in_structure(), operator.out_structure(), False, False)

    def compute(self, state, vector, options):
        del options
        factor, layout = state
        b, _ = ravel_pytree(vector)
        if layout.conjugated:
            b = b.conj()
        x = self._solve(factor, b, layout.transposed)
        if layout.conjugated:
            x = x.conj()
        _, unravel = ravel_pytree(jax.tree_util.tree_map(lambda s: jnp.zeros(s.shape, s.dtype),
                                                         layout.in_structure))
        result = lx.RESULTS.where(factor.ok, lx.RESULTS.successful, lx.RESULTS.singular)
        return unravel(x.astype(b.dtype)), result, {}

    def transpose(self, state, options):
        factor, layout = state
        return (factor, _Layout(layout.out_structure, layout.in_structure, not layout.transposed,
                                layout.conjugated)), options

    def conj(self, state, options):
        factor, layout = state
        return (factor, _Layout(layout.in_structure, layout.out_structure, layout.transposed,
                                not layout.conjugated)), options

    def assume_full_rank(self):
        return True


def _pattern(pattern):
    return None if pattern is None or isinstance(pattern, _Pattern) else _Pattern(*pattern)


class Cholesky(_SparseSolver):
    """CHOLMOD's sparse Cholesky for operators tagged positive (or negative)
    semidefinite: symmetric (Hermitian) and, when factorized, definite; a
    matrix that is not is lineax's RESULTS.singular. pattern=(Ai, Aj) reads operators that are not
    SparseOperators (see ``SparseOperator.from_operator``)."""

    def __init__(self, *, pattern=None):
        self.pattern = _pattern(pattern)

    def _factor(self, operator, fn):
        negative = lx.is_negative_semidefinite(operator) and not lx.is_positive_semidefinite(operator)
        if not (negative or lx.is_positive_semidefinite(operator)):
            raise ValueError(f"korvane.lineax.{fn}: the operator must be tagged lx.positive_semidefinite_tag "
                             "(or lx.negative_semidefinite_tag); for other matrices use LDL (symmetric) or LU")
        Ai, Aj, Ax = _whole(operator)
        return _Signed(cho_factor(Ai, Aj, -Ax if negative else Ax, n=operator.shape[0], throw=False), negative)

    def _solve(self, factor, b, transposed):
        # A Hermitian matrix's transpose is its conjugate.
        complex_t = transposed and jnp.iscomplexobj(factor.factor.Ax)
        x = factor.factor.solve(b.conj() if complex_t else b, throw=False)
        x = x.conj() if complex_t else x
        return -x if factor.negative else x


class _Signed(eqx.Module):
    factor: object
    negative: bool = eqx.field(static=True)

    @property
    def ok(self):
        return self.factor.ok


class LU(_SparseSolver):
    """A sparse LU for any square nonsingular operator: solver="umfpack"
    (default), "klu" or "mumps", as in korvane.lu_solve. Transposed solves
    reuse the factor. pattern=(Ai, Aj) as for Cholesky."""

    solver: str = eqx.field(static=True, default=DEFAULT_SOLVER)

    def __init__(self, solver=DEFAULT_SOLVER, *, pattern=None):
        self.solver = _checks.solver(solver, "lineax.LU")
        self.pattern = _pattern(pattern)

    def _factor(self, operator, fn):
        return lu_factor(*_whole(operator), n=operator.shape[0], solver=self.solver, throw=False)

    def _solve(self, factor, b, transposed):
        return factor.solve(b, trans=1 if transposed else 0, throw=False)


class LDL(_SparseSolver):
    """MUMPS's LDL' with 2x2 pivots for operators tagged lx.symmetric_tag
    (real symmetric indefinite, or complex symmetric): about half an LU's
    work and memory. pattern=(Ai, Aj) as for Cholesky."""

    def __init__(self, *, pattern=None):
        self.pattern = _pattern(pattern)

    def _factor(self, operator, fn):
        if not lx.is_symmetric(operator):
            raise ValueError(f"korvane.lineax.{fn}: the operator must be tagged lx.symmetric_tag; "
                             "for general matrices use LU")
        # lineax's symmetric tag is A^T = A; complex values tagged semidefinite are Hermitian.
        return ldl_factor(*_whole(operator), n=operator.shape[0], hermitian=_mirrored(operator)[1], throw=False)

    def _solve(self, factor, b, transposed):
        return factor.solve(b, throw=False)  # A^T = A


@functools.lru_cache(maxsize=16)
def _damped_pattern(pattern, rows, n):
    """pattern over the diagonal block of rows rows .. rows + n - 1 (its
    entries are zeros where the operator has none: read, not assumed)."""
    return _Pattern(np.concatenate([pattern.Ai, rows + np.arange(n)]), np.concatenate([pattern.Aj, np.arange(n)]))


class QR(_SparseSolver):
    """SuiteSparseQR's sparse QR for any operator, square or m x n:
    ``lx.linear_solve`` gives the least-squares solution (m >= n) or the
    minimum-norm one (m < n), as korvane.qr_solve (lineax's pseudo-inverse
    solution at full rank), so optimistix's GaussNewton and
    LevenbergMarquardt run on sparse Jacobians with it as linear_solver.
    tol: the rank tolerance of qr_solve (static; None: SuiteSparseQR's
    default). Like lineax's QR it assumes full rank for derivatives; at a
    rank-deficient operator the solution is SuiteSparseQR's basic one.
    Transposed solves reuse the factor ((A^+)^H from the same R and Q).
    pattern=(Ai, Aj) as for Cholesky (a Jacobian read at its sparsity
    pattern by one product per colour of its columns). An operator taller
    than the pattern's rows by its column count n is read as the pattern
    stacked over a diagonal n x n block: LevenbergMarquardt's damped
    operator [J; sqrt(lambda) I], so one pattern (J's) serves both
    optimistix solvers."""

    tol: object = eqx.field(static=True, default=None)
    _rectangular = True

    def _sparse(self, operator, fn):
        if self.pattern is not None and not isinstance(operator, (SparseOperator, lx.TaggedLinearOperator)):
            m, n = operator.out_size(), operator.in_size()
            top = int(self.pattern.Ai.max()) + 1 if self.pattern.Ai.size else 0
            if n and m - n >= top:
                operator = _from_operator(operator, _damped_pattern(self.pattern, m - n, n), None)
        return super()._sparse(operator, fn)

    def __init__(self, *, tol=None, pattern=None):
        from korvane.qr import _tol
        _tol(tol, "lineax.QR")
        self.tol = tol
        self.pattern = _pattern(pattern)

    def _factor(self, operator, fn):
        Ai, Aj, Ax = _whole(operator)
        return qr_factor(Ai, Aj, Ax, shape=operator.shape, tol=self.tol, throw=False)

    def _solve(self, factor, b, transposed):
        # (A^T)^+ b = conj((A^+)^H conj(b)).
        if transposed:
            return factor.solve_adjoint(b.conj(), throw=False).conj()
        return factor.solve(b, throw=False)


for _solver in (Cholesky, LU, LDL, QR):
    _solver.__init__.__doc__ = _solver.__doc__
del _solver, _predicate
