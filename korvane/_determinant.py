"""The derivative rules of the determinants that LU and LDL' share: inv(A) at
the entries from a selected inversion of the engine's inverting factors (the
gradient of ln|det A|), its derivative from one of a block matrix of order
2n (the Hessian), and the determinants' tangents from trace(inv(A) dA)."""
import jax.numpy as jnp

from korvane import _core
from korvane._batching import cached
from korvane._engines import ENGINES


@cached
def inverse_transpose_tangent(solver, n, fn, throw=True):
    """The derivative of (inv A)(j, i) at each COO entry (i, j) (the Hessian
    of ln|det A|): -(inv(A) dA inv(A))(j, i) at the entries. That is the same
    selected inversion of the block matrix [[A, s dA], [0, A]] of order 2n,
    whose inverse has -s inv(A) dA inv(A) as its upper right block;
    structural zeros at A's positions in the lower left block make the
    inversion read it there. s, a power of two, brings dA to A's magnitude
    (exact to undo). The map is its own transpose. Returns tangent(Ai, Aj,
    Ax, dAx, out), out unused."""
    def block_tangent(Ai, Aj, Ax, dAx):
        nnz = Ai.shape[0]
        big = jnp.max(jnp.abs(dAx), initial=0.0)
        ratio = jnp.max(jnp.abs(Ax), initial=0.0) / jnp.where(big > 0, big, 1.0)
        scale = jnp.exp2(jnp.round(jnp.log2(jnp.where(ratio > 0, ratio, 1.0)))).astype(big.dtype)
        Bi = jnp.concatenate([Ai, Ai + n, Ai, Ai + n])
        Bj = jnp.concatenate([Aj, Aj + n, Aj + n, Aj])
        Bx = jnp.concatenate([Ax, Ax, scale * dAx, jnp.zeros_like(Ax)])
        return _core.logdet_grad(ENGINES[solver].block_inverting, 2 * n, throw)(Bi, Bj, Bx)[3 * nnz:] / scale

    def tangent(Ai, Aj, Ax, dAx, out=None):
        frozen = _core.refuse_derivatives(Ax, fn, "its third derivative is not implemented")
        apply = lambda v: block_tangent(Ai, Aj, frozen, v)  # noqa: E731
        return _core.linear_map(frozen, dAx, apply, apply)

    return tangent


@cached
def inverse_transpose_entries(solver, n, fn, throw=True):
    """(inv A)(j, i) at each COO entry (i, j), the gradient of ln|det A|, from
    a selected inversion of the cached factorization, with its derivative
    (inverse_transpose_tangent)."""
    return _core.with_values_jvp(_core.logdet_grad(ENGINES[solver].inverting, n, throw),
                                 inverse_transpose_tangent(solver, n, fn, throw))


def determinant_tangents(solver, n, fn, Ai, Aj, Ax, dAx, throw=True):
    """trace(inv(A) dA) over the COO entries: d ln|det A| is its real part,
    and for complex A the phase moves by i times its imaginary part. The
    entries (inv A)(j, i) come from a selected inversion of the cached
    factorization, not from n solves."""
    g = inverse_transpose_entries(solver, n, fn, throw)(Ai, Aj, Ax)
    return jnp.sum(g * dAx, axis=-1)


def determinant_tangent_out(kind, out, t):
    """The tangent of lu_logdet's or lu_slogdet's result from t = trace(inv(A) dA)."""
    if kind == "logdet":
        return jnp.real(t)
    sign, _ = out
    dsign = sign * 1j * jnp.imag(t) if jnp.iscomplexobj(sign) else jnp.zeros_like(sign)
    return dsign, jnp.real(t)
