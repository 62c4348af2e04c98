"""One matrix over many MPI processes: MUMPS's MPI build, with JAX on every rank.

Every rank runs the same JAX program. A ``Context`` made from a communicator
(collectively) holds the MUMPS instances; each rank passes its own entries
(global 0-based indices; entries given on several ranks add) and, for a
solve, its own contiguous block of rows of b (rank 0 the first rows, and so
on), and gets back its block of rows of x. Solves, log-determinants and the
inertia work under ``jax.jit`` on each rank, and ``jax.grad`` differentiates
solves (in the values and in b) and ``slogdet`` (real values).

Every call is collective: all ranks must make the same calls on a context in
the same order (korvane orders them within a program with JAX's ordered
effects, and checks at each call that the ranks agree: a mismatch raises on
every rank instead of hanging). Bad input on one rank raises on all.

MPI is started and finished by mpi4py (``pip install korvane[mpi]``), with at
least ``MPI_THREAD_SERIALIZED``; importing ``korvane`` never touches MPI.
Run with, e.g., ``mpirun -n 2 python program.py``.
"""
import atexit
import functools

import jax
import jax.numpy as jnp
import numpy as np
from jax.interpreters import ad, batching, mlir

from korvane import _checks

try:
    from jax.extend.core import Primitive
except ImportError:  # older JAX
    from jax.core import Primitive
from jax._src import core as _jax_core
from jax._src import dispatch as _dispatch
from jax._src import effects as _effects

__all__ = ["Context"]

_KINDS = {"general": 0, "pos": 1, "sym": 2}


def _modules():
    """mpi4py's MPI and the extension, checked: MPI running, at least
    MPI_THREAD_SERIALIZED, and the MPI library the extension was built with."""
    try:
        from mpi4py import MPI
    except ImportError as e:
        raise ImportError("korvane.mpi needs mpi4py (pip install korvane[mpi], or pip install mpi4py built against "
                          "the system's Open MPI)") from e
    try:
        import korvane_mpi_cpp
    except ImportError as e:
        raise ImportError("this build of korvane has no MPI module. Install MUMPS's MPI build and Open MPI "
                          "(Debian/Ubuntu: apt-get install libmumps-ptscotch-dev libopenmpi-dev openmpi-bin) and "
                          "reinstall korvane") from e
    if not MPI.Is_initialized() or MPI.Is_finalized():
        raise RuntimeError("korvane.mpi: MPI is not running; mpi4py starts it when mpi4py.MPI is imported "
                           "(leave mpi4py.rc.initialize at True)")
    if MPI.Query_thread() < MPI.THREAD_SERIALIZED:
        raise RuntimeError("korvane.mpi: MPI was started with a thread level below MPI_THREAD_SERIALIZED; JAX "
                           "calls MPI from its own threads. Start it with mpi4py's default (mpi4py.rc.thread_level "
                           "= 'multiple' or 'serialized')")
    ours, theirs = korvane_mpi_cpp.library_version(), MPI.Get_library_version()
    if ours.split("\n")[0].strip() != theirs.split("\n")[0].strip():
        raise RuntimeError(f"korvane.mpi: mpi4py runs {theirs.splitlines()[0]!r} but korvane was built against "
                           f"{ours.splitlines()[0]!r}; build mpi4py against the same MPI "
                           "(pip install --no-binary mpi4py mpi4py)")
    return MPI, korvane_mpi_cpp


@functools.lru_cache(maxsize=None)
def _registered():
    _, ext = _modules()
    for name, capsule in ext.targets.items():
        jax.ffi.register_ffi_target(name, capsule, platform="cpu")
    return True


# One ordered effect for every call: JAX runs them once each, in program
# order, and never removes one as dead code.
class _MpiEffect(_effects.Effect):
    def __str__(self):
        return "korvane.mpi"


# JAX's ahead-of-time executables (jit(f).lower(...).compile()) take their
# C++ fast path, which passes no ordered-effect token, unless the program
# also has an unordered effect: each call carries one as well.
class _MpiRuntimeEffect(_effects.Effect):
    def __str__(self):
        return "korvane.mpi runtime"


_EFFECT = _MpiEffect()
_RUNTIME = _MpiRuntimeEffect()
for _kind in (_MpiEffect, _MpiRuntimeEffect):
    _effects.lowerable_effects.add_type(_kind)
    _effects.control_flow_allowed_effects.add_type(_kind)
    _effects.custom_derivatives_allowed_effects.add_type(_kind)
_effects.ordered_effects.add_type(_MpiEffect)

_call_p = Primitive("korvane_mpi_call")
_call_p.multiple_results = True


def _abstract(*args, target, attrs, outs, fn):
    return [_jax_core.ShapedArray(shape, dtype) for shape, dtype in outs], {_EFFECT, _RUNTIME}


def _lowering(ctx, *args, target, attrs, outs, fn):
    token = ctx.tokens_in.get(_EFFECT)
    with_token = ctx.replace(avals_in=(_jax_core.abstract_token, *ctx.avals_in),
                             avals_out=(*ctx.avals_out, _jax_core.abstract_token))
    results = list(jax.ffi.ffi_lowering(target, has_side_effect=True)(
        with_token, token, *args, **{k: np.int64(v) for k, v in attrs}))
    ctx.set_tokens_out(mlir.TokenSet({_EFFECT: results.pop()}))
    return results


def _refuse_vmap(args, dims, *, target, attrs, outs, fn):
    raise ValueError(f"korvane.mpi.{fn} does not support vmap: each call is one collective MUMPS job; loop, or "
                     "give the right-hand sides as columns of b")


def _refuse_jvp(primals, tangents, *, target, attrs, outs, fn):
    raise ValueError(f"korvane.mpi.{fn} has no forward-mode derivative (jvp); use reverse mode (jax.grad, "
                     "jax.vjp)" if fn.endswith(("solve", "slogdet", "logdet"))
                     else f"korvane.mpi.{fn} is not differentiable")


_call_p.def_effectful_abstract_eval(_abstract)
_call_p.def_impl(functools.partial(_dispatch.apply_primitive, _call_p))
mlir.register_lowering(_call_p, _lowering, platform="cpu")
batching.primitive_batchers[_call_p] = _refuse_vmap
ad.primitive_jvps[_call_p] = _refuse_jvp


def _call(target, args, outs, fn, **attrs):
    return _call_p.bind(*args, target=target, attrs=tuple(sorted(attrs.items())),
                        outs=tuple((tuple(s), np.dtype(d)) for s, d in outs), fn=fn)


def _wide(dtype):
    return np.dtype(np.complex128 if np.dtype(dtype).kind == "c" else np.float64)


def _suffix(dtype):
    return "c128" if np.dtype(dtype).kind == "c" else "f64"


class Context:
    """A communicator's MUMPS context (collective to make and to close).

    comm: an mpi4py intracommunicator (default ``MPI.COMM_WORLD``), duplicated
    once so that korvane's traffic never mixes with the caller's. capacity:
    how many sparsity patterns keep their MUMPS instance (per value type).
    Close it collectively with ``close()`` (or a ``with`` block); contexts
    still open are closed at exit, never by the garbage collector.

    Raises ImportError without mpi4py or the MPI module, RuntimeError when MPI
    is not running, runs below MPI_THREAD_SERIALIZED, or is not the MPI the
    module was built against.
    """

    def __init__(self, comm=None, *, capacity=4):
        MPI, ext = _modules()
        _registered()
        self._ext = ext
        self.comm = (MPI.COMM_WORLD if comm is None else comm).Dup()
        self.rank, self.size = self.comm.Get_rank(), self.comm.Get_size()
        self.id = ext.open_context(MPI._handleof(self.comm))
        ext.set_context_capacity(self.id, int(capacity))
        _OPEN[self.id] = self

    def close(self):
        """Collective: free the MUMPS instances and the duplicated communicator."""
        # Calls still running (JAX dispatches asynchronously) finish first:
        # freeing is collective, and must not meet another rank's solve.
        jax.effects_barrier()
        if _OPEN.pop(self.id, None) is not None:
            self._ext.close_context(self.id)
            self.comm.Free()

    def clear(self):
        """Collective: free the MUMPS instances (the next call analyses again)."""
        jax.effects_barrier()
        self._ext.clear_context(self.id)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"korvane.mpi.Context(rank={self.rank}, size={self.size})"

    # -- checks -------------------------------------------------------------

    def _coo(self, Ai, Aj, Ax, fn, n, kind, lower):
        if self.id not in _OPEN:
            raise ValueError(f"korvane.mpi.{fn}: the context is closed")
        n = _checks.order(n, f"mpi.{fn}")
        Ai, Aj, Ax = _checks.coo(Ai, Aj, Ax, f"mpi.{fn}")
        if kind != "general" and lower:
            Ai, Aj = Aj, Ai
        if kind == "pos" and jnp.iscomplexobj(Ax):
            raise TypeError(f"korvane.mpi.{fn}: MUMPS has no Hermitian factorization; give complex matrices to "
                            "lu_solve (or ldl_solve for complex symmetric ones)")
        return Ai, Aj, Ax, n

    # -- solves -------------------------------------------------------------

    def cho_solve(self, Ai, Aj, Ax, b, *, n, lower=False):
        """Solve A x = b for a symmetric positive definite A (real), MUMPS's
        LDL' without pivoting (SYM=1).

        Args:
            Ai, Aj: (nnz,) this rank's global row and column indices (int32;
                int64 converted when it fits), all on one side of the
                diagonal: the upper triangle (row <= column), or the lower one
                with lower=True. Entries given on several ranks add.
            Ax: (nnz,) this rank's values, float32 or float64 (computed in
                float64).
            b: (m,) or (m, k): this rank's contiguous block of rows of b, rank
                0 holding the first rows; the ranks' m add up to n.
            n: the order of A (static, the same on every rank).
            lower: read the lower triangle, static.

        Returns:
            This rank's block of rows of x, shaped like b.

        Transformations:
            jit; grad and vjp in Ax and b (a transposed solve and a gather of
            x and the adjoint on every rank); vmap and jvp are refused by
            name.

        Raises:
            TypeError, ValueError: bad input on this rank, while tracing.
            jax.errors.JaxRuntimeError (ValueError on JAX's fast path), on
            every rank: "matrix is not positive definite", an index out of
            range or an entry below the diagonal on some rank (named), NaN or
            Inf values, blocks of b that do not add up to n, ranks that call
            in different orders.
        """
        return self._solve("cho_solve", "pos", Ai, Aj, Ax, b, n, lower, 0)

    def ldl_solve(self, Ai, Aj, Ax, b, *, n, lower=False):
        """Solve A x = b for a symmetric A that need not be definite (real,
        or complex symmetric), MUMPS's LDL' with 2x2 pivots (SYM=2).

        Arguments, results, transformations and errors as cho_solve (values
        also complex64 or complex128); a singular matrix raises "matrix is
        singular".
        """
        return self._solve("ldl_solve", "sym", Ai, Aj, Ax, b, n, lower, 0)

    def lu_solve(self, Ai, Aj, Ax, b, *, n, trans=0):
        """Solve A x = b, A^T x = b (trans 1) or A^H x = b (trans 2) for a
        general A, MUMPS's LU (SYM=0).

        Arguments as cho_solve, with every entry of A read (no triangle);
        trans as in korvane.lu_solve, static. Transformations and errors as
        cho_solve; trans=2 with complex values has no derivative (refused).
        """
        return self._solve("lu_solve", "general", Ai, Aj, Ax, b, n, False,
                           _checks.trans(trans, "mpi.lu_solve"))

    def _solve(self, fn, kind, Ai, Aj, Ax, b, n, lower, op):
        Ai, Aj, Ax, n = self._coo(Ai, Aj, Ax, fn, n, kind, lower)
        b = _checks.values(b, "b", f"mpi.{fn}")
        if jnp.ndim(b) not in (1, 2):
            raise ValueError(f"korvane.mpi.{fn}: b must have shape (m,) or (m, k), got {jnp.shape(b)}")
        dtype = jnp.result_type(Ax.dtype, b.dtype)
        if not jnp.iscomplexobj(Ax) and jnp.iscomplexobj(b):  # a real matrix solves real and imaginary parts
            return (self._solve(fn, kind, Ai, Aj, Ax, b.real, n, False, op)
                    + 1j * self._solve(fn, kind, Ai, Aj, Ax, b.imag, n, False, op)).astype(dtype)
        wide = _wide(dtype)
        column = jnp.ndim(b) == 1
        B = b.reshape(-1, 1) if column else b
        x = _solve_vjp(self, fn, _KINDS[kind], n, op, Ai, Aj, jnp.asarray(Ax, wide), jnp.asarray(B, wide))
        x = x.astype(dtype)
        return x[:, 0] if column else x

    # -- determinants and inertia ---------------------------------------------

    def cho_logdet(self, Ai, Aj, Ax, *, n, lower=False):
        """ln det A of a symmetric positive definite A (real), read as in
        cho_solve; every rank gets the same scalar. Differentiable in Ax
        (reverse mode): the gradient is inv(A) at this rank's entries (an
        entry off the diagonal counting for both triangles), from MUMPS's
        selected entries of the inverse (ICNTL(30)). Errors as cho_solve.
        """
        sign, logabs = self._slogdet("cho_logdet", "pos", Ai, Aj, Ax, n, lower)
        return logabs

    def ldl_slogdet(self, Ai, Aj, Ax, *, n, lower=False):
        """``(sign, ln |det A|)`` of a symmetric A that need not be definite, read
        as in ldl_solve; (0, -inf) for a singular matrix. Differentiable in
        real Ax (reverse mode), as cho_logdet; complex values are refused
        when differentiated. Errors as ldl_solve.
        """
        return self._slogdet("ldl_slogdet", "sym", Ai, Aj, Ax, n, lower)

    def lu_slogdet(self, Ai, Aj, Ax, *, n):
        """``(sign, ln |det A|)`` of a general A, every entry read; (0, -inf) for
        a singular matrix. Differentiable in real Ax (reverse mode): the
        gradient is inv(A)^T at this rank's entries. Errors as lu_solve.
        """
        return self._slogdet("lu_slogdet", "general", Ai, Aj, Ax, n, False)

    def _slogdet(self, fn, kind, Ai, Aj, Ax, n, lower):
        Ai, Aj, Ax, n = self._coo(Ai, Aj, Ax, fn, n, kind, lower)
        wide = _wide(Ax.dtype)
        sign, logabs = _slogdet_vjp(self, fn, _KINDS[kind], n, Ai, Aj, jnp.asarray(Ax, wide))
        real = jnp.finfo(Ax.dtype).dtype
        return sign.astype(Ax.dtype), logabs.astype(real)

    def ldl_inertia(self, Ai, Aj, Ax, *, n, lower=False):
        """(3,) int64 (positive, negative, zero) eigenvalue counts of a real
        symmetric A read as in ldl_solve, the same on every rank, from the
        signs of MUMPS's pivots with the root node on one process
        (ICNTL(13)=1: exact). Works under jit; not differentiable. Errors as
        ldl_solve; complex values raise TypeError.
        """
        Ai, Aj, Ax, n = self._coo(Ai, Aj, Ax, "ldl_inertia", n, "sym", lower)
        if jnp.iscomplexobj(Ax):
            raise TypeError("korvane.mpi.ldl_inertia: the inertia is defined for real symmetric matrices")
        (out,) = _call("mpi_inertia_f64", (Ai, Aj, jnp.asarray(Ax, np.float64)), [((3,), np.int64)],
                       "ldl_inertia", context=self.id, kind=_KINDS["sym"], n=n)
        return out

    def analyse(self, Ai, Aj, *, n, kind="pos", lower=False):
        """MUMPS's analysis alone (JOB=1, no factorization) of the matrix
        whose entries the ranks hold, with a parallel ordering (PT-SCOTCH)
        on more than one rank: its predictions for factorizing it on this
        communicator's ranks, the same dict on every rank: max_megabytes
        (the largest rank's memory, in core), total_megabytes, flops and
        factor_entries. Collective; a host call (not under jit).

        Ai, Aj: this rank's global indices (NumPy integers); kind: "pos",
        "sym" or "general" as the solve functions read the matrix; n: the
        order. Raises ValueError for bad indices on any rank.
        """
        if kind not in _KINDS:
            raise ValueError(f"korvane.mpi.analyse: kind must be one of {', '.join(map(repr, _KINDS))}, "
                             f"got {kind!r}")
        Ai = np.ascontiguousarray(_checks.indices(np.asarray(Ai), "Ai", "mpi.analyse"), np.int32)
        Aj = np.ascontiguousarray(_checks.indices(np.asarray(Aj), "Aj", "mpi.analyse"), np.int32)
        if kind != "general" and lower:
            Ai, Aj = Aj, Ai
        jax.effects_barrier()
        return self._ext.analyse(self.id, _KINDS[kind], _checks.order(n, "mpi.analyse"), Ai, Aj)

    def gather(self, block, *, n):
        """Every rank's block of rows (m, ...) stacked in rank order: the
        whole (n, ...) array on every rank (MPI_Allgatherv). Works under
        jit; differentiable in reverse mode (each rank keeps its rows of the
        cotangent's sum)."""
        block = _checks.values(block, "block", "mpi.gather")
        wide = _wide(block.dtype)
        flat = jnp.asarray(block, wide).reshape(block.shape[0], -1)
        out = _gather(self, n, flat)
        return out.reshape((n,) + block.shape[1:]).astype(block.dtype)


_OPEN = {}


@atexit.register
def _close_all():
    # Registered after mpi4py's own exit hook, so it runs first: every rank
    # frees its instances collectively while MPI still runs.
    for context in list(_OPEN.values()):
        context.close()


# -- derivatives --------------------------------------------------------------

def _raw_solve(ctx, fn, kind, n, op, Ai, Aj, Ax, B):
    (x,) = _call(f"mpi_solve_{_suffix(Ax.dtype)}", (Ai, Aj, Ax, B), [(B.shape, Ax.dtype)], fn,
                 context=ctx.id, kind=kind, n=n, op=op)
    return x


def _raw_gather(ctx, n, block):
    (out,) = _call(f"mpi_gather_{_suffix(block.dtype)}", (block,), [((n, block.shape[1]), block.dtype)], "gather",
                   context=ctx.id, n=n)
    return out


@functools.partial(jax.custom_vjp, nondiff_argnums=(0, 1))
def _gather(ctx, n, block):
    return _raw_gather(ctx, n, block)


def _gather_fwd(ctx, n, block):
    return _raw_gather(ctx, n, block), block.shape[0]


def _gather_bwd(ctx, n, m, ct):
    # Each rank's rows of the sum over ranks of the cotangents.
    total = _raw_gather(ctx, n * ctx.size, ct)  # every rank's whole cotangent, stacked
    summed = total.reshape(ctx.size, n, -1).sum(axis=0)
    start = _row_start(ctx, m)
    return (jax.lax.dynamic_slice_in_dim(summed, start, m),)


_gather.defvjp(_gather_fwd, _gather_bwd)


def _row_start(ctx, m):
    """The first global row of this rank's block (the ranks' m gathered)."""
    counts = _raw_gather(ctx, ctx.size, jnp.full((1, 1), m, jnp.float64))[:, 0]
    return jnp.sum(jnp.where(jnp.arange(ctx.size) < ctx.rank, counts, 0)).astype(jnp.int32)


@functools.partial(jax.custom_vjp, nondiff_argnums=(0, 1, 2, 3, 4))
def _solve_vjp(ctx, fn, kind, n, op, Ai, Aj, Ax, B):
    return _raw_solve(ctx, fn, kind, n, op, Ai, Aj, Ax, B)


def _solve_fwd(ctx, fn, kind, n, op, Ai, Aj, Ax, B):
    x = _raw_solve(ctx, fn, kind, n, op, Ai, Aj, Ax, B)
    return x, (Ai, Aj, Ax, x)


def _solve_bwd(ctx, fn, kind, n, op, residuals, ct):
    Ai, Aj, Ax, x = residuals
    if op == 2 and jnp.iscomplexobj(Ax):
        raise ValueError(f"korvane.mpi.{fn} is not differentiable with trans=2 on complex values")
    # x = A^-1 b (op 0) or A^-T b (op 1): the adjoint solves with the other.
    lam = _raw_solve(ctx, fn, kind, n, 0 if op else (1 if kind == 0 else 0), Ai, Aj, Ax, ct)
    X, L = _raw_gather(ctx, n, x), _raw_gather(ctx, n, lam)
    rows, cols = (Aj, Ai) if op else (Ai, Aj)  # A^T's entry (j, i) is A's (i, j)
    dAx = -jnp.sum(L[rows] * X[cols], axis=1)
    if kind != 0:  # one triangle of a symmetric matrix: an off-diagonal entry stands for two
        dAx = dAx - jnp.where(Ai != Aj, jnp.sum(L[Aj] * X[Ai], axis=1), 0)
    return (None, None, dAx.astype(Ax.dtype), lam)


_solve_vjp.defvjp(_solve_fwd, _solve_bwd)


def _raw_slogdet(ctx, fn, kind, n, Ai, Aj, Ax):
    return _call(f"mpi_slogdet_{_suffix(Ax.dtype)}", (Ai, Aj, Ax), [((), Ax.dtype), ((), np.float64)], fn,
                 context=ctx.id, kind=kind, n=n)


@functools.partial(jax.custom_vjp, nondiff_argnums=(0, 1, 2, 3))
def _slogdet_vjp(ctx, fn, kind, n, Ai, Aj, Ax):
    return tuple(_raw_slogdet(ctx, fn, kind, n, Ai, Aj, Ax))


def _slogdet_fwd(ctx, fn, kind, n, Ai, Aj, Ax):
    out = tuple(_raw_slogdet(ctx, fn, kind, n, Ai, Aj, Ax))
    return out, (Ai, Aj, Ax)


def _slogdet_bwd(ctx, fn, kind, n, residuals, ct):
    Ai, Aj, Ax = residuals
    if jnp.iscomplexobj(Ax):
        raise ValueError(f"korvane.mpi.{fn} is not differentiable for complex values here")
    _, ct_logabs = ct
    (inverse,) = _call(f"mpi_inverse_{_suffix(Ax.dtype)}", (Ai, Aj, Ax), [(Ai.shape, Ax.dtype)], fn,
                       context=ctx.id, kind=kind, n=n)  # inv(A) at (Aj, Ai)
    if kind != 0:
        inverse = jnp.where(Ai != Aj, 2 * inverse, inverse)
    return (None, None, ct_logabs * inverse)


_slogdet_vjp.defvjp(_slogdet_fwd, _slogdet_bwd)
