"""spsolve for JAX's BCOO and SciPy's sparse matrices; products with COO matrices."""
import jax.numpy as jnp

from korvane import _checks, _core, _docs, _engines, cholesky, ldl, lu

_ASSUME = ("gen", "sym", "her", "pos")
# The family each assume_a asks for.
_FAMILY = {"gen": "lu", "sym": "ldl", "her": "ldl", "pos": "cholesky"}


@_docs.shared
def spsolve(A, b, *, solver=None, assume_a="gen", lower=False, throw=True):
    """Solve A x = b for a square nonsingular sparse matrix A.

    Like scipy.sparse.linalg.spsolve, with jax.scipy.linalg.solve's assume_a:
    "gen" (default) takes a general LU (UMFPACK, or solver="klu" or
    "mumps"); "sym" and "her" take MUMPS's LDL' of the symmetric (Hermitian)
    matrix, "pos" (or solver="cholmod") CHOLMOD's Cholesky. A is read whole,
    as given: with "sym", "her" or "pos" it must be symmetric (Hermitian),
    both triangles given, which is checked. One triangle alone is refused,
    not mirrored (it is another matrix); cho_solve and ldl_solve read one
    triangle, the upper one or the lower one with lower=True.

    Args:
        A: a jax.experimental.sparse.BCOO (2-D, unbatched) or any
            scipy.sparse matrix, float or complex (integer and boolean values
            become float64).
        <B>
        solver: None (chosen by assume_a), "umfpack", "klu", "mumps" or
            "cholmod", static.
        assume_a: "gen", "sym", "her" or "pos", static.
        lower: with "sym", "her" or "pos", the triangle the engine reads of
            the symmetric matrix given (the other one is checked against it;
            the answer is the same), static.
        <THROW>

    Returns:
        x, shaped and typed like b (after promotion).

    Transformations:
        jit; vmap over the BCOO data and b; grad, jvp and vjp in the BCOO data
        and b.

    Raises:
        TypeError: A not a sparse matrix; wrong value types.
        ValueError: A not square, b of the wrong shape, a bad static argument;
            with "sym", "her" or "pos", a matrix that is not symmetric
            (Hermitian), one triangle among them, when its indices (values)
            are known while tracing.
        <RUNTIME> the engine's failure (singular or not positive definite
            matrix, NaN or Inf values, out of memory).
    """
    if assume_a not in _ASSUME:
        raise ValueError(f"korvane.spsolve: assume_a must be one of {', '.join(map(repr, _ASSUME))}, "
                         f"got {assume_a!r}")
    Ai, Aj, Ax, shape = _checks.matrix_coo(A, "spsolve")
    # A symmetric (Hermitian) matrix takes LDL': about half an LU's work and memory.
    symmetric = assume_a in ("sym", "her")
    if solver is None:
        family = "cholesky" if assume_a == "pos" else "ldl" if symmetric else "lu"
        if not _engines.family_engine(family).built:
            family = "lu"
        solver = _engines.family_engine(family).solver
    solver = _checks.solver(solver, "spsolve", family=None)
    # The engine is the family's that assume_a asks for, where the solver serves it, else the LU's or Cholesky's.
    engine = next(_engines.by_solver(f, solver) for f in (_FAMILY[assume_a], "lu", "cholesky")
                  if _engines.by_solver(f, solver) is not None)
    if shape[0] != shape[1]:
        raise ValueError(f"korvane.spsolve: A must be square, got shape {shape}")
    b = _checks.rhs(b, "spsolve", shape[0])
    if assume_a != "gen" or engine.family == "cholesky":
        _checks.whole_symmetric(Ai, Aj, Ax, "pos" if engine.family == "cholesky" else assume_a, "spsolve")
        if engine.triangle:
            Ai, Aj, Ax = _with_mirrors(Ai, Aj, Ax)
    if engine.family == "cholesky":
        return cholesky.solve_checked(Ai, Aj, Ax, b, mode=0, lower=lower, n=None, fn="spsolve", throw=throw)
    if engine.family == "ldl":
        return ldl.solve_checked(Ai, Aj, Ax, b, lower=lower, n=None, fn="spsolve", hermitian=assume_a == "her"
                                 and jnp.iscomplexobj(Ax), throw=throw)
    return lu.solve_checked(Ai, Aj, Ax, b, trans=0, solver=solver, n=None, fn="spsolve", throw=throw)


def _with_mirrors(Ai, Aj, Ax):
    """With traced indices, the matrix plus a zero at the mirror of every
    entry off the diagonal: the one-triangle engines check each entry of
    the side not read against its mirror, so an entry whose mirror is not
    given (one triangle alone, either one) meets a zero there and the matrix
    is refused at run time as not symmetric, instead of being mirrored.
    Known indices were checked while tracing."""
    if _checks.concrete(Ai) is not None and _checks.concrete(Aj) is not None:
        return Ai, Aj, Ax
    off = Ai != Aj
    return (jnp.concatenate([Ai, jnp.where(off, Aj, Ai)]), jnp.concatenate([Aj, jnp.where(off, Ai, Aj)]),
            jnp.concatenate([Ax, jnp.zeros_like(Ax)], axis=-1))


def _oriented(Ai, Aj, Ax, x, fn, assume_a, lower):
    """Checked (Ai, Aj, Ax, x) in one value type, a triangle given with
    lower=True turned into the upper one it mirrors."""
    if assume_a not in _ASSUME:
        raise ValueError(f"korvane.{fn}: assume_a must be one of {', '.join(map(repr, _ASSUME))}, "
                         f"got {assume_a!r}")
    Ai, Aj, Ax = _checks.coo(Ai, Aj, Ax, fn)
    x = _checks.values(x, "x", fn)
    if jnp.ndim(x) not in (1, 2):
        raise ValueError(f"korvane.{fn}: x must have shape (n,) or (n, k), got {jnp.shape(x)}")
    Ax, x = _checks.common(fn, Ax, x)
    if assume_a != "gen" and lower:
        Ai, Aj, Ax = Aj, Ai, (Ax.conj() if assume_a != "sym" else Ax)
    return Ai, Aj, Ax, x


def matvec(Ai, Aj, Ax, x, *, shape=None, assume_a="gen", lower=False):
    """A @ x for a sparse matrix given as COO arrays.

    Args:
        Ai, Aj: (nnz,) row and column indices, int32 (int64 is converted when
            it fits); indices out of range are dropped (JAX's scatter).
        Ax: (nnz,) values: float32, float64, complex64 or complex128. Repeated
            (row, column) entries add.
        x: (n,) or (n, k), promoted with Ax to one type.
        shape: (m, n) for a rectangular general matrix (default: square, of
            x's order), static.
        assume_a: as in spsolve, static: "gen" reads every entry; "sym" reads
            one triangle of a symmetric matrix and mirrors it; "her" and "pos"
            mirror it conjugated (Hermitian) and read the diagonal's real
            part, as the Cholesky functions read it.
        lower: with "sym", "her" or "pos", read the lower triangle, static.

    Returns:
        (m,) or (m, k), of the promoted type.

    Transformations:
        jit, vmap, and derivatives of any order in Ax and x.

    Raises:
        TypeError: indices that are not integers, values of another type.
        ValueError: shapes that disagree, an unknown assume_a.
    """
    Ai, Aj, Ax, x = _oriented(Ai, Aj, Ax, x, "matvec", assume_a, lower)
    n = jnp.shape(x)[0]
    if shape is None:
        shape = (n, n)
    if len(shape) != 2 or shape[1] != n:
        raise ValueError(f"korvane.matvec: x has {n} rows but shape is {tuple(shape)}")
    if assume_a == "gen":
        if shape[0] == n:
            return _core.matvec(Ai, Aj, Ax, x)
        expand = (slice(None),) + (None,) * (jnp.ndim(x) - 1)
        return jnp.zeros((shape[0],) + jnp.shape(x)[1:], x.dtype).at[Ai].add(Ax[expand] * x[Aj])
    if shape[0] != n:
        raise ValueError(f"korvane.matvec: a symmetric matrix is square, got shape {tuple(shape)}")
    return (_core.symmetric_matvec if assume_a == "sym" else _core.sym_matvec)(Ai, Aj, Ax, x)


def quadratic_form(Ai, Aj, Ax, x, *, assume_a="gen", lower=False):
    """x^H A x (x^T A x for real x) for a square sparse matrix given as COO arrays.

    Args:
        Ai, Aj, Ax, assume_a, lower: as in matvec.
        x: (n,) or (n, k).

    Returns:
        A scalar for x of shape (n,), a (k,) array for (n, k): one value per
        column; real for a Hermitian A ("her", "pos").

    Transformations:
        jit, vmap, and derivatives of any order in Ax and x.

    Raises:
        As matvec.
    """
    Ai, Aj, Ax, x = _oriented(Ai, Aj, Ax, x, "quadratic_form", assume_a, lower)
    y = matvec(Ai, Aj, Ax, x, assume_a=assume_a)
    q = jnp.sum(x.conj() * y, axis=0)
    return q.real if assume_a in ("her", "pos") else q
