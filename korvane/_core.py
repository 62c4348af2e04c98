"""Core custom-call operations with leading batch dimensions and vmap rules.

Shapes: Ai, Aj (nnz,); Ax (*B, nnz); b (*B, n) or (*B, n, k); tokens (*B, 2).
"""
import functools

import jax
import jax.numpy as jnp
import numpy as np
from jax.custom_batching import custom_vmap

from korvane import _ffi
from korvane._batching import cached, flatten_batch, fold_columns, sequential, sharded_batch
from korvane._engines import ENGINES, family_engine

# The engine of the selected inversions below (a symmetric positive definite matrix's).
_CHOLESKY = family_engine("cholesky").name


def raw(name, throw):
    """The raw call _ffi.<name>: as it is (throw=True: a numerical failure
    raises), or called with throw=False, its status dropped: a failed
    element's floating results are NaN and a failed factorization's token is
    the empty one (so a factor's status stays in its token)."""
    call = getattr(_ffi, name)
    if throw:
        return call

    def data(*args, **kwargs):
        *results, _ = call(*args, throw=False, **kwargs)
        return results[0] if len(results) == 1 else tuple(results)

    return data


def _typed(op):
    """op with its results typed as varying over every mesh axis its operands
    vary over: custom_vmap drops that type inside shard_map, and the
    derivative rules around the op need it."""

    def call(*args):
        axes = frozenset().union(*(_vma(a) for a in args))
        out = op(*args)
        return jax.tree_util.tree_map(lambda x: _to_vma(x, axes), out) if axes else out

    return call


@cached
def coo_solve(engine, op, throw=True):
    """x = A^-1 b (or the engine's system op) for every batch element."""

    @custom_vmap
    def f(Ai, Aj, Ax, b):
        nb = Ax.ndim - 1
        if nb == 0:
            return raw("solve", throw)(engine, Ai, Aj, Ax, b, op)
        x = raw("solve_batched", throw)(engine, Ai, Aj, flatten_batch(Ax, nb), flatten_batch(b, nb), op)
        return x.reshape(b.shape)

    @f.def_vmap
    def rule(axis_size, in_batched, Ai, Aj, Ax, b):
        ai_b, aj_b, ax_b, b_b = in_batched
        if ai_b or aj_b:
            return sequential(f, axis_size, in_batched, (Ai, Aj, Ax, b)), True
        if ax_b:
            if not b_b:
                b = jnp.broadcast_to(b, (axis_size,) + b.shape)
            return f(Ai, Aj, Ax, b), True
        if Ax.ndim == 1:  # one matrix: the batch is solved where it lies
            return coo_solve_stacked(engine, op, throw)(Ai, Aj, Ax, b), True
        core = b.ndim - 1 - (Ax.ndim - 1)
        return fold_columns(b, core, lambda bb: f(Ai, Aj, Ax, bb)), True

    return _typed(f)


def _stacked(stacked_call, plain):
    """A custom_vmap op x = stacked_call(*pattern, b) for right-hand sides b
    (s, n) or (s, n, k) stacked on the leading axis, one matrix (the pattern
    operands: indices and values, or a token). plain(*pattern, b) is the
    unbatched op, which serves when a vmap batches the matrix as well."""

    def unstacked(*args):  # the same through the plain op, b's stack moved into columns
        *pattern, b = args
        return fold_columns(b, b.ndim - 1, lambda bb: plain(*pattern, bb))

    @custom_vmap
    def f(*args):
        return stacked_call(*args)

    @f.def_vmap
    def rule(axis_size, in_batched, *args):
        *pattern, b = args
        if not any(in_batched[:-1]):
            # One more stacking axis: merged with the next, still one matrix.
            x = f(*pattern, b.reshape((-1,) + b.shape[2:]))
            return x.reshape(b.shape), True
        return jax.vmap(unstacked, in_axes=tuple(0 if t else None for t in in_batched))(*args), True

    # Untyped: it serves inside the batching rules of the plain ops, whose
    # results are typed by the rules' callers (typing them here too would
    # make the callers' cast meet a value already varying, inside shard_map).
    return f


@cached
def coo_solve_stacked(engine, op, throw=True):
    return _stacked(lambda Ai, Aj, Ax, b: raw("solve_stacked", throw)(engine, Ai, Aj, Ax, b, op),
                    coo_solve(engine, op, throw))


@cached
def coo_logdet(engine, n, throw=True):
    @custom_vmap
    def f(Ai, Aj, Ax):
        nb = Ax.ndim - 1
        if nb == 0:
            return raw("logdet", throw)(engine, Ai, Aj, Ax, n)
        return raw("logdet_batched", throw)(engine, Ai, Aj, flatten_batch(Ax, nb), n).reshape(Ax.shape[:-1])

    @f.def_vmap
    def rule(axis_size, in_batched, Ai, Aj, Ax):
        if in_batched[0] or in_batched[1]:
            return sequential(f, axis_size, in_batched, (Ai, Aj, Ax)), True
        return f(Ai, Aj, Ax), True

    return _typed(f)


def _looped(call):
    """A custom_vmap op without a batched target: batches become a loop."""

    @custom_vmap
    def f(*args):
        return call(*args)

    @f.def_vmap
    def rule(axis_size, in_batched, *args):
        out = sequential(f, axis_size, in_batched, args)
        return out, jax.tree_util.tree_map(lambda _: True, out)  # every result is batched

    return _typed(f)


@cached
def slogdet(engine, n, throw=True):
    return _looped(lambda Ai, Aj, Ax: raw("slogdet", throw)(engine, Ai, Aj, Ax, n))


@cached
def token_slogdet(engine, dtype, throw=True):
    like = np.zeros((), dtype)
    return _looped(lambda token: raw("slogdet_factor", throw)(engine, token, like))


@cached
def rcond(engine, n, fn, throw=True):
    """LAPACK's reciprocal condition number in the 1-norm, 1 / (||A||_1
    ||inv(A)||_1): the norm of A from its entries (norm(Ai, Aj, Ax)), that
    of inv(A) estimated from the cached factorization by a few solves. An
    estimate, so not differentiable."""
    estimate = _looped(lambda Ai, Aj, Ax: raw("inverse_norm", throw)(engine, Ai, Aj, Ax, n))
    return not_differentiable(fn, "it is an estimate")(
        lambda Ai, Aj, Ax: reciprocal_condition(norm1(engine, Ai, Aj, Ax, n), estimate(Ai, Aj, Ax), throw))


@cached
def token_rcond(engine, dtype, n, fn, throw=True):
    like = np.zeros((), dtype)
    estimate = _looped(lambda token: raw("inverse_norm_factor", throw)(engine, token, like))
    return not_differentiable(fn, "it is an estimate")(
        lambda token, Ai, Aj, Ax: reciprocal_condition(norm1(engine, Ai, Aj, Ax, n), estimate(token), throw))


def reciprocal_condition(norm_a, norm_inv, throw=True):
    rcond = jnp.where((norm_a > 0) & (norm_inv > 0), 1 / (norm_a * norm_inv), 0).astype(norm_inv.dtype)
    # A failed factorization's estimate is NaN, and so is its rcond (not 0, a singular matrix's).
    return rcond if throw else jnp.where(jnp.isnan(norm_inv), norm_inv, rcond)


def norm1(engine, Ai, Aj, Ax, n):
    """||A||_1, the largest column sum of |A|; for the one-triangle engines
    (CHOLMOD, MUMPS's LDL') of the matrix its triangle read (the upper one here)
    stands for, each off-diagonal entry counting in its column and its mirror's."""
    mag = jnp.abs(Ax)
    if ENGINES[engine].triangle:
        upper = Ai <= Aj
        sums = jnp.zeros(Ax.shape[:-1] + (n,), mag.dtype).at[..., Aj].add(jnp.where(upper, mag, 0))
        sums = sums.at[..., Ai].add(jnp.where(Ai < Aj, mag, 0))
    else:
        sums = jnp.zeros(Ax.shape[:-1] + (n,), mag.dtype).at[..., Aj].add(mag)
    return jnp.max(sums, axis=-1, initial=0)


def _entries(one, batched):
    """A custom_vmap op of (Ai, Aj, Ax, *values) whose results lead with Ax's
    batch dimensions (one value per entry, or per matrix): one(...) for one
    matrix, batched(...) for value rows (batch, nnz) of one pattern (the
    further value operands alike), on the workers. Batched indices become a
    loop."""

    @custom_vmap
    def f(Ai, Aj, Ax, *more):
        nb = Ax.ndim - 1
        if nb == 0:
            return one(Ai, Aj, Ax, *more)
        rows = [flatten_batch(v, nb) for v in (Ax, *more)]
        return jax.tree_util.tree_map(lambda r: r.reshape(Ax.shape[:-1] + r.shape[1:]), batched(Ai, Aj, *rows))

    @f.def_vmap
    def rule(axis_size, in_batched, Ai, Aj, Ax, *more):
        # Batched indices loop; so does a batch explicitly sharded over a
        # mesh (each device over its own slice), whose derivatives JAX's
        # transposition of the batched call does not carry.
        if in_batched[0] or in_batched[1] or sharded_batch((Ax, *more))[0] is not None:
            out = sequential(f, axis_size, in_batched, (Ai, Aj, Ax, *more))
        else:
            values = [v if bt else jnp.broadcast_to(v, (axis_size,) + v.shape)
                      for v, bt in zip((Ax, *more), in_batched[2:])]
            out = f(Ai, Aj, *values)
        return out, jax.tree_util.tree_map(lambda _: True, out)

    return _typed(f)


@cached
def selinv(n, throw=True):
    return _entries(lambda Ai, Aj, Ax: raw("selinv", throw)(Ai, Aj, Ax, n),
                    lambda Ai, Aj, Ax: raw("selinv_batched", throw)(Ai, Aj, Ax, n)[0])


@cached
def selinv_logdet(n, throw=True):
    """(Z at the entries, ln det) of a symmetric positive definite matrix
    from one factorization, batches included (a gradient's value with the
    selected inverse it needs)."""
    return _entries(lambda Ai, Aj, Ax: (raw("selinv", throw)(Ai, Aj, Ax, n),
                                        raw("logdet", throw)(_CHOLESKY, Ai, Aj, Ax, n)),
                    lambda Ai, Aj, Ax: raw("selinv_batched", throw)(Ai, Aj, Ax, n))


def trusted_or_exact(one, batched, exact):
    """An _entries op of (Ai, Aj, Ax) from one/batched, whose last result
    says per matrix whether the others can be trusted; where one cannot,
    exact(Ai, Aj, Ax) (one matrix) answers for the whole call instead. The
    choice is a cond inside the batching rule, so a batch never pays for
    both paths."""
    def pick(result, Ai, Aj, Ax, exact_call):
        *out, trusted = result
        return jax.lax.cond(jnp.all(trusted == 1), lambda: tuple(out), lambda: tuple(exact_call(Ai, Aj, Ax)))

    return _entries(lambda Ai, Aj, Ax: pick(one(Ai, Aj, Ax), Ai, Aj, Ax, exact),
                    lambda Ai, Aj, Ax: pick(batched(Ai, Aj, Ax), Ai, Aj, Ax,
                                            lambda i, j, rows: jax.vmap(lambda x: exact(i, j, x))(rows)))


@cached
def logdet_grad(engine, n, throw=True):
    return _entries(lambda Ai, Aj, Ax: raw("logdet_grad", throw)(engine, Ai, Aj, Ax, n),
                    lambda Ai, Aj, Ax: raw("logdet_grad_batched", throw)(engine, Ai, Aj, Ax, n))


@cached
def selinv_tangent(n, fold, throw=True):
    return _entries(lambda Ai, Aj, Ax, dAx: raw("selinv_jvp", throw)(Ai, Aj, Ax, dAx, n, fold)[1],
                    lambda Ai, Aj, Ax, dAx: raw("selinv_jvp_batched", throw)(Ai, Aj, Ax, dAx, n, fold)[1])


@cached
def factor(engine, n, throw=True):
    return _entries(lambda Ai, Aj, Ax: raw("factor", throw)(engine, Ai, Aj, Ax, n),
                    lambda Ai, Aj, Ax: raw("factor_batched", throw)(engine, Ai, Aj, Ax, n))


def _vma(x):
    # The mesh axes x varies over inside shard_map: empty elsewhere, and on
    # JAX versions without varying-axis types (aval.vma in some releases,
    # aval.mat.varying in later ones).
    if not hasattr(jax, "typeof"):
        return frozenset()
    aval = jax.typeof(x)
    axes = getattr(aval, "vma", None)
    if axes is None:
        axes = getattr(getattr(aval, "mat", None), "varying", None)
    return frozenset(axes or ())


def same_vma(*arrays):
    """The arrays, each made varying over every mesh axis any of them varies
    over. Inside shard_map the pattern is usually invariant and the values
    varying; the custom calls and the vmap and derivative rules around them
    need one type for all of their operands."""
    axes = frozenset().union(*(_vma(a) for a in arrays))
    if not axes:
        return arrays
    return tuple(_to_vma(a, axes) for a in arrays)


def _to_vma(x, axes):
    missing = axes - _vma(x)
    return jax.lax.pcast(x, tuple(sorted(missing)), to="varying") if missing else x


@functools.partial(jax.jit, static_argnames=("engine", "n", "throw"))
def factor_token(Ai, Aj, Ax, engine, n, throw=True):
    """The factor token of (Ai, Aj, Ax), empty where the factorization failed
    (throw=False); derivatives go through the factor object's own COO
    leaves, not through the token."""
    Ai, Aj, Ax = same_vma(Ai, Aj, Ax)
    return factor(engine, n, throw)(Ai, Aj, jax.lax.stop_gradient(Ax))


@cached
def updown_solve(mode, downdate, throw=True):
    return _looped(lambda Ai, Aj, Ax, C, b: raw("updown_solve", throw)(Ai, Aj, Ax, C, b, mode, downdate))


@cached
def token_solve_stacked(engine, op, throw=True):
    return _stacked(lambda token, b: raw("solve_factor_stacked", throw)(engine, token, b, op),
                    token_solve(engine, op, throw))


@cached
def token_solve(engine, op, throw=True):
    @custom_vmap
    def f(token, b):
        nb = token.ndim - 1
        if nb == 0:
            return raw("solve_factor", throw)(engine, token, b, op)
        x = raw("solve_factor_batched", throw)(engine, flatten_batch(token, nb), flatten_batch(b, nb), op)
        return x.reshape(b.shape)

    @f.def_vmap
    def rule(axis_size, in_batched, token, b):
        t_b, b_b = in_batched
        if t_b:
            if not b_b:
                b = jnp.broadcast_to(b, (axis_size,) + b.shape)
            return f(token, b), True
        if token.ndim == 1:  # one factor: the batch is solved where it lies
            return token_solve_stacked(engine, op, throw)(token, b), True
        core = b.ndim - 1 - (token.ndim - 1)
        return fold_columns(b, core, lambda bb: f(token, bb)), True

    return _typed(f)


@cached
def token_logdet(engine, dtype, throw=True):
    like = np.zeros((), dtype)

    @custom_vmap
    def f(token):
        nb = token.ndim - 1
        if nb == 0:
            return raw("logdet_factor", throw)(engine, token, like)
        return raw("logdet_factor_batched", throw)(engine, flatten_batch(token, nb), like).reshape(token.shape[:-1])

    @f.def_vmap
    def rule(axis_size, in_batched, token):
        return f(token), True

    return _typed(f)


def with_values_jvp(primal, tangent):
    """primal(*args), whose last argument is the values Ax, differentiable in
    Ax with the tangent tangent(*args, dAx, out) (other arguments: none)."""

    @jax.custom_jvp
    def f(*args):
        return primal(*args)

    @f.defjvp
    def _jvp(primals, tangents):
        out = f(*primals)
        return out, tangent(*primals, tangents[-1], out)

    return f


def upper_weights(Ai, Aj, dtype=None):
    """Each entry's count in a symmetric matrix read from its upper triangle:
    2 above the diagonal (itself and its mirror), 1 on it, 0 below."""
    weight = jnp.where(Ai < Aj, 2.0, jnp.where(Ai == Aj, 1.0, 0.0))
    return weight if dtype is None else weight.astype(dtype)


def with_joint_jvp(primal, joint, tangent):
    """primal(Ai, Aj, Ax); differentiated in Ax, its value and what its
    tangent needs come from one call, joint(Ai, Aj, Ax) -> (aux, value), and
    the tangent is tangent(Ai, Aj, aux, value, dAx)."""

    @jax.custom_jvp
    def f(Ai, Aj, Ax):
        return primal(Ai, Aj, Ax)

    @f.defjvp
    def _jvp(primals, tangents):
        Ai, Aj, Ax = primals
        aux, value = joint(Ai, Aj, Ax)
        return value, tangent(Ai, Aj, aux, value, tangents[-1])

    return f


def linear_map(frozen, v, forward, transpose):
    """forward(v) declared linear in v, with transpose(w) its transpose, for
    maps that JAX cannot see are linear (a custom call, scaling that depends
    on v). lax.custom_linear_solve carries it (the "solve" of the identity);
    the identity carries the values `frozen` that the map depends on, so that
    a further derivative in them reaches a refusal wrapped around them
    instead of being dropped."""
    one = 1 + 0 * jnp.real(jnp.sum(frozen))
    return jax.lax.custom_linear_solve(lambda x: x * one.astype(x.dtype), v, solve=lambda _, r: forward(r),
                                       transpose_solve=lambda _, w: transpose(w))


@cached
def _refusing_jvp(f, fn_name, why):
    g = jax.custom_jvp(f)

    @g.defjvp
    def _jvp(primals, tangents):
        raise ValueError(f"korvane.{fn_name} is not differentiable: {why}")

    return g


def _identity(x):
    return x


def refuse_derivatives(x, fn_name, why):
    """x itself, with any derivative through it refused by name: for values
    that a derivative rule closes over where one order more is not
    implemented."""
    return not_differentiable(fn_name, why)(_identity)(x)


def not_differentiable(fn_name, why):
    """Wraps f (a cached op) so that any derivative through it raises a clear
    error; the wrapper is made once per op, not on every call."""
    return lambda f: _refusing_jvp(f, fn_name, why)


def hermitian_solve(matvec, b, solve):
    """x = A^-1 b through lax.custom_linear_solve for a symmetric (real) or
    Hermitian (complex) A, differentiable in b and, through matvec, in the
    values. JAX transposes without conjugating, and A^T = conj(A) for a
    Hermitian A: its transpose solve is conj(solve(conj(r)))."""
    if jnp.iscomplexobj(b):
        return jax.lax.custom_linear_solve(matvec, b, solve=lambda _, r: solve(r),
                                           transpose_solve=lambda _, r: solve(r.conj()).conj())
    return jax.lax.custom_linear_solve(matvec, b, solve=lambda _, r: solve(r), symmetric=True)


def general_solve(matvec, b, solve_op, trans):
    """x = op(A)^-1 b for op(A) = A, A^T, A^H (trans 0, 1, 2), where
    solve_op(t) solves with op t. The transpose of A^H is conj(A), solved as
    conj(solve(conj(r)))."""
    if trans == 2:
        transpose = lambda _, r: solve_op(0)(r.conj()).conj()  # noqa: E731
    else:
        transpose = lambda _, r: solve_op(1 - trans)(r)  # noqa: E731
    return jax.lax.custom_linear_solve(matvec, b, solve=lambda _, r: solve_op(trans)(r), transpose_solve=transpose)


def sym_matvec(Ai, Aj, Ax, v):
    """A v for the symmetric (real) or Hermitian (complex) matrix held in the
    upper triangle of (Ai, Aj, Ax): the strict lower triangle mirrors it,
    conjugated, and only the diagonal's real part counts, as the solver reads it."""
    upper = jnp.where(Ai < Aj, Ax, jnp.where(Ai == Aj, Ax.real.astype(Ax.dtype), 0))
    strict = jnp.where(Ai < Aj, Ax.conj(), 0)
    expand = (slice(None),) + (None,) * (v.ndim - 1)
    # Scattered into zeros shaped and sharded like v, so that a batch sharded
    # over a mesh keeps its sharding.
    y = jnp.zeros_like(v).at[Ai].add(upper[expand] * v[Aj])
    return y.at[Aj].add(strict[expand] * v[Ai])


def hermitian_real_form(n, Ai, Aj, Ax):
    """(Ri, Rj, Rx): the upper triangle of the real symmetric [[B, -C], [C, B]]
    of order 2n, for the Hermitian A = B + iC whose upper triangle (Ai, Aj,
    Ax) holds; its eigenvalues are A's, each twice, and its inverse is
    [[X, -Y], [Y, X]] for inv(A) = X + iY (entry k's X at Rx[k], its -Y at
    Rx[2 nnz + k]). Entries below the diagonal, which mirror the upper ones,
    become zeros on the diagonal; a diagonal entry's imaginary part lands
    below the diagonal at (i + n, i), whose mirror (i, i + n) holds 0: the
    solvers' symmetry check refuses it instead of dropping it (and the
    factorization, which does not read it, gives it no derivative)."""
    upper, strict, diag = Ai <= Aj, Ai < Aj, Ai == Aj
    i, j = jnp.where(upper, Ai, Aj), Aj
    re = jnp.where(upper, jnp.real(Ax), 0)
    im = jnp.where(strict, jnp.imag(Ax), 0)
    d = jnp.where(diag, jnp.imag(Ax), 0)
    Ri = jnp.concatenate([i, i + n, i, j, jnp.where(diag, i + n, j + n)])
    Rj = jnp.concatenate([j, j + n, j + n, i + n, jnp.where(diag, i, j + n)])
    return Ri, Rj, jnp.concatenate([re, re, -im, im, d])


def symmetric_matvec(Ai, Aj, Ax, v):
    """A v for the symmetric (real or complex, not Hermitian) matrix held in
    the upper triangle of (Ai, Aj, Ax): the strict lower triangle mirrors it."""
    upper = jnp.where(Ai <= Aj, Ax, 0)
    strict = jnp.where(Ai < Aj, Ax, 0)
    expand = (slice(None),) + (None,) * (v.ndim - 1)
    y = jnp.zeros_like(v).at[Ai].add(upper[expand] * v[Aj])
    return y.at[Aj].add(strict[expand] * v[Ai])


def symmetric_solve(Ai, Aj, Ax, b, solve):
    """x = A^-1 b for a symmetric A (A^T = A, complex ones too): one
    factorization serves the solve and its transpose."""
    return jax.lax.custom_linear_solve(lambda v: symmetric_matvec(Ai, Aj, Ax, v), b, solve=lambda _, r: solve(r),
                                       symmetric=True)


@cached
def inertia(engine, n, fn, throw=True):
    return not_differentiable(fn, "it counts eigenvalues")(
        _looped(lambda Ai, Aj, Ax: raw("inertia", throw)(engine, Ai, Aj, Ax, n)))


@cached
def token_inertia(engine, dtype, fn, throw=True):
    like = np.zeros((), dtype)
    return not_differentiable(fn, "it counts eigenvalues")(
        _looped(lambda token: raw("inertia_factor", throw)(engine, token, like)))


def matvec(Ai, Aj, Ax, v, trans=0):
    """A v (trans 0), A^T v (1) or A^H v (2) for the general matrix (Ai, Aj,
    Ax); repeated entries add."""
    rows, cols = (Aj, Ai) if trans else (Ai, Aj)
    if trans == 2:
        Ax = Ax.conj()
    expand = (slice(None),) + (None,) * (v.ndim - 1)
    return jnp.zeros_like(v).at[rows].add(Ax[expand] * v[cols])
