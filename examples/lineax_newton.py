"""Newton's method with optimistix on the 2-D Bratu problem, the Jacobian
solved by korvane's sparse LU through lineax, against lineax's dense LU.

    -Laplace(u) = lam * exp(u) on the unit square, u = 0 on the boundary,

discretised with the five-point stencil on an N x N interior grid. optimistix
hands its linear solver the Jacobian as a linearised function; korvane's
solver reads it at the stencil's sparsity pattern (five products, one per
colour) and factorizes it with UMFPACK.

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


def solve(N, linear_solver):
    solver = optx.Newton(rtol=1e-10, atol=1e-10, linear_solver=linear_solver)
    run = jax.jit(lambda lam: optx.root_find(residual(N), solver, jnp.zeros((N, N)), lam).value)
    run(LAM - 0.5).block_until_ready()  # compile (other values: korvane's cache would hold the timed run's factors)
    t = time.perf_counter()
    u = run(LAM).block_until_ready()
    return u, time.perf_counter() - t


def main(sizes):
    print(f"{'N':>5} {'unknowns':>9} {'korvane LU (s)':>15} {'dense lx.LU (s)':>16} {'ratio':>7} "
          f"{'max |u|':>8} {'|F(u)|':>9}")
    for N in sizes:
        u, t_sparse = solve(N, klx.LU(pattern=stencil_pattern(N)))
        if N * N <= 2500:
            u_dense, t_dense = solve(N, lx.LU())
            assert np.allclose(u, u_dense, atol=1e-9), "sparse and dense Newton disagree"
            dense = f"{t_dense:16.3f} {t_dense / t_sparse:7.1f}"
        else:
            dense = f"{'(too large)':>16} {'':>7}"
        res = float(jnp.max(jnp.abs(residual(N)(u, LAM))))
        print(f"{N:5d} {N * N:9d} {t_sparse:15.3f} {dense} {float(u.max()):8.4f} {res:9.1e}")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [20, 50, 200])
