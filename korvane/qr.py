"""Sparse QR (SuiteSparseQR) for rectangular matrices: least squares,
minimum-norm solutions and rank, differentiable, under jit and vmap.

A is m x n. For m >= n SuiteSparseQR factors A E = Q R (E its column
ordering, Q kept as Householder vectors); for m < n it factors A^H, as its
min2norm does. Three products of those factors serve every call (the
engine's ops): x = A^+ b, (A^+)^H v, and the inverse of the Gram matrix of
the short side, A^H A or A A^H, through R alone (never formed). At a rank r
below min(m, n) (columns whose norm falls under the tolerance at the
factorization) A^+ is SuiteSparseQR's basic solution at rank r: R's leading
r rows, the other unknowns of the ordering 0 (for m < n: the min2norm
formula Q R^-H E^T b at rank r).
"""
import functools

import jax
import jax.numpy as jnp
import numpy as np
from jax.custom_batching import custom_vmap

from korvane import _checks, _core, _engines, _ffi
from korvane._batching import cached, flatten_batch, sequential

__all__ = ["qr_solve", "lstsq", "qr_factor", "qr_rank", "QRFactor"]

_ENGINE = _engines.family_engine("qr").name
_TOKEN = (2,)


# ---------------------------------------------------------------------------
# Input checks
# ---------------------------------------------------------------------------

def _shape(shape, fn):
    try:
        ok = len(shape) == 2 and all(not isinstance(s, bool) and isinstance(s, (int, np.integer)) and s >= 0
                                     for s in shape)
    except TypeError:
        ok = False
    if not ok:
        raise ValueError(f"korvane.{fn}: shape must be (m, n), two non-negative Python ints (static), got {shape!r}")
    return int(shape[0]), int(shape[1])


def _tol(tol, fn):
    if tol is None:
        return -1.0
    if isinstance(tol, bool) or not isinstance(tol, (int, float, np.integer, np.floating)) or not np.isfinite(tol):
        raise ValueError(f"korvane.{fn}: tol must be None or a finite Python float (static), got {tol!r}")
    return float(tol) if tol >= 0 else -1.0


def _coo(Ai, Aj, Ax, shape, fn):
    """COO arrays checked against the shape (concrete indices: at trace time)."""
    Ai, Aj, Ax = _checks.coo(Ai, Aj, Ax, fn)
    m, n = shape
    i, j = _checks.concrete(Ai), _checks.concrete(Aj)
    if np.size(Ai) and (m == 0 or n == 0):
        raise ValueError(f"korvane.{fn}: shape is {shape} but Ai, Aj hold {np.size(Ai)} entries: every index is "
                         "out of range")
    if i is not None and j is not None and i.size:
        low = int(min(i.min(), j.min()))
        if low < 0:
            raise ValueError(f"korvane.{fn}: Ai, Aj hold a negative index ({low})")
        if int(i.max()) >= m:
            raise ValueError(f"korvane.{fn}: shape is {shape} but Ai holds row index {int(i.max())}")
        if int(j.max()) >= n:
            raise ValueError(f"korvane.{fn}: shape is {shape} but Aj holds column index {int(j.max())}")
    return Ai, Aj, Ax


def _rhs(b, rows, fn, name="b", side="rows"):
    b = _checks.values(b, name, fn)
    if np.ndim(b) not in (1, 2):
        raise ValueError(f"korvane.{fn}: {name} must be one- or two-dimensional, got shape {np.shape(b)}")
    if np.shape(b)[0] != rows:
        raise ValueError(f"korvane.{fn}: {name} has {np.shape(b)[0]} rows but A has {rows} {side}")
    return b


def _values_finite(Ax, fn):
    """Concrete values with NaN or Inf are refused at trace time (under jit
    the engine says so at run time)."""
    v = _checks.concrete(Ax)
    if v is not None and v.size and not np.all(np.isfinite(v)):
        raise ValueError(f"korvane.{fn}: matrix values contain NaN or Inf")


def _takes_matrix(fn):
    """f(Ai, Aj, Ax, ...) also callable as f(A, ...) with a BCOO or
    scipy.sparse matrix A, whose shape fills shape=."""
    def wrap(f):
        @functools.wraps(f)
        def call(*args, **kwargs):
            if not args or not _checks.is_matrix(args[0]):
                return f(*args, **kwargs)
            Ai, Aj, Ax, shape = _checks.matrix_coo(args[0], fn)
            if "shape" in kwargs and tuple(kwargs["shape"]) != tuple(shape):
                raise ValueError(f"korvane.{fn}: shape is {kwargs['shape']} but A has shape {tuple(shape)}")
            kwargs["shape"] = tuple(int(s) for s in shape)
            return f(Ai, Aj, Ax, *args[1:], **kwargs)
        return call
    return wrap


# ---------------------------------------------------------------------------
# The custom calls
# ---------------------------------------------------------------------------

def _in_rows(op, m, n):
    return m if op == 0 else n if op == 1 else min(m, n)


def _out_rows(op, m, n):
    return n if op == 0 else m if op == 1 else min(m, n)


def _call(kind, like, results, *operands, m, n, tol, layout, source, throw, **extra):
    """The engine's target of this kind: results end with the status."""
    *results, status = results
    return _ffi.layout_call(_ENGINE, kind, like, source, layout, throw, operands, results, status.shape, m=int(m),
                            n=int(n), tol=float(tol), **{k: int(v) for k, v in extra.items()})


def _status(lead):
    return jax.ShapeDtypeStruct(lead, np.int32)


def _solve_call(matrix, b, *, op, shape, tol, throw, layout, source):
    """x (and status) of op for b laid out as `layout` says; matrix is (Ai,
    Aj, Ax) or (token,)."""
    m, n = shape
    lead = 0 if layout == 0 else 1
    xshape = b.shape[:lead] + (_out_rows(op, m, n),) + b.shape[lead + 1:]
    results = (jax.ShapeDtypeStruct(xshape, b.dtype), _status(b.shape[:1] if layout == 1 else ()))
    return _call("solve", b, results, *matrix, b, m=m, n=n, tol=tol, layout=layout, source=source, throw=throw,
                 op=op)


def _fold(b, core, call, rows_out):
    """vmap's batch of right-hand sides b (axis 0, before any batch axes of
    the matrix) as extra columns of one solve whose x has rows_out rows;
    core is 1 for vectors, 2 for (rows, k) blocks."""
    if core == 1:
        return jnp.moveaxis(call(jnp.moveaxis(b, 0, -1)), -1, 0)
    s, k = b.shape[0], b.shape[-1]
    moved = jnp.moveaxis(b, 0, -2)  # (..., rows, s, k)
    x = call(moved.reshape(moved.shape[:-2] + (s * k,)))
    return jnp.moveaxis(x.reshape(x.shape[:-1] + (s, k)), -2, 0)


@cached
def _stacked_op(op, shape, tol, throw, source):
    """x[s] = op b[s] for right-hand sides stacked on the leading axis, one
    matrix: one call of every column where it lies (layout 2)."""
    rows_out = _out_rows(op, *shape)
    plain = _solve_op(op, shape, tol, throw, source)

    @custom_vmap
    def f(*args):
        *matrix, b = args
        return _solve_call(matrix, b, op=op, shape=shape, tol=tol, throw=throw, layout=2, source=source)[0]

    @f.def_vmap
    def rule(axis_size, in_batched, *args):
        *matrix, b = args
        if not any(in_batched[:-1]):  # one more stacking axis, merged with the next
            x = f(*matrix, b.reshape((-1,) + b.shape[2:]))
            return x.reshape(b.shape[:2] + x.shape[1:]), True
        unstacked = lambda *a: _fold(a[-1], a[-1].ndim - 1, lambda bb: plain(*a[:-1], bb), rows_out)  # noqa: E731
        return jax.vmap(unstacked, in_axes=tuple(0 if t else None for t in in_batched))(*args), True

    return f


@cached
def _solve_op(op, shape, tol, throw, source):
    """x = op b with the matrix from COO (source 0: Ai, Aj, Ax (*B, nnz)) or
    a token (source 1: (*B, 2)); b (*B, rows) or (*B, rows, k)."""
    rows_out = _out_rows(op, *shape)
    nmat = 3 if source == 0 else 1

    @custom_vmap
    def f(*args):
        *matrix, b = args
        lead = matrix[-1].ndim - 1
        if lead == 0:
            return _solve_call(matrix, b, op=op, shape=shape, tol=tol, throw=throw, layout=0, source=source)[0]
        flat = [*matrix[:-1], flatten_batch(matrix[-1], lead)]
        x = _solve_call(flat, flatten_batch(b, lead), op=op, shape=shape, tol=tol, throw=throw, layout=1,
                        source=source)[0]
        return x.reshape(b.shape[:lead] + x.shape[1:])

    @f.def_vmap
    def rule(axis_size, in_batched, *args):
        *matrix, b = args
        values_batched, b_batched = in_batched[nmat - 1], in_batched[-1]
        if any(in_batched[:nmat - 1]):  # batched indices: a loop
            return sequential(f, axis_size, in_batched, args), True
        if values_batched:
            if not b_batched:
                b = jnp.broadcast_to(b, (axis_size,) + b.shape)
            return f(*matrix, b), True
        if matrix[-1].ndim == 1:  # one matrix: the batch is solved where it lies
            return _stacked_op(op, shape, tol, throw, source)(*matrix, b), True
        core = b.ndim - 1 - (matrix[-1].ndim - 1)
        return _fold(b, core, lambda bb: f(*matrix, bb), rows_out), True

    return _core._typed(f)


# ---------------------------------------------------------------------------
# Derivatives
# ---------------------------------------------------------------------------

def _linear(frozen, v, forward, transpose, rows_in, rows_out):
    """forward(v) (rows_in -> rows_out rows), declared linear in v with the
    transpose transpose(w), through _core.linear_map, which needs a map of
    one space onto itself: both sides are padded to the longer."""
    size = max(rows_in, rows_out)

    def pad(u):
        return jnp.pad(u, [(0, size - u.shape[0])] + [(0, 0)] * (u.ndim - 1))

    y = _core.linear_map(frozen, pad(v), lambda p: pad(forward(p[:rows_in])),
                         lambda w: pad(transpose(w[:rows_out])))
    return y[:rows_out]


class _Ops:
    """The engine's three products for one matrix (COO or a held factor),
    each a linear map JAX can transpose (a real transpose: conj . op^H .
    conj), the values they depend on frozen against a second derivative."""

    def __init__(self, matrix, Ax, shape, tol, throw, source, fn, why="its second derivative is not implemented"):
        self.shape = shape
        self.frozen = _core.refuse_derivatives(Ax, fn, why)
        if source == 0:
            Ai, Aj, _ = matrix
            matrix = (Ai, Aj, jax.lax.stop_gradient(self.frozen))
        self.matrix, self.tol, self.throw, self.source = matrix, tol, throw, source

    def _raw(self, op, v):
        return _solve_op(op, self.shape, self.tol, self.throw, self.source)(*self.matrix, v)

    def _map(self, op, adjoint, v):
        m, n = self.shape
        return _linear(self.frozen, v, lambda u: self._raw(op, u), lambda w: self._raw(adjoint, w.conj()).conj(),
                       _in_rows(op, m, n), _out_rows(op, m, n))

    def pinv(self, v):
        return self._map(0, 1, v)

    def pinv_adjoint(self, v):
        return self._map(1, 0, v)

    def gram_inverse(self, v):  # Hermitian: its own adjoint
        return self._map(2, 2, v)


def _matvec(Ai, Aj, Ax, v, shape, adjoint=False):
    """A v (m rows) or A^H v (n rows) of the m x n matrix (Ai, Aj, Ax)
    (_core.matvec shapes its result like v: square matrices)."""
    rows, cols, out = (Aj, Ai, shape[1]) if adjoint else (Ai, Aj, shape[0])
    if adjoint:
        Ax = Ax.conj()
    expand = (slice(None),) + (None,) * (v.ndim - 1)
    zeros = jnp.zeros((out,) + v.shape[1:], jnp.result_type(Ax, v))
    return zeros.at[rows].add(Ax[expand] * v[cols])


def _tangent(Ai, Aj, Ax, b, x, dAx, db, ops):
    """dx of x = A^+ b, linear in (dAx, db), either None when it is zero. In
    b alone A^+ is a fixed linear map (SuiteSparseQR's basic solution at a
    rank-deficient A too): dx = A^+ db. In the values, at full rank: m >= n:
    dx = A^+ (db - dA x) + (A^H A)^-1 dA^H r, r = b - A x; m < n (the
    minimum-norm solution x = A^H y, y = (A A^H)^-1 b):
    dx = A^+ (db - dA x) + (I - A^+ A) dA^H y. The Gram inverses come from R
    alone and refuse a rank-deficient A (the derivative's name in the
    engine's message)."""
    m, n = ops.shape
    frozen = ops.frozen
    if dAx is None:
        return jnp.zeros_like(x) if db is None else ops.pinv(db)
    w = -_matvec(Ai, Aj, dAx, x, ops.shape)
    dx = ops.pinv(w if db is None else db + w)
    if m >= n:
        r = b - _matvec(Ai, Aj, frozen, x, ops.shape)
        return dx + ops.gram_inverse(_matvec(Ai, Aj, dAx, r, ops.shape, adjoint=True))
    y = ops.gram_inverse(jax.lax.stop_gradient(b))
    u = _matvec(Ai, Aj, dAx, y, ops.shape, adjoint=True)
    return dx + u - ops.pinv(_matvec(Ai, Aj, frozen, u, ops.shape))


def _nonzero(t):
    """A tangent, or None for a symbolic zero (custom_jvp's symbolic_zeros)."""
    return None if t is None or type(t) is jax.custom_derivatives.SymbolicZero else t


@cached
def _coo_solve(shape, tol, throw, fn):
    pinv = _solve_op(0, shape, tol, throw, 0)

    @jax.custom_jvp
    def f(Ai, Aj, Ax, b):
        return pinv(Ai, Aj, Ax, b)

    def jvp(primals, tangents):
        Ai, Aj, Ax, b = primals
        _, _, dAx, db = tangents
        x = f(Ai, Aj, Ax, b)
        ops = _Ops((Ai, Aj, Ax), Ax, shape, tol, throw, 0, fn)
        return x, _tangent(Ai, Aj, Ax, b, x, _nonzero(dAx), _nonzero(db), ops)

    f.defjvp(jvp, symbolic_zeros=True)

    return f


@cached
def _token_solve(shape, tol, throw, fn):
    pinv = _solve_op(0, shape, tol, throw, 1)

    @jax.custom_jvp
    def f(token, Ai, Aj, Ax, b):
        return pinv(token, b)

    def jvp(primals, tangents):
        token, Ai, Aj, Ax, b = primals
        _, _, _, dAx, db = tangents
        x = f(token, Ai, Aj, Ax, b)
        ops = _Ops((token,), Ax, shape, tol, throw, 1, fn)
        return x, _tangent(Ai, Aj, Ax, b, x, _nonzero(dAx), _nonzero(db), ops)

    f.defjvp(jvp, symbolic_zeros=True)

    return f


# ---------------------------------------------------------------------------
# Public functions
# ---------------------------------------------------------------------------

def _prepare(Ai, Aj, Ax, b, shape, tol, fn, throw=True):
    shape = _shape(shape, fn)
    tol = _tol(tol, fn)
    Ai, Aj, Ax = _coo(Ai, Aj, Ax, shape, fn)
    b = _rhs(b, shape[0], fn)
    Ax, b = _checks.common(fn, Ax, b)
    if throw:  # else the engine's status says so, as data
        _values_finite(Ax, fn)
    return Ai, Aj, Ax, b, shape, tol


@_takes_matrix("qr_solve")
def qr_solve(Ai, Aj, Ax, b, *, shape, tol=None, throw=True):
    """The least-squares (m >= n) or minimum-norm (m < n) solution of A x = b
    by sparse QR (SuiteSparseQR).

    Args:
        Ai, Aj: (nnz,) row and column indices, int32 (int64 is converted when
            it fits), in [0, m) and [0, n). Or pass a BCOO or scipy.sparse
            matrix A in their place (with Ax omitted: qr_solve(A, b)).
        Ax: (nnz,) values: float32, float64, complex64 or complex128;
            repeated entries add.
        b: (m,) or (m, k); b and Ax are promoted to one type.
        shape: (m, n), static.
        tol: the rank tolerance, static: columns whose norm falls to tol or
            below during the factorization count as dependent. None (or
            negative): SuiteSparseQR's default, 20 (m + n) eps max_j ||A(:, j)||.
        throw: False turns a numerical failure (NaN or Inf in Ax; a rank-
            deficient A under a derivative) into NaN results instead of an error.

    Returns:
        x, (n,) or (n, k): for m >= n of full column rank the minimiser of
        ||A x - b||_2; for m < n of full row rank the solution of least norm;
        for a rank-deficient A (rank r < min(m, n) at tol) SuiteSparseQR's
        basic solution at rank r (r of the unknowns, chosen by its column
        ordering, the others 0): a least-squares solution, not the one of
        least norm.

    Transformations:
        jit; vmap over b (one factorization, the batch as columns) and over
        Ax (one batched call on the worker threads); grad, jvp and vjp in Ax
        and b at full rank, through the cached R (A^H A is never formed); in
        b alone at any rank (x is linear in b). At a rank-deficient A the
        derivative in Ax raises "korvane(spqr): matrix is rank-deficient
        (rank r < min(m, n) = k): its least-squares solution has no
        derivative there"; second derivatives are refused by name.

    Raises:
        TypeError: indices that are not integers, values that are not
            float32, float64, complex64 or complex128.
        ValueError: shapes that disagree, concrete indices out of range,
            concrete NaN or Inf values, a bad static argument.
        jax.errors.JaxRuntimeError: at run time: NaN or Inf values
            ("korvane(spqr): matrix values contain NaN or Inf"), an index out
            of range under jit, out of memory.
    """
    fn = "qr_solve"
    throw = _checks.throw(throw, fn)
    Ai, Aj, Ax, b, shape, tol = _prepare(Ai, Aj, Ax, b, shape, tol, fn, throw)
    return _qr_solve(Ai, Aj, Ax, b, shape=shape, tol=tol, throw=throw)


@functools.partial(jax.jit, static_argnames=("shape", "tol", "throw"))
def _qr_solve(Ai, Aj, Ax, b, shape, tol, throw):
    Ai, Aj, Ax, b = _core.same_vma(Ai, Aj, Ax, b)
    return _coo_solve(shape, tol, throw, "qr_solve")(Ai, Aj, Ax, b)


def lstsq(A, b, *, tol=None, throw=True):
    """Least squares by sparse QR, in jnp.linalg.lstsq's spirit.

    Args:
        A: a BCOO or scipy.sparse matrix, m x n (any shape).
        b: (m,) or (m, k).
        tol: the rank tolerance, as in qr_solve (static).
        throw: as in qr_solve (static): with False, NaN or Inf values give
            NaN for x and the residuals and -1 for the rank instead of raising.

    Returns:
        (x, residuals, rank): x as qr_solve gives it; residuals the squared
        2-norm of b - A x per column, shape (k,) ((1,) for a vector b, as
        jnp.linalg.lstsq has it), computed for every shape and rank;
        rank SuiteSparseQR's estimate at tol (an int64 scalar).

    Differs from jnp.linalg.lstsq, which returns (x, residuals, rank, s):
    there are no singular values (a sparse QR computes none; qr_factor's
    r_diagonal gives abs(R(k, k)) for conditioning checks instead); the rank is
    the QR's at a column-norm tolerance, not a count of singular values above
    rcond * s_max; and a rank-deficient A gives the basic solution, not the
    minimum-norm one the SVD gives.

    Transformations: those of qr_solve; residuals and rank are not
    differentiated through rank (rank is an integer).
    """
    fn = "lstsq"
    if not _checks.is_matrix(A):
        raise TypeError(f"korvane.{fn}: A must be a jax.experimental.sparse.BCOO or a scipy.sparse matrix, "
                        f"got {type(A).__name__}")
    throw = _checks.throw(throw, fn)
    Ai, Aj, Ax, shape = _checks.matrix_coo(A, fn)
    Ai, Aj, Ax, b, shape, tol = _prepare(Ai, Aj, Ax, b, tuple(int(s) for s in shape), tol, fn, throw)
    return _lstsq(Ai, Aj, Ax, b, shape=shape, tol=tol, throw=throw)


@functools.partial(jax.jit, static_argnames=("shape", "tol", "throw"))
def _lstsq(Ai, Aj, Ax, b, shape, tol, throw):
    Ai, Aj, Ax, b = _core.same_vma(Ai, Aj, Ax, b)
    x = _coo_solve(shape, tol, throw, "lstsq")(Ai, Aj, Ax, b)
    r = b - _matvec(Ai, Aj, Ax, x, shape)
    r2 = r if r.ndim == 2 else r[:, None]
    residuals = jnp.sum(jnp.abs(r2) ** 2, axis=0)
    rank, _, _, status = _rank_fn(shape, tol, throw, 0, Ax.dtype)(Ai, Aj, jax.lax.stop_gradient(Ax))
    if not throw:
        rank = jnp.where(status == 0, rank, -1)
    return x, residuals, rank


@cached
def _rank_fn(shape, tol, throw, source, dtype):
    """(rank, abs(diag R), tolerance used, status) of the matrix (COO, source 0, or a
    token, source 1) for values of dtype; vmap loops (one matrix each)."""
    m, n = shape
    like = np.zeros((), dtype)

    @custom_vmap
    def f(*matrix):
        results = (jax.ShapeDtypeStruct((), np.int64), jax.ShapeDtypeStruct((min(m, n),), _ffi.real_dtype(dtype)),
                   jax.ShapeDtypeStruct((), _ffi.real_dtype(dtype)), _status(()))
        return _call("rank", like, results, *matrix, m=m, n=n, tol=tol, layout=0, source=source, throw=throw)

    @f.def_vmap
    def rule(axis_size, in_batched, *matrix):
        out = sequential(f, axis_size, in_batched, matrix)
        return out, jax.tree_util.tree_map(lambda _: True, out)

    return _core.not_differentiable("qr_rank", "it counts R's live columns")(f)


@_takes_matrix("qr_rank")
def qr_rank(Ai, Aj, Ax, *, shape, tol=None):
    """SuiteSparseQR's rank estimate of A (m x n): the count of R's live
    columns, those whose norm stays above the tolerance during the
    factorization.

    Args:
        Ai, Aj, Ax: the COO arrays, as in qr_solve (or a BCOO or
            scipy.sparse matrix in their place).
        shape: (m, n), static.
        tol: the rank tolerance, as in qr_solve (static; None: SuiteSparseQR's
            default).

    Returns:
        An int64 scalar. jit and vmap (over Ax: a loop); not differentiable
        (refused by name). A heuristic (Heath's): for matrices whose
        dependent columns are hidden by rounding it may count more than the
        SVD's rank; qr_factor's r_diagonal shows how close it was.
    """
    fn = "qr_rank"
    shape = _shape(shape, fn)
    tol = _tol(tol, fn)
    Ai, Aj, Ax = _coo(Ai, Aj, Ax, shape, fn)
    _values_finite(Ax, fn)
    return _qr_rank(Ai, Aj, Ax, shape=shape, tol=tol)


@functools.partial(jax.jit, static_argnames=("shape", "tol"))
def _qr_rank(Ai, Aj, Ax, shape, tol):
    return _rank_fn(shape, tol, True, 0, Ax.dtype)(Ai, Aj, Ax)[0]


# ---------------------------------------------------------------------------
# Factor objects
# ---------------------------------------------------------------------------

@cached
def _factor_fn(shape, tol, throw, dtype):
    m, n = shape

    @custom_vmap
    def f(Ai, Aj, Ax):
        lead = Ax.ndim - 1
        rows = flatten_batch(Ax, lead) if lead else Ax
        tokens = jax.ShapeDtypeStruct(rows.shape[:-1] + _TOKEN, np.int64)
        token, status = _call("factor", Ax, (tokens, _status(rows.shape[:-1])), Ai, Aj, rows, m=m, n=n, tol=tol,
                              layout=1 if lead else 0, source=0, throw=throw)
        return token.reshape(Ax.shape[:-1] + _TOKEN), status.reshape(Ax.shape[:-1])

    @f.def_vmap
    def rule(axis_size, in_batched, Ai, Aj, Ax):
        if in_batched[0] or in_batched[1]:
            out = sequential(f, axis_size, in_batched, (Ai, Aj, Ax))
        else:
            out = f(Ai, Aj, Ax if in_batched[2] else jnp.broadcast_to(Ax, (axis_size,) + Ax.shape))
        return out, (True, True)

    return f


@functools.partial(jax.jit, static_argnames=("shape", "tol", "throw"))
def _factor(Ai, Aj, Ax, shape, tol, throw):
    Ai, Aj, Ax = _core.same_vma(Ai, Aj, Ax)
    return _factor_fn(shape, tol, throw, Ax.dtype)(Ai, Aj, jax.lax.stop_gradient(Ax))


@jax.tree_util.register_pytree_node_class
class QRFactor:
    """A held SuiteSparseQR factorization of an m x n matrix, made by
    qr_factor (not by its constructor). A pytree: its leaves are the token
    (int64 pair), the matrix's Ai, Aj, Ax and the factorization's status
    (0 ok, 2 NaN or Inf values under throw=False); shape (m, n) and tol are
    static. It passes through jit and vmap; .solve differentiates in b and in the
    values it was made from like qr_solve. The token is valid in this process
    until set_token_cache_size() newer factors or clear_cache; factors refuse
    pickling."""

    def __init__(self, token, Ai, Aj, Ax, status, shape, tol):
        self.token, self.Ai, self.Aj, self.Ax, self.status = token, Ai, Aj, Ax, status
        self.shape, self.tol = shape, tol

    def tree_flatten(self):
        return (self.token, self.Ai, self.Aj, self.Ax, self.status), (self.shape, self.tol)

    @classmethod
    def tree_unflatten(cls, aux, children):
        return cls(*children, *aux)

    def __repr__(self):
        return f"QRFactor(shape={self.shape}, tol={self.tol})"

    def __reduce__(self):
        raise TypeError("korvane: QRFactor holds its factorization in this process's cache, addressed by a token "
                        "that means nothing in another process; it cannot be pickled. Pickle the matrix (Ai, Aj, "
                        "Ax and shape) instead and factorize again where it is needed")

    @property
    def ok(self):
        """Whether the factor holds a factorization (False where throw=False
        met NaN or Inf values); an array under vmap."""
        return self.status == 0

    def solve(self, b, *, throw=True):
        """x = A^+ b as qr_solve gives it, with the held factorization. b:
        (m,) or (m, k). Works under jit and vmap; differentiable in b and in
        the values like qr_solve."""
        fn = "QRFactor.solve"
        throw = _checks.throw(throw, fn)
        b = _rhs(b, self.shape[0], fn)
        if jnp.iscomplexobj(b) and not jnp.iscomplexobj(self.Ax):
            # A real factor solves the real and imaginary parts apart.
            return (self.solve(b.real, throw=throw) + 1j * self.solve(b.imag, throw=throw)).astype(b.dtype)
        b = b.astype(self.Ax.dtype)  # the factor's value type
        return _factor_solve(self.token, self.Ai, self.Aj, self.Ax, b, shape=self.shape, tol=self.tol,
                             throw=bool(throw))

    def solve_adjoint(self, v, *, throw=True):
        """(A^+)^H v with the held factorization, the adjoint of solve: v (n,)
        or (n, k), the result (m,) or (m, k) (lineax's transposed solves).
        Linear in v (differentiable there); refuses derivatives in the values."""
        fn = "QRFactor.solve_adjoint"
        throw = _checks.throw(throw, fn)
        v = _rhs(v, self.shape[1], fn, "v", "columns")
        if jnp.iscomplexobj(v) and not jnp.iscomplexobj(self.Ax):
            return (self.solve_adjoint(v.real, throw=throw) + 1j * self.solve_adjoint(v.imag, throw=throw)).astype(
                v.dtype)
        return _factor_solve_adjoint(self.token, self.Ax, v.astype(self.Ax.dtype), shape=self.shape, tol=self.tol,
                                     throw=bool(throw))

    def _info(self):
        return _factor_info(self.token, self.Ax, shape=self.shape, tol=self.tol)

    @property
    def rank(self):
        """SuiteSparseQR's rank estimate (int64)."""
        return self._info()[0]

    @property
    def r_diagonal(self):
        """abs(R(k, k)) for k < min(m, n), of the values' real type: R's diagonal
        in its row order (the pivots' order of the column ordering), at its
        rank, 0 beyond it. Their ratio bounds the condition number from below."""
        return self._info()[1]

    @property
    def tol_used(self):
        """The tolerance the factorization used (SuiteSparseQR's default resolved)."""
        return self._info()[2]


@functools.partial(jax.jit, static_argnames=("shape", "tol", "throw"))
def _factor_solve(token, Ai, Aj, Ax, b, shape, tol, throw):
    token, Ai, Aj, Ax, b = _core.same_vma(token, Ai, Aj, Ax, b)
    return _token_solve(shape, tol, throw, "QRFactor.solve")(token, Ai, Aj, Ax, b)


@functools.partial(jax.jit, static_argnames=("shape", "tol", "throw"))
def _factor_solve_adjoint(token, Ax, v, shape, tol, throw):
    token, Ax, v = _core.same_vma(token, Ax, v)
    ops = _Ops((token,), Ax, shape, tol, throw, 1, "QRFactor.solve_adjoint",
               "its derivative in the values is not implemented")
    return ops.pinv_adjoint(v)


@functools.partial(jax.jit, static_argnames=("shape", "tol"))
def _factor_info(token, Ax, shape, tol):
    out = _rank_fn(shape, tol, False, 1, Ax.dtype)(token)
    return out[:3]


@_takes_matrix("qr_factor")
def qr_factor(Ai, Aj, Ax, *, shape, tol=None, throw=True):
    """Factorize A (m x n) once by sparse QR.

    Args:
        Ai, Aj, Ax: the COO arrays, as in qr_solve (or a BCOO or
            scipy.sparse matrix in their place).
        shape: (m, n), static.
        tol: the rank tolerance, as in qr_solve (static).
        throw: False: NaN or Inf values give a factor whose .ok is False and
            whose solves are NaN, instead of an error.

    Returns:
        A QRFactor: .solve(b) (qr_solve's x with the held factorization),
        .rank, .r_diagonal (abs(R(k, k))), .tol_used, .ok. jit and vmap (over
        Ax: one batched call, a token per row).
    """
    fn = "qr_factor"
    throw = _checks.throw(throw, fn)
    shape = _shape(shape, fn)
    tol = _tol(tol, fn)
    Ai, Aj, Ax = _coo(Ai, Aj, Ax, shape, fn)
    if throw:
        _values_finite(Ax, fn)
    token, status = _factor(Ai, Aj, Ax, shape=shape, tol=tol, throw=throw)
    return QRFactor(token, Ai, Aj, Ax, status, shape, tol)
