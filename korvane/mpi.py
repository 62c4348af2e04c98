"""One matrix over many MPI processes: MUMPS's MPI build, with JAX on every rank.

Every rank runs the same JAX program. A ``Context`` made from a communicator
(collectively) holds the MUMPS instances; each rank passes its own entries
(global 0-based indices; entries given on several ranks add) and, for a
solve, its own contiguous block of rows of b (rank 0 the first rows, and so
on), and gets back its block of rows of x. Solves, log-determinants and the
inertia work under ``jax.jit`` on each rank, and ``jax.grad`` differentiates
solves (in the values and in b) and ``slogdet`` (real values). Gradients
follow one rule: a value the same on every rank (``gather``'s result, the
log-determinants) is one quantity, whose cotangent is the mean of the
ranks', while a rank's blocks of x and b and its share of the entries are
its own, their terms adding over the ranks. A loss every rank computes
alike gets one copy's gradient, equal to one process's whatever the number
of ranks; per-rank losses from the blocks add up. float32 and complex64
work with or without JAX's 64-bit mode (computed in double precision).

Every call is collective: all ranks must make the same calls on a context in
the same order. korvane orders them within a program with JAX's ordered
effects, and each call begins with an agreement (one MPI_Iallreduce) on its
description (operation, matrix kind, value types of Ax and b, columns of b,
the order n and the other static arguments), on every rank's share of the
pattern, and on each rank's verdict of its checks: a mismatch, or a check
that fails on any rank (in Python, while tracing, or in C++), raises the same
error on every rank, naming the rank and what differs, and the next call
pairs correctly. A rank whose check fails still takes part in the paired
call (to refuse it), so the ranks never drift apart.

With several contexts (or a context and the caller's own MPI traffic), every
rank must use them in the same order as well: calls on two contexts made in
opposite orders on two ranks wait for each other forever, as any two MPI
collectives do. Within one jitted program JAX keeps the calls of every
context in program order.

Errors that leave a rank: once a Context exists, an uncaught exception on any
rank (sys.excepthook) prints its traceback and ends the whole job with
MPI_Abort, as ``python -m mpi4py`` does, instead of leaving the other ranks
waiting in their next call. A ``with`` block left by an exception closes the
context only if the other ranks close it too within KORVANE_MPI_CLOSE_TIMEOUT
seconds (default 30); otherwise the context is forgotten without collective
work. Contexts still open at a normal exit are closed collectively; a rank
whose close meets another call (a rank that returned early) ends the job with
MPI_Abort.

MPI is started and finished by mpi4py (``pip install korvane[mpi]``), with at
least ``MPI_THREAD_SERIALIZED``; importing ``korvane`` never touches MPI.
Run with, e.g., ``mpirun -n 2 --bind-to none .venv/bin/python program.py``.
Each rank's BLAS threads default to its share of its node's cores (see
Context), and SCOTCH_PTHREAD_NUMBER to 1 unless set.
"""
import atexit
import contextlib
import functools
import os
import sys

import jax
import jax.numpy as jnp
import numpy as np
from jax.interpreters import ad, batching, mlir

from korvane import _checks

try:
    from jax.extend.core import Primitive
except ImportError:  # older JAX
    from jax.core import Primitive
from korvane._compat import dispatch as _dispatch, effects as _effects, jax_core as _jax_core

__all__ = ["Context"]

_KINDS = {"general": 0, "pos": 1, "sym": 2}


_MMAP_THRESHOLD = 8 << 20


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
    # SCOTCH's thread pool pins every rank's main thread to one CPU when the
    # ranks are not bound (4 ranks at 26% each on one core): one thread,
    # unless the user chose.
    os.environ.setdefault("SCOTCH_PTHREAD_NUMBER", "1")
    # glibc raises its mmap threshold after each large free, and MUMPS's
    # blocks then come back fragmented from the heap: a rank's peak memory
    # nearly doubled from the second refactorization on. Held at 8 MiB from
    # the second factorization on (the first runs lower under glibc's own
    # rule), unless the user tuned glibc's malloc.
    if not any(k.startswith("MALLOC_") for k in os.environ) and "malloc" not in os.environ.get("GLIBC_TUNABLES", ""):
        korvane_mpi_cpp.fix_mmap_threshold_from_second_factorization(_MMAP_THRESHOLD)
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
        with_token, token, *args, **{k: v if isinstance(v, str) else np.int64(v) for k, v in attrs}))
    ctx.set_tokens_out(mlir.TokenSet({_EFFECT: results.pop()}))
    return results


def _context_of(attrs):
    return _OPEN.get(dict(attrs).get("context"))


def _refuse_vmap(args, dims, *, target, attrs, outs, fn):
    with _agreed(_context_of(attrs), f"vmap of {fn}"):
        raise ValueError(f"korvane.mpi.{fn} does not support vmap: each call is one collective MUMPS job; loop, "
                         "or give the right-hand sides as columns of b")


def _refuse_jvp(primals, tangents, *, target, attrs, outs, fn):
    with _agreed(_context_of(attrs), f"jvp of {fn}"):
        raise ValueError(f"korvane.mpi.{fn} has no forward-mode derivative (jvp); use reverse mode (jax.grad, "
                         "jax.vjp)" if fn.endswith(("solve", "slogdet", "logdet"))
                         else f"korvane.mpi.{fn} is not differentiable")


_call_p.def_effectful_abstract_eval(_abstract)
_call_p.def_impl(functools.partial(_dispatch.apply_primitive, _call_p))
mlir.register_lowering(_call_p, _lowering, platform="cpu")
batching.primitive_batchers[_call_p] = _refuse_vmap
ad.primitive_jvps[_call_p] = _refuse_jvp


def _call(target, args, outs, fn, *, call=None, **attrs):
    attrs["call"] = call or fn
    return _call_p.bind(*args, target=target, attrs=tuple(sorted(attrs.items())),
                        outs=tuple((tuple(s), np.dtype(d)) for s, d in outs), fn=fn)


def _wide(dtype):
    """The type a call's buffers hold: float64 or complex128, or without JAX's
    64-bit mode float32 or complex64 (computed in double precision in C++)."""
    return np.dtype(jax.dtypes.canonicalize_dtype(np.complex128 if np.dtype(dtype).kind == "c" else np.float64))


_SUFFIXES = {"float64": "f64", "complex128": "c128", "float32": "f32", "complex64": "c64"}


def _suffix(dtype):
    return _SUFFIXES[np.dtype(dtype).name]


def _real(dtype):
    return np.dtype(jnp.finfo(dtype).dtype)


def _short(call):
    """The function's name in a call's description ("adjoint of cho_solve(...)")."""
    return call.split("(")[0].split()[-1]


def _name(dtype):
    return np.dtype(dtype).name


@contextlib.contextmanager
def _agreed(ctx, call):
    """Checks whose failure on any rank fails the call on every rank: a
    TypeError or ValueError raised inside is first carried, through the
    agreement, to the other ranks' paired call (so none of them waits or
    pairs with this rank's next call), and re-raised with the message every
    rank gets."""
    try:
        yield
    except (TypeError, ValueError) as e:
        if getattr(e, "_korvane_agreed", False) or ctx is None or ctx.id not in _OPEN:
            raise
        jax.effects_barrier()  # this rank's earlier calls pair first
        message = ctx._ext.refuse(ctx.id, call, str(e) or type(e).__name__)
        try:
            agreed = type(e)(message)
        except Exception:  # a subclass with another constructor
            agreed = (TypeError if isinstance(e, TypeError) else ValueError)(message)
        agreed._korvane_agreed = True
        raise agreed from None


class Context:
    """A communicator's MUMPS context (collective to make and to close).

    comm: an mpi4py intracommunicator (default ``MPI.COMM_WORLD``), duplicated
    once so that korvane's traffic never mixes with the caller's. capacity:
    how many sparsity patterns keep their MUMPS instance (per value type).
    Close it collectively with ``close()`` (or a ``with`` block); contexts
    still open are closed at exit, never by the garbage collector. The
    arguments must be the same on every rank (checked: a difference raises
    ValueError on every rank).

    Threads: making a context sets the threads of MUMPS's OpenBLAS to this
    rank's share of its cores, the cores it may run on divided among the
    ranks of comm on its node that may run on them too (4 ranks with
    ``--bind-to none`` on 16 cores: 4 each; ranks bound to one core each: 1),
    never one per core on every rank. ``KORVANE_MPI_THREADS=k`` sets k; an
    OPENBLAS_NUM_THREADS (or OMP_NUM_THREADS) of the user's own leaves
    OpenBLAS as it is. ``blas_threads`` holds the count set (None: left).

    Raises ImportError without mpi4py or the MPI module, RuntimeError when MPI
    is not running, runs below MPI_THREAD_SERIALIZED, or is not the MPI the
    module was built against.
    """

    def __init__(self, comm=None, *, capacity=4):
        MPI, ext = _modules()
        _registered()
        _exit_hooks()
        self._ext = ext
        comm = MPI.COMM_WORLD if comm is None else comm
        # The arguments agree first (the instances' eviction follows them),
        # and a bad one on any rank raises on all.
        if isinstance(capacity, bool) or not isinstance(capacity, (int, np.integer)) or capacity < 1:
            mine = (None, f"korvane.mpi.Context: capacity must be a positive int, got {capacity!r}")
        else:
            mine = (int(capacity), None)
        every = comm.allgather(mine)
        for rank, (_, problem) in enumerate(every):
            if problem:
                raise (TypeError if not isinstance(capacity, (int, np.integer)) and rank == comm.Get_rank()
                       else ValueError)(f"{problem} (on rank {rank})")
        for rank, (theirs, _) in enumerate(every):
            if theirs != every[0][0]:
                raise ValueError(f"korvane.mpi.Context: the ranks disagree on capacity: rank {rank} has capacity="
                                 f"{theirs} where rank 0 has capacity={every[0][0]}; make the context with the same "
                                 "arguments on every rank")
        self.comm = comm.Dup()
        self.rank, self.size = self.comm.Get_rank(), self.comm.Get_size()
        self.blas_threads = _blas_threads(MPI, ext, self.comm)
        self.id = ext.open_context(MPI._handleof(self.comm))
        ext.set_context_capacity(self.id, every[0][0])
        _OPEN[self.id] = self

    def close(self):
        """Collective: free the MUMPS instances and the duplicated communicator.

        Raises ValueError on every rank that takes part when a rank makes
        another call instead (the context is then forgotten without freeing)."""
        self._close(0.0)

    def _close(self, timeout):
        # Calls still running (JAX dispatches asynchronously) finish first:
        # freeing is collective, and must not meet another rank's solve.
        jax.effects_barrier()
        if _OPEN.pop(self.id, None) is not None:
            gone = self._ext.context_broken(self.id)  # another rank closed it: no collective work is left
            problem = self._ext.close_context(self.id, timeout)
            if problem:
                raise ValueError(problem)
            if not gone:
                self.comm.Free()

    def clear(self):
        """Collective: free the MUMPS instances (the next call analyses again)."""
        jax.effects_barrier()
        if self.id in _OPEN:
            problem = self._ext.close_context(self.id, 0.0, True)
            if problem:
                _OPEN.pop(self.id, None)
                raise ValueError(problem)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if kind is None:
            self.close()
            return
        # Left by an exception, perhaps on this rank alone: close only if
        # the other ranks close too, and never wait for them without end.
        try:
            self._close(float(os.environ.get("KORVANE_MPI_CLOSE_TIMEOUT", "30")))
        except ValueError as e:
            print(f"korvane.mpi: rank {self.rank} leaves the context unclosed: {e}", file=sys.stderr, flush=True)

    def __repr__(self):
        return f"korvane.mpi.Context(rank={self.rank}, size={self.size})"

    # -- checks -------------------------------------------------------------

    def _coo(self, Ai, Aj, Ax, fn, n, kind, lower, hermitian=False):
        if self.id not in _OPEN:
            raise ValueError(f"korvane.mpi.{fn}: the context is closed")
        n = _checks.order(n, f"mpi.{fn}")
        Ai, Aj, Ax = _checks.coo(Ai, Aj, Ax, f"mpi.{fn}")
        if kind == "sym" and jnp.iscomplexobj(Ax) and hermitian is not False:
            # A triangle of complex values fits a Hermitian and a complex
            # symmetric matrix; only the latter has an LDL' here, so it is said.
            if hermitian is None:
                raise TypeError(f"korvane.mpi.{fn}: complex values are read as a complex symmetric matrix "
                                "(A == A^T); pass hermitian=False to say so, or give a Hermitian matrix whole "
                                "to lu_solve")
            raise TypeError(f"korvane.mpi.{fn}: MUMPS over MPI has no Hermitian LDL'; give a Hermitian matrix "
                            "whole to lu_solve")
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
                float64; without JAX's 64-bit mode float32 in and out).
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
            TypeError, ValueError: bad input on this rank (found while
            tracing); the message names the rank, and the other ranks' paired
            call raises it too.
            jax.errors.JaxRuntimeError (ValueError on JAX's fast path), on
            every rank: a check that failed on another rank (its message,
            "(on rank r)"), "matrix is not positive definite", an index out
            of range or an entry below the diagonal on some rank (named), NaN
            or Inf values, blocks of b that do not add up to n, ranks whose
            calls differ (operation, value types of Ax or b, columns, n,
            lower or trans: the rank and both calls named) or come in
            different orders.
        """
        return self._solve("cho_solve", "pos", Ai, Aj, Ax, b, n, lower, 0)

    def ldl_solve(self, Ai, Aj, Ax, b, *, n, lower=False, hermitian=None):
        """Solve A x = b for a symmetric A that need not be definite (real,
        or complex symmetric), MUMPS's LDL' with 2x2 pivots (SYM=2). Complex
        values need ``hermitian=False`` said (one triangle would fit a
        Hermitian matrix too, which has no LDL' here: give it whole to
        lu_solve).

        Arguments, results, transformations and errors as cho_solve (values
        also complex64 or complex128); a singular matrix raises "matrix is
        singular".
        """
        return self._solve("ldl_solve", "sym", Ai, Aj, Ax, b, n, lower, 0, hermitian)

    def lu_solve(self, Ai, Aj, Ax, b, *, n, trans=0):
        """Solve A x = b, A^T x = b (trans 1) or A^H x = b (trans 2) for a
        general A, MUMPS's LU (SYM=0).

        Arguments as cho_solve, with every entry of A read (no triangle);
        trans as in korvane.lu_solve, static. Transformations and errors as
        cho_solve; trans=2 with complex values has no derivative (refused).
        """
        return self._solve("lu_solve", "general", Ai, Aj, Ax, b, n, False,
                           _checks.trans(trans, "mpi.lu_solve"))

    def _solve(self, fn, kind, Ai, Aj, Ax, b, n, lower, op, hermitian=False):
        with _agreed(self, f"{fn}(refused)"):
            Ai, Aj, Ax, n = self._coo(Ai, Aj, Ax, fn, n, kind, lower, hermitian)
            b = _checks.values(b, "b", f"mpi.{fn}")
            if jnp.ndim(b) not in (1, 2):
                raise ValueError(f"korvane.mpi.{fn}: b must have shape (m,) or (m, k), got {jnp.shape(b)}")
        dtype = jnp.result_type(Ax.dtype, b.dtype)
        column = jnp.ndim(b) == 1
        B = b.reshape(-1, 1) if column else b
        k = B.shape[1]
        static = f", lower={bool(lower)}" if kind != "general" else f", trans={op}"
        call = (f"{fn}(Ax {_name(Ax.dtype)}, b {_name(b.dtype)} with {k} column{'s' * (k != 1)}{static})")
        split = not jnp.iscomplexobj(Ax) and jnp.iscomplexobj(b)
        if split:  # a real matrix solves the real and imaginary parts, as 2k columns of one solve
            B = jnp.concatenate([B.real, B.imag], axis=1)
        wide = _wide(B.dtype)
        x = _solve_vjp(self, call, _KINDS[kind], n, op, Ai, Aj, jnp.asarray(Ax, wide), jnp.asarray(B, wide))
        if split:
            x = x[:, :k] + 1j * x[:, k:]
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

    def ldl_slogdet(self, Ai, Aj, Ax, *, n, lower=False, hermitian=None):
        """``(sign, ln |det A|)`` of a symmetric A that need not be definite, read
        as in ldl_solve; (0, -inf) for a singular matrix. Differentiable in
        real Ax (reverse mode), as cho_logdet; complex values are refused
        when differentiated. Errors (and ``hermitian=``) as ldl_solve.
        """
        return self._slogdet("ldl_slogdet", "sym", Ai, Aj, Ax, n, lower, hermitian)

    def lu_slogdet(self, Ai, Aj, Ax, *, n):
        """``(sign, ln |det A|)`` of a general A, every entry read; (0, -inf) for
        a singular matrix. Differentiable in real Ax (reverse mode): the
        gradient is inv(A)^T at this rank's entries. Errors as lu_solve.
        """
        return self._slogdet("lu_slogdet", "general", Ai, Aj, Ax, n, False)

    def _slogdet(self, fn, kind, Ai, Aj, Ax, n, lower, hermitian=False):
        with _agreed(self, f"{fn}(refused)"):
            Ai, Aj, Ax, n = self._coo(Ai, Aj, Ax, fn, n, kind, lower, hermitian)
        wide = _wide(Ax.dtype)
        call = f"{fn}(Ax {_name(Ax.dtype)}" + (f", lower={bool(lower)})" if kind != "general" else ")")
        sign, logabs = _slogdet_vjp(self, call, _KINDS[kind], n, Ai, Aj, jnp.asarray(Ax, wide))
        real = jnp.finfo(Ax.dtype).dtype
        return sign.astype(Ax.dtype), logabs.astype(real)

    def ldl_inertia(self, Ai, Aj, Ax, *, n, lower=False):
        """(3,) int64 (positive, negative, zero) eigenvalue counts of a real
        symmetric A read as in ldl_solve, the same on every rank, from the
        signs of MUMPS's pivots with the root node on one process
        (ICNTL(13)=1: exact). Works under jit; not differentiable. Errors as
        ldl_solve; complex values raise TypeError.
        """
        with _agreed(self, "ldl_inertia(refused)"):
            Ai, Aj, Ax, n = self._coo(Ai, Aj, Ax, "ldl_inertia", n, "sym", lower)
            if jnp.iscomplexobj(Ax):
                raise TypeError("korvane.mpi.ldl_inertia: the inertia is defined for real symmetric matrices")
        wide = _wide(Ax.dtype)
        counts = np.dtype(jax.dtypes.canonicalize_dtype(np.int64))
        (out,) = _call(f"mpi_inertia_{_suffix(wide)}", (Ai, Aj, jnp.asarray(Ax, wide)), [((3,), counts)],
                       "ldl_inertia", call=f"ldl_inertia(Ax {_name(Ax.dtype)}, lower={bool(lower)})",
                       context=self.id, kind=_KINDS["sym"], n=n)
        return out

    def analyse(self, Ai, Aj, *, n, kind="pos", lower=False):
        """MUMPS's analysis alone (JOB=1, no factorization) of the matrix
        whose entries the ranks hold, with the settings and the ordering the
        solves use (chosen the same way, by the analysis' flop count): its
        predictions for factorizing it on this communicator's ranks, as the
        solves do, the same dict on every rank: max_megabytes
        (the largest rank's memory, in core), total_megabytes, flops and
        factor_entries. Collective; a host call (not under jit). An LU on
        a one-rank communicator is predicted without the matching its
        solves compute from the values (MUMPS's ICNTL(6)), which it has not:
        those solves may do fewer flops (34.4 against 39.6 GFLOP on a 40^3
        convection-diffusion matrix).

        Ai, Aj: this rank's global indices (NumPy integers); kind: "pos",
        "sym" or "general" as the solve functions read the matrix; n: the
        order. Raises ValueError for bad indices on any rank.
        """
        with _agreed(self, "analyse(refused)"):
            if self.id not in _OPEN:
                raise ValueError("korvane.mpi.analyse: the context is closed")
            if kind not in _KINDS:
                raise ValueError(f"korvane.mpi.analyse: kind must be one of {', '.join(map(repr, _KINDS))}, "
                                 f"got {kind!r}")
            Ai = np.ascontiguousarray(_checks.indices(np.asarray(Ai), "Ai", "mpi.analyse"), np.int32)
            Aj = np.ascontiguousarray(_checks.indices(np.asarray(Aj), "Aj", "mpi.analyse"), np.int32)
            n = _checks.order(n, "mpi.analyse")
            if Ai.shape != Aj.shape or Ai.ndim != 1:
                raise ValueError(f"korvane.mpi.analyse: Ai and Aj must be one-dimensional, of one length, got "
                                 f"shapes {Ai.shape}, {Aj.shape}")
        if kind != "general" and lower:
            Ai, Aj = Aj, Ai
        jax.effects_barrier()
        return self._ext.analyse(self.id, f"analyse(kind={kind!r}, lower={bool(lower)})", _KINDS[kind], n, Ai, Aj)

    def gather(self, block, *, n):
        """Every rank's block of rows (m, ...) stacked in rank order: the
        whole (n, ...) array on every rank (MPI_Allgatherv). Works under
        jit; differentiable in reverse mode.

        Gradients: a value the same on every rank (gather's result, the
        log-determinants) is one quantity, whose cotangent is the mean of the
        ranks' cotangents; a rank's blocks of x and b and its share of Ax are
        its own, and their terms add over the ranks. So a loss that every
        rank computes alike from gathered values or ln|det A| gets the
        gradient of one copy, equal to one process's whatever the number of
        ranks, and per-rank losses from the blocks (sum(x_block ** 2)) add
        up to the loss of the whole. A per-rank term computed from gathered
        values counts 1/size: multiply it by size to sum such terms."""
        with _agreed(self, "gather(refused)"):
            if self.id not in _OPEN:
                raise ValueError("korvane.mpi.gather: the context is closed")
            n = _checks.order(n, "mpi.gather")
            block = _checks.values(block, "block", "mpi.gather")
            if jnp.ndim(block) < 1:
                raise ValueError(f"korvane.mpi.gather: block must have shape (m, ...), got {jnp.shape(block)}")
        wide = _wide(block.dtype)
        flat = jnp.asarray(block, wide).reshape(block.shape[0], -1)
        out = _gather(self, n, flat)
        return out.reshape((n,) + block.shape[1:]).astype(block.dtype)


_OPEN = {}
_THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS")


def _blas_threads(MPI, ext, comm):
    """Collective: this rank's share of the cores it may run on, among the
    ranks of the communicator on its node that may run on the same cores
    (MPI_Comm_split_type's shared-memory split); MUMPS's OpenBLAS gets that
    many threads, instead of one per core on every rank. KORVANE_MPI_THREADS
    sets the count; OPENBLAS_NUM_THREADS (or OMP_NUM_THREADS) set by the user
    leaves OpenBLAS alone. Returns the count set, or None."""
    node = comm.Split_type(MPI.COMM_TYPE_SHARED)
    try:
        mine = frozenset(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else frozenset(
            range(os.cpu_count() or 1))
        every = node.allgather(mine)
    finally:
        node.Free()
    chosen = os.environ.get("KORVANE_MPI_THREADS", "").strip()
    if chosen and not chosen.isdigit():  # never a rank-local error in a collective constructor
        print(f"korvane.mpi: ignoring KORVANE_MPI_THREADS={chosen!r} (not a count)", file=sys.stderr, flush=True)
        chosen = ""
    if chosen:
        threads = int(chosen)
    elif any(os.environ.get(v) for v in _THREAD_VARIABLES):
        return None
    else:
        sharing = sum(1 for theirs in every if theirs & mine)
        threads = max(1, len(mine) // max(sharing, 1))
    ext.set_blas_threads(max(1, threads))
    return max(1, threads)


def _abort(MPI):
    sys.stdout.flush()
    sys.stderr.flush()
    MPI.COMM_WORLD.Abort(1)


@functools.lru_cache(maxsize=None)
def _exit_hooks():
    """Installed with the first Context, after mpi4py.MPI's import (so the
    exit hook runs before mpi4py finalizes MPI)."""
    from mpi4py import MPI
    previous = sys.excepthook

    def uncaught(kind, value, tb):
        # An exception that leaves a rank must not leave the others waiting
        # in a collective call (nor wait for them in a collective close).
        # One process alone has no one waiting: its contexts stay open (an
        # interactive session goes on after an error).
        previous(kind, value, tb)
        if MPI.Is_initialized() and not MPI.Is_finalized() and MPI.COMM_WORLD.Get_size() > 1:
            _OPEN.clear()
            _abort(MPI)

    sys.excepthook = uncaught

    @atexit.register
    def _close_all():
        # A normal exit: every rank frees its instances collectively while
        # MPI still runs; a close that meets another rank's call ends the job.
        for context in list(_OPEN.values()):
            try:
                context.close()
            except ValueError as e:
                print(f"korvane.mpi: rank {context.rank} at exit: {e}", file=sys.stderr, flush=True)
                _OPEN.clear()
                _abort(MPI)
    return True


# -- derivatives --------------------------------------------------------------

def _raw_solve(ctx, call, kind, n, op, Ai, Aj, Ax, B):
    (x,) = _call(f"mpi_solve_{_suffix(Ax.dtype)}", (Ai, Aj, Ax, B), [(B.shape, Ax.dtype)], _short(call),
                 call=call, context=ctx.id, kind=kind, n=n, op=op)
    return x


def _raw_gather(ctx, n, block, call="gather"):
    (out,) = _call(f"mpi_gather_{_suffix(block.dtype)}", (block,), [((n, block.shape[1]), block.dtype)], "gather",
                   call=f"{call}({_name(block.dtype)} with {block.shape[1]} column{'s' * (block.shape[1] != 1)})", context=ctx.id, n=n)
    return out


@functools.partial(jax.custom_vjp, nondiff_argnums=(0, 1))
def _gather(ctx, n, block):
    return _raw_gather(ctx, n, block)


def _gather_fwd(ctx, n, block):
    return _raw_gather(ctx, n, block), block.shape[0]


def _gather_bwd(ctx, n, m, ct):
    # The gathered array is one quantity held on every rank: its cotangent is
    # the mean of the ranks' (a loss every rank computes alike counts once,
    # as in one process), and each rank keeps its rows of it.
    total = _raw_gather(ctx, n * ctx.size, ct)  # every rank's whole cotangent, stacked
    mean = total.reshape(ctx.size, n, -1).sum(axis=0) / ctx.size
    start = _row_start(ctx, m)
    return (jax.lax.dynamic_slice_in_dim(mean, start, m),)


_gather.defvjp(_gather_fwd, _gather_bwd)


def _row_start(ctx, m):
    """The first global row of this rank's block (the ranks' m gathered)."""
    # m in two 12-bit-or-more parts, exact in float32 too (without 64-bit mode)
    parts = jnp.array([[m // 4096, m % 4096]], _wide(np.float64))
    counts = _raw_gather(ctx, ctx.size, parts).astype(jnp.int32)
    counts = counts[:, 0] * 4096 + counts[:, 1]
    return jnp.sum(jnp.where(jnp.arange(ctx.size) < ctx.rank, counts, 0)).astype(jnp.int32)


@functools.partial(jax.custom_vjp, nondiff_argnums=(0, 1, 2, 3, 4))
def _solve_vjp(ctx, fn, kind, n, op, Ai, Aj, Ax, B):
    return _raw_solve(ctx, fn, kind, n, op, Ai, Aj, Ax, B)


def _solve_fwd(ctx, fn, kind, n, op, Ai, Aj, Ax, B):
    x = _raw_solve(ctx, fn, kind, n, op, Ai, Aj, Ax, B)
    return x, (Ai, Aj, Ax, x)


def _solve_bwd(ctx, fn, kind, n, op, residuals, ct):
    Ai, Aj, Ax, x = residuals
    with _agreed(ctx, f"gradient of {fn}(refused)"):
        if op == 2 and jnp.iscomplexobj(Ax):
            raise ValueError(f"korvane.mpi.{_short(fn)} is not differentiable with trans=2 on complex values")
    # x = A^-1 b (op 0) or A^-T b (op 1): the adjoint solves with the other.
    lam = _raw_solve(ctx, f"adjoint of {fn}", kind, n, 0 if op else (1 if kind == 0 else 0), Ai, Aj, Ax, ct)
    X, L = _raw_gather(ctx, n, x), _raw_gather(ctx, n, lam)
    rows, cols = (Aj, Ai) if op else (Ai, Aj)  # A^T's entry (j, i) is A's (i, j)
    dAx = -jnp.sum(L[rows] * X[cols], axis=1)
    if kind != 0:  # one triangle of a symmetric matrix: an off-diagonal entry stands for two
        dAx = dAx - jnp.where(Ai != Aj, jnp.sum(L[Aj] * X[Ai], axis=1), 0)
    return (None, None, dAx.astype(Ax.dtype), lam)


_solve_vjp.defvjp(_solve_fwd, _solve_bwd)


def _raw_slogdet(ctx, fn, kind, n, Ai, Aj, Ax):
    return _call(f"mpi_slogdet_{_suffix(Ax.dtype)}", (Ai, Aj, Ax), [((), Ax.dtype), ((), _real(Ax.dtype))],
                 _short(fn), call=fn, context=ctx.id, kind=kind, n=n)


@functools.partial(jax.custom_vjp, nondiff_argnums=(0, 1, 2, 3))
def _slogdet_vjp(ctx, fn, kind, n, Ai, Aj, Ax):
    return tuple(_raw_slogdet(ctx, fn, kind, n, Ai, Aj, Ax))


def _slogdet_fwd(ctx, fn, kind, n, Ai, Aj, Ax):
    out = tuple(_raw_slogdet(ctx, fn, kind, n, Ai, Aj, Ax))
    return out, (Ai, Aj, Ax)


def _slogdet_bwd(ctx, fn, kind, n, residuals, ct):
    Ai, Aj, Ax = residuals
    with _agreed(ctx, f"gradient of {fn}(refused)"):
        if jnp.iscomplexobj(Ax):
            raise ValueError(f"korvane.mpi.{_short(fn)} is not differentiable for complex values here")
    _, ct_logabs = ct
    # ln|det A| is one quantity held on every rank: its cotangent is the mean
    # of the ranks' (the same convention as gather's).
    ct_logabs = jnp.mean(_raw_gather(ctx, ctx.size, jnp.reshape(ct_logabs, (1, 1)).astype(_real(Ax.dtype))))
    (inverse,) = _call(f"mpi_inverse_{_suffix(Ax.dtype)}", (Ai, Aj, Ax), [(Ai.shape, Ax.dtype)], _short(fn),
                       call=f"gradient of {fn}", context=ctx.id, kind=kind, n=n)  # inv(A) at (Aj, Ai)
    if kind != 0:
        inverse = jnp.where(Ai != Aj, 2 * inverse, inverse)
    return (None, None, ct_logabs * inverse)


_slogdet_vjp.defvjp(_slogdet_fwd, _slogdet_bwd)
