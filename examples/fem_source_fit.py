"""Fitting the source term of a finite-element Poisson problem through the solve.

-div grad u = f on the unit square, u = 0 on the boundary, linear elements on
a triangulated grid. The source is f(x, y) = sum_k c_k g_k(x, y) with Gaussian
bumps g_k; given noisy values of u we recover c by minimising the misfit with
BFGS, differentiating through kv.cho_solve (the stiffness matrix is SPD).
"""
import time

import jax
import jax.numpy as jnp
import numpy as np
from jax.scipy.optimize import minimize

jax.config.update("jax_enable_x64", True)

import korvane as kv  # noqa: E402


def assemble(m):
    """P1 stiffness (upper triangle, COO) and lumped mass on the interior nodes."""
    h = 1.0 / (m + 1)
    node = -np.ones((m + 2, m + 2), dtype=np.int64)
    node[1:-1, 1:-1] = np.arange(m * m).reshape(m, m)
    rows, cols, vals = [], [], []
    local = np.array([[1.0, -0.5, -0.5], [-0.5, 0.5, 0.0], [-0.5, 0.0, 0.5]])  # right triangle, legs h
    for i in range(m + 1):
        for j in range(m + 1):
            for tri in (((i, j), (i + 1, j), (i, j + 1)), ((i + 1, j + 1), (i, j + 1), (i + 1, j))):
                ids = [node[a, b] for a, b in tri]
                for p in range(3):
                    for q in range(3):
                        if ids[p] >= 0 and ids[q] >= 0 and ids[p] <= ids[q]:
                            rows.append(ids[p])
                            cols.append(ids[q])
                            vals.append(local[p, q])
    xs = np.arange(1, m + 1) * h
    X, Y = np.meshgrid(xs, xs, indexing="ij")
    return (np.array(rows, np.int32), np.array(cols, np.int32), np.array(vals), X.ravel(), Y.ravel(), h * h)


def main(m=80, seed=1):
    Ai, Aj, Kx, X, Y, mass = assemble(m)
    centres = np.array([(0.3, 0.3), (0.7, 0.3), (0.3, 0.7), (0.7, 0.7), (0.5, 0.5)])
    G = np.exp(-((X[:, None] - centres[:, 0]) ** 2 + (Y[:, None] - centres[:, 1]) ** 2) / 0.02)

    def field(c):
        return kv.cho_solve(Ai, Aj, Kx, mass * (G @ c))  # the stiffness entries repeat: they are summed

    c_true = np.array([10.0, -5.0, 3.0, 8.0, -4.0])
    rng = np.random.default_rng(seed)
    u_obs = np.asarray(field(c_true)) + 1e-3 * rng.normal(size=X.size)

    @jax.jit
    def misfit(c):
        r = field(c) - u_obs
        return 0.5 * jnp.dot(r, r) * 1e4

    t0 = time.perf_counter()
    result = minimize(misfit, jnp.zeros(5), method="BFGS")
    print(f"{m * m:,} unknowns; BFGS in {time.perf_counter() - t0:.2f} s, {int(result.nit)} iterations, "
          f"success: {bool(result.success)}")
    print("fitted c:", np.round(np.asarray(result.x), 3))
    print("true c:  ", c_true)
    print(f"factorizations: {kv.factorization_count()} (the stiffness matrix is factorized once)")


if __name__ == "__main__":
    main()
