"""Newton's method with optimistix on the 2-D Bratu problem, the Jacobian
solved by korvane's sparse LU through lineax, against lineax's dense LU.

    -Laplace(u) = lam * exp(u) on the unit square, u = 0 on the boundary,

discretised with the five-point stencil on an N x N interior grid. optimistix
hands its linear solver the Jacobian as a linearised function; korvane's
solver reads it at the stencil's sparsity pattern (five products, one per
colour) and factorizes it with UMFPACK. The root's derivative in lam comes
from optimistix's implicit adjoint, which has a linear solver of its own
(dense unless given): korvane's serves it too.

    python examples/lineax_newton.py [N ...]
"""
import sys
import time

import jax
import jax.numpy as jnp
import lineax as lx
import numpy as np
import optimistix as optx

jax.config.update("jax_enable_x64", True)

import korvane.lineax as klx  # noqa: E402

LAM = 6.0


def residual(N):
    h = 1.0 / (N + 1)

    def F(u, lam):
        p = jnp.pad(u, 1)
        lap = 4 * u - p[:-2, 1:-1] - p[2:, 1:-1] - p[1:-1, :-2] - p[1:-1, 2:]
        return lap - h * h * lam * jnp.exp(u)

    return F


def stencil_pattern(N):
    """(Ai, Aj) of the five-point stencil on the N x N grid, row-major like u.ravel()."""
    k = np.arange(N * N).reshape(N, N)
    rows, cols = [k.ravel()], [k.ravel()]
    for a, b in ((k[1:], k[:-1]), (k[:-1], k[1:]), (k[:, 1:], k[:, :-1]), (k[:, :-1], k[:, 1:])):
        rows.append(a.ravel())
        cols.append(b.ravel())
    return np.concatenate(rows), np.concatenate(cols)


def root(N, linear_solver, lam):
    solver = optx.Newton(rtol=1e-10, atol=1e-10, linear_solver=linear_solver)
    adjoint = optx.ImplicitAdjoint(linear_solver=linear_solver)  # else jax.grad solves with a dense LU
    return optx.root_find(residual(N), solver, jnp.zeros((N, N)), lam, adjoint=adjoint).value


def timed(f, lam):
    """f(lam) and its time after compilation (compiled on another value:
    korvane's cache would hold the timed run's factors)."""
    jax.block_until_ready(f(lam - 0.5))
    t = time.perf_counter()
    out = jax.block_until_ready(f(lam))
    return out, time.perf_counter() - t


def solve(N, linear_solver):
    """The root u at LAM, d(sum u)/d lam a little below (other Newton
    iterates, so no factor is reused), and the time of each."""
    u, t_u = timed(jax.jit(lambda lam: root(N, linear_solver, lam)), LAM)
    du, t_du = timed(jax.jit(jax.grad(lambda lam: root(N, linear_solver, lam).sum())), LAM - 0.25)
    return u, t_u, du, t_du


def main(sizes):
    print(f"{'N':>5} {'unknowns':>9} {'korvane LU (s)':>15} {'dense lx.LU (s)':>16} {'ratio':>7} "
          f"{'grad korvane':>13} {'grad dense':>11} {'max |u|':>8} {'|F(u)|':>9}")
    for N in sizes:
        u, t_sparse, du, g_sparse = solve(N, klx.LU(pattern=stencil_pattern(N)))
        if N * N <= 2500:
            u_dense, t_dense, du_dense, g_dense = solve(N, lx.LU())
            assert np.allclose(u, u_dense, atol=1e-9), "sparse and dense Newton disagree"
            assert np.isclose(du, du_dense, rtol=1e-8), "sparse and dense derivatives disagree"
            dense = f"{t_dense:16.3f} {t_dense / t_sparse:7.1f}"
            grad_dense = f"{g_dense:11.3f}"
        else:
            dense, grad_dense = f"{'(too large)':>16} {'':>7}", f"{'':>11}"
        res = float(jnp.max(jnp.abs(residual(N)(u, LAM))))
        print(f"{N:5d} {N * N:9d} {t_sparse:15.3f} {dense} {g_sparse:13.3f} {grad_dense} {float(u.max()):8.4f} "
              f"{res:9.1e}")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [20, 50, 200])
