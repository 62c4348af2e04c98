"""Trace-time input checks with clear messages."""
import functools
import zlib

import jax
import jax.numpy as jnp
import numpy as np

from korvane import _engines

_INT32 = np.iinfo(np.int32)
_CHECKED_TRIANGLES = {}


def indices(a, name, fn):
    """Index array as int32; int64 is converted when its values fit."""
    dtype = getattr(a, "dtype", None)
    if dtype is None:
        a = np.asarray(a)
        dtype = a.dtype
    if not jnp.issubdtype(dtype, jnp.integer):
        raise TypeError(f"korvane.{fn}: {name} must hold integers, got dtype {dtype}")
    if dtype == np.int32:
        return a
    if isinstance(a, (np.ndarray, list, tuple)) or (hasattr(a, "shape") and not isinstance(a, jax.core.Tracer)):
        host = np.asarray(a)
        if host.size and (host.min() < _INT32.min or host.max() > _INT32.max):
            raise ValueError(f"korvane.{fn}: {name} has entries that do not fit in int32")
        return host.astype(np.int32)
    # Traced: an index beyond int32 becomes -1, which every target rejects as
    # out of range, instead of wrapping around to some other valid index.
    wide = jnp.asarray(a)
    fits = (wide >= _INT32.min) & (wide <= _INT32.max)
    return jnp.where(fits, wide, -1).astype(jnp.int32)


def concrete(a):
    """a as a NumPy array when its values are known now (not traced), else None."""
    if isinstance(a, jax.core.Tracer):
        return None
    try:
        return np.asarray(a)
    except Exception:  # an abstract value that is not a Tracer
        return None


def triangle(Ai, Aj, lower, fn):
    """Refuses entries on the ignored side of the diagonal that have no mirror
    on the read side: such a matrix would be read as something else."""
    i, j = concrete(Ai), concrete(Aj)
    if i is None or j is None or i.size == 0:
        return
    read, ignored = (i >= j, i < j) if lower else (i <= j, i > j)
    if not ignored.any():
        return
    # The mirror check sorts all entries (a fraction of a second for a
    # million); patterns are reused, so one that passed is remembered by a
    # checksum of its index arrays.
    key = (i.size, zlib.crc32(np.ascontiguousarray(i)), zlib.crc32(np.ascontiguousarray(j)), bool(lower))
    if key in _CHECKED_TRIANGLES:
        return
    span = np.int64(max(int(i.max()), int(j.max())) + 1)
    read_keys = np.sort(i[read].astype(np.int64) * span + j[read])
    mirrors = j[ignored].astype(np.int64) * span + i[ignored]
    at = np.minimum(np.searchsorted(read_keys, mirrors), max(read_keys.size - 1, 0))
    missing = read_keys[at] != mirrors if read_keys.size else np.ones(mirrors.shape, bool)
    if missing.any():
        k = int(np.flatnonzero(ignored)[np.argmax(missing)])
        side, other, keyword = (("above", "lower", "lower=False") if lower else ("below", "upper", "lower=True"))
        raise ValueError(
            f"korvane.{fn}: entry ({int(i[k])}, {int(j[k])}) lies {side} the diagonal and its mirror is missing; "
            f"only the {other} triangle is read (lower={lower}), so the matrix would be read without it. "
            f"Give the {other} triangle or the whole symmetric matrix, or pass {keyword}")
    _CHECKED_TRIANGLES[key] = True
    if len(_CHECKED_TRIANGLES) > 64:
        _CHECKED_TRIANGLES.pop(next(iter(_CHECKED_TRIANGLES)))


def is_matrix(A):
    """A jax.experimental.sparse.BCOO or a scipy.sparse matrix (not an index array)."""
    from jax.experimental import sparse as jsparse
    return isinstance(A, jsparse.BCOO) or (hasattr(A, "tocoo") and hasattr(A, "nnz"))


def matrix_coo(A, fn):
    """(Ai, Aj, Ax, shape) of a BCOO or scipy.sparse matrix."""
    from jax.experimental import sparse as jsparse
    if isinstance(A, jsparse.BCOO):
        if A.n_batch or A.n_dense or A.ndim != 2:
            raise ValueError(f"korvane.{fn}: BCOO matrices must be 2-D with unbatched indices and no dense dims")
        return A.indices[:, 0], A.indices[:, 1], A.data, A.shape
    if is_matrix(A):
        coo = A.tocoo()
        data = np.asarray(coo.data)
        if data.dtype.kind not in "fc":  # integer or boolean matrices solve in floating point
            data = data.astype(np.float64)
        return np.asarray(coo.row), np.asarray(coo.col), data, coo.shape
    raise TypeError(f"korvane.{fn}: A must be a jax.experimental.sparse.BCOO or a scipy.sparse matrix, "
                    f"got {type(A).__name__}")


def takes_matrix(fn, order_keyword):
    """Lets f(Ai, Aj, Ax, ...) be called as f(A, ...) with a BCOO or scipy.sparse
    matrix A; its order fills n= when the function needs it (order_keyword)."""
    def wrap(f):
        @functools.wraps(f)
        def call(*args, **kwargs):
            if not args or not is_matrix(args[0]):
                return f(*args, **kwargs)
            Ai, Aj, Ax, shape = matrix_coo(args[0], fn)
            if shape[0] != shape[1]:
                raise ValueError(f"korvane.{fn}: A must be square, got shape {tuple(shape)}")
            if order_keyword:
                if kwargs.get("n", shape[0]) != shape[0]:
                    raise ValueError(f"korvane.{fn}: n is {kwargs['n']} but A has shape {tuple(shape)}")
                kwargs["n"] = shape[0]
            return f(Ai, Aj, Ax, *args[1:], **kwargs)
        return call
    return wrap


def fits(Ai, Aj, n, fn, what):
    """With concrete indices, every index must lie in [0, n), where n comes
    from `what` ("b has N rows", "n is N"); n = 0 with entries is refused
    from the shapes alone, traced or not."""
    if np.size(Ai) and n == 0:
        raise ValueError(f"korvane.{fn}: {what} but Ai, Aj hold {np.size(Ai)} entries: every index is out of range")
    i, j = concrete(Ai), concrete(Aj)
    if i is None or j is None or i.size == 0:
        return
    low = int(min(i.min(), j.min()))
    if low < 0:
        raise ValueError(f"korvane.{fn}: Ai, Aj hold a negative index ({low})")
    top = int(max(i.max(), j.max()))
    if top >= n:
        raise ValueError(f"korvane.{fn}: {what} but the indices imply an order of at least {top + 1} "
                         f"(largest index {top})")
    if what.startswith("b has") and top + 1 < n:
        # An empty last row and column: b is longer than the matrix (or the
        # matrix is singular); either way a shape mistake is the likely one.
        raise ValueError(f"korvane.{fn}: {what} but the matrix's entries reach only order {top + 1} "
                         f"(largest index {top}): b and the matrix differ in shape, or rows {top + 1} "
                         f"to {n - 1} of the matrix are empty (singular)")


VALUE_DTYPES = ("float32", "float64", "complex64", "complex128")


def values(a, name, fn):
    """Values or right-hand sides: float32, float64, complex64 or complex128
    (as JAX holds them: without 64-bit mode, float64 input becomes float32)."""
    dtype = getattr(a, "dtype", None)
    if dtype is None:
        a = np.asarray(a)
        dtype = a.dtype if a.dtype.kind in "fc" else np.dtype(np.float64)
        a = a.astype(dtype)
    if np.dtype(dtype).name not in VALUE_DTYPES:
        raise TypeError(f"korvane.{fn}: {name} must hold float32, float64, complex64 or complex128 values, "
                        f"got dtype {dtype}")
    canonical = jax.dtypes.canonicalize_dtype(dtype)
    return a if canonical == dtype else a.astype(canonical)


def common(fn, *arrays):
    """The arrays in one value type, promoted as jnp.linalg.solve promotes
    (a real matrix with a complex b becomes complex)."""
    dtype = jax.dtypes.canonicalize_dtype(jnp.result_type(*(a.dtype for a in arrays)))
    return tuple(a if a.dtype == dtype else a.astype(dtype) for a in arrays)


def coo(Ai, Aj, Ax, fn):
    Ai = indices(Ai, "Ai", fn)
    Aj = indices(Aj, "Aj", fn)
    Ax = values(Ax, "Ax", fn)
    if np.ndim(Ai) != 1 or np.ndim(Aj) != 1 or np.ndim(Ax) != 1:
        raise ValueError(f"korvane.{fn}: Ai, Aj and Ax must be one-dimensional, got shapes "
                         f"{np.shape(Ai)}, {np.shape(Aj)}, {np.shape(Ax)}")
    if not (np.shape(Ai) == np.shape(Aj) == np.shape(Ax)):
        raise ValueError(f"korvane.{fn}: Ai, Aj and Ax must have the same length, got "
                         f"{np.shape(Ai)[0]}, {np.shape(Aj)[0]}, {np.shape(Ax)[0]}")
    return Ai, Aj, Ax


def rhs(b, fn, n=None):
    b = values(b, "b", fn)
    if np.ndim(b) not in (1, 2):
        raise ValueError(f"korvane.{fn}: b must have shape (n,) or (n, k), got {np.shape(b)}")
    if n is not None and np.shape(b)[0] != n:
        raise ValueError(f"korvane.{fn}: b has {np.shape(b)[0]} rows but the matrix has order {n}")
    return b


def order(n, fn):
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 0:
        raise ValueError(f"korvane.{fn}: n must be a non-negative Python int (a static argument), got {n!r}")
    return int(n)


def throw(value, fn):
    """throw=: True (a numerical failure raises) or False (it is data: NaN results)."""
    if not isinstance(value, (bool, np.bool_)):
        raise ValueError(f"korvane.{fn}: throw must be True or False (a static argument), got {value!r}")
    return bool(value)


def solve_order(b, n, fn):
    """The order of a solve: b's row count, which an optional n= must match."""
    rows = np.shape(b)[0]
    if n is not None and order(n, fn) != rows:
        raise ValueError(f"korvane.{fn}: b has {rows} rows but n is {n}")
    return rows


# CHOLMOD's systems by solve mode.
CHOLMOD_MODES = {0: "A", 1: "LDLt", 2: "LD", 3: "DLt", 4: "L", 5: "Lt", 6: "D", 7: "P", 8: "Pt"}


def mode(value, fn):
    try:
        ok = not isinstance(value, bool) and int(value) == value and int(value) in CHOLMOD_MODES
    except (TypeError, ValueError):
        ok = False
    if not ok:
        raise ValueError(f"korvane.{fn}: mode must be an int from 0 to 8, got {value!r}")
    return int(value)


_TRANS = {"N": 0, "T": 1, "H": 2}


def trans(value, fn):
    """0 (A), 1 (A^T) or 2 (A^H), also given as False/True or "N"/"T"/"H"."""
    if isinstance(value, str) and value in _TRANS:
        return _TRANS[value]
    if isinstance(value, (bool, int, np.integer)) and int(value) in (0, 1, 2):
        return int(value)
    raise ValueError(f"korvane.{fn}: trans must be 0, 1 or 2 (or False, True, 'N', 'T', 'H'), got {value!r}")


def effective_trans(t, values):
    """A^H is A^T for real values."""
    return 1 if t == 2 and not jnp.iscomplexobj(values) else t


def solver(name, fn, family="lu"):
    """A family's solver=name (family None: any family's), checked: one of
    its engines', and built."""
    allowed = _engines.solvers(family)
    if name not in allowed:
        raise ValueError(f"korvane.{fn}: solver must be one of {', '.join(map(repr, allowed))}, got {name!r}")
    for engine in _engines.ENGINES.values():
        if engine.solver == name and (family is None or engine.family == family):
            require(engine.name, fn)
    return name


def require(engine, fn):
    """Refuses an engine this build of korvane_cpp does not have, saying what to install."""
    e = _engines.ENGINES[engine]
    if not e.built:
        raise RuntimeError(f"korvane.{fn}: this build of korvane has no {e.requires.upper()} engine. "
                           f"{_engines.INSTALL[e.requires]}")


def lu_engine(name, fn):
    """The engine behind an LU function's solver=name: MUMPS's LU is
    "mumps_lu" (its LDL' is the ldl_* functions' "mumps")."""
    return _engines.by_solver("lu", solver(name, fn)).name


# ---- the structure of complex values to the LDL' functions, and whole symmetric matrices ----

def _show(v):
    return repr(complex(v)) if np.iscomplexobj(v) else repr(float(v))


_PATTERNS = {}


def _pattern_positions(i, j):
    """(inverse, rows, cols, mirror, present) of a pattern: each entry's
    distinct position, the positions, and the mirror (c, r) of each (r, c)
    with whether it is given. Patterns are reused, so the sort is remembered
    by a checksum of the index arrays."""
    key = (i.size, zlib.crc32(np.ascontiguousarray(i)), zlib.crc32(np.ascontiguousarray(j)))
    if key not in _PATTERNS:
        span = np.int64(max(int(i.max()), int(j.max())) + 1)
        keys, inverse = np.unique(i.astype(np.int64) * span + j, return_inverse=True)
        rows, cols = keys // span, keys % span
        mirror_keys = cols * span + rows
        at = np.minimum(np.searchsorted(keys, mirror_keys), keys.size - 1)
        _PATTERNS[key] = (inverse.ravel(), rows, cols, at, keys[at] == mirror_keys)
        if len(_PATTERNS) > 8:
            _PATTERNS.pop(next(iter(_PATTERNS)))
    return _PATTERNS[key]


def _positions(i, j, x):
    """Entries summed by position: (rows, cols, values, mirror values, mirror
    present) for every distinct position, the mirror of (r, c) being (c, r)."""
    inverse, rows, cols, at, present = _pattern_positions(i, j)
    sums = np.bincount(inverse, weights=x.real, minlength=rows.size).astype(x.dtype)
    if np.iscomplexobj(x):
        sums += 1j * np.bincount(inverse, weights=x.imag, minlength=rows.size)
    return rows, cols, sums, np.where(present, sums[at], 0), present


def _tolerance(x):
    return 64 * np.finfo(x.dtype).eps


def _disagreement(rows, cols, sums, mirrors, diag, conjugate, tol):
    """The first off-diagonal position whose mirror differs (conjugated for
    a Hermitian reading) beyond rounding, as an index, or None: the scale is
    that of the C++ mirror check (the entries and sqrt(|a_rr a_cc|))."""
    scale = np.maximum(np.maximum(np.abs(sums), np.abs(mirrors)), np.sqrt(diag.magnitude(rows) * diag.magnitude(cols)))
    other = mirrors.conj() if conjugate else mirrors
    bad = (rows != cols) & (np.abs(sums - other) > tol * scale)
    return int(np.argmax(bad)) if bad.any() else None


class _Diagonal:
    def __init__(self, rows, cols, sums, span):
        self.values = np.zeros(span, sums.dtype)
        on = rows == cols
        self.values[rows[on]] = sums[on]

    def magnitude(self, k):
        return np.abs(self.values[k])

    def not_real(self, tol):
        """The first diagonal entry that is not real beyond rounding, or None."""
        bad = np.abs(self.values.imag) > tol * np.abs(self.values.real)
        return int(np.argmax(bad)) if bad.any() else None


def _hermitian_advice(fn):
    return (f"korvane.{fn}: complex values given by one triangle are read either as a Hermitian matrix (the other "
            "triangle the conjugate) or as a complex symmetric one (the other triangle the same), two different "
            "matrices; pass hermitian=True for a Hermitian matrix or hermitian=False for a complex symmetric one")


def ldl_structure(Ai, Aj, Ax, lower, hermitian, fn):
    """Whether the LDL' functions read complex values as Hermitian (True) or
    complex symmetric (False); False for real values. hermitian=None (not
    given) is refused for one triangle of complex values, which fits both
    readings; both triangles say which from their values. A Hermitian
    reading with known values is checked here, so that its errors are in
    the caller's numbering rather than the real form's."""
    if hermitian is not None and not isinstance(hermitian, (bool, np.bool_)):
        raise ValueError(f"korvane.{fn}: hermitian must be True, False or None (not given), got {hermitian!r}")
    if not jnp.iscomplexobj(Ax):
        return False
    i, j, x = concrete(Ai), concrete(Aj), concrete(Ax)
    if hermitian is not None:
        if hermitian and i is not None and j is not None and x is not None and i.size:
            hermitian_values(i, j, x, fn)
        return bool(hermitian)
    if i is None or j is None:
        raise TypeError(f"{_hermitian_advice(fn)} (the indices are traced here, so whether one triangle or both "
                        "are given cannot be seen)")
    if i.size == 0:
        return False
    ignored = (i < j) if lower else (i > j)
    if not ignored.any():
        if (i == j).all():
            return False  # a diagonal matrix reads the same either way
        raise TypeError(_hermitian_advice(fn))
    if x is None:
        raise TypeError(f"korvane.{fn}: complex values given by both triangles are read as Hermitian (A == A^H) "
                        "or complex symmetric (A == A^T) from their values, which are traced here; pass "
                        "hermitian=True for a Hermitian matrix or hermitian=False for a complex symmetric one")
    rows, cols, sums, mirrors, _ = _positions(i, j, x)
    diag = _Diagonal(rows, cols, sums, int(max(i.max(), j.max())) + 1)
    tol = _tolerance(x)
    not_symmetric = _disagreement(rows, cols, sums, mirrors, diag, False, tol)
    if not_symmetric is None:
        return False  # complex symmetric (or real-valued: both readings agree)
    not_hermitian = _disagreement(rows, cols, sums, mirrors, diag, True, tol)
    off = diag.not_real(tol)
    if not_hermitian is None and off is None:
        return True
    k = not_symmetric
    why = (f"the entries at ({rows[k]}, {cols[k]}) and ({cols[k]}, {rows[k]}) are {_show(sums[k])} and "
           f"{_show(mirrors[k])}, neither equal nor conjugates" if not_hermitian is not None else
           f"the entries at ({rows[k]}, {cols[k]}) and ({cols[k]}, {rows[k]}) are {_show(sums[k])} and "
           f"{_show(mirrors[k])}, not equal, and diagonal entry ({off}, {off}) is {_show(diag.values[off])}, "
           "not real")
    raise ValueError(f"korvane.{fn}: the complex matrix is neither Hermitian (A == A^H) nor complex symmetric "
                     f"(A == A^T): {why}. For such a matrix use the LU functions (lu_solve, lu_factor, lu_slogdet)")


def hermitian_values(i, j, x, fn, advice="for a complex symmetric matrix pass hermitian=False"):
    """Refuses known values that are not Hermitian, in the caller's
    numbering: a diagonal entry that is not real, an entry whose mirror
    (given) is not its conjugate."""
    rows, cols, sums, mirrors, present = _positions(i, j, x)
    diag = _Diagonal(rows, cols, sums, int(max(i.max(), j.max())) + 1)
    tol = _tolerance(x)
    off = diag.not_real(tol)
    if off is not None:
        raise ValueError(f"korvane.{fn}: diagonal entry ({off}, {off}) is not real ({_show(diag.values[off])}): "
                         f"a Hermitian matrix has a real diagonal; {advice}")
    # Only pairs given on both sides: one triangle's mirrors are its conjugates by definition.
    both = present & (rows != cols)
    k = _disagreement(rows[both], cols[both], sums[both], mirrors[both], diag, True, tol)
    if k is not None:
        r, c, a, m = rows[both][k], cols[both][k], sums[both][k], mirrors[both][k]
        raise ValueError(f"korvane.{fn}: the matrix is not Hermitian: the entries at ({r}, {c}) and ({c}, {r}) "
                         f"are {_show(a)} and {_show(m)}, not conjugates; {advice}")


def whole_symmetric(Ai, Aj, Ax, assume_a, fn):
    """Refuses a matrix, read whole as given, that is not symmetric
    (assume_a "sym", and "pos" for real values) or Hermitian ("her", and
    "pos" for complex values): its pattern when the indices are known, its
    Hermitian values for the real form when they are known too (the engines
    check the others, and these when traced, at run time). One triangle
    alone is not symmetric: it is refused, not mirrored."""
    i, j, x = concrete(Ai), concrete(Aj), concrete(Ax)
    if i is None or j is None or i.size == 0:
        return
    hermitian = jnp.iscomplexobj(Ax) and assume_a in ("her", "pos")
    triangles = ("for a matrix given by one triangle use cho_solve or cho_factor (positive definite) or ldl_solve "
                 "or ldl_factor, which read the upper triangle (lower=False) or the lower one (lower=True); for an "
                 "unsymmetric matrix use assume_a='gen'")
    rows, cols, sums, mirrors, present = _positions(i, j, np.asarray(x) if x is not None else np.ones(i.size))
    lonely = ~present & (rows != cols) & ((sums != 0) if x is not None else True)
    if lonely.any():
        k = int(np.argmax(lonely))
        raise ValueError(f"korvane.{fn}: A is not symmetric: entry ({rows[k]}, {cols[k]}) is given and "
                         f"({cols[k]}, {rows[k]}) is not; assume_a={assume_a!r} reads the whole matrix as given "
                         f"(both triangles); {triangles}")
    # The engines check the values of a symmetric matrix and Hermitian ones
    # for CHOLMOD; the real form of "her" would name its own positions.
    if x is not None and hermitian and assume_a == "her":
        hermitian_values(i, j, x, fn, advice=triangles)
