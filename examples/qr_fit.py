"""A nonlinear least-squares fit of a 2-D field with optimistix, the Gauss-
Newton (and Levenberg-Marquardt) steps solved by korvane's sparse QR through
lineax, against lineax's dense QR.

A height field u on a G x G grid over the unit square is seen at 5 G^2
scattered points through a saturating sensor, y = tanh(u(x)) + noise, with
u(x) the bilinear interpolant of the grid values. The fit minimises

    sum_i (tanh(u(x_i)) - y_i)^2 + mu sum (differences of u between neighbours)^2

over the G^2 grid values: 5 G^2 + 2 G (G - 1) residuals (11,120 at G = 40),
each reading at most four unknowns. optimistix hands its linear solver the
Jacobian as a linearised function; korvane's QR reads it at the residuals'
sparsity pattern (a few products, one per colour of its columns) and solves
each step's least-squares problem by SuiteSparseQR, without forming J^T J
(whose condition number is the square of J's).

    python examples/qr_fit.py [G ...]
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

MU = 1e-2  # smoothing weight


def problem(G, seed=0):
    """(points, observations, truth) for a G x G grid: 5 G^2 points in the
    unit square, tanh of a smooth field plus noise of 0.02."""
    rng = np.random.default_rng(seed)
    pts = rng.uniform(0, 1, (5 * G * G, 2))
    truth = lambda p: 1.5 * np.sin(3 * p[:, 0]) * np.cos(2 * p[:, 1]) + p[:, 0]  # noqa: E731
    y = np.tanh(truth(pts)) + 0.02 * rng.standard_normal(len(pts))
    return pts, y, truth


def cells(G, pts):
    """Each point's four grid neighbours (row-major indices into u.ravel())
    and bilinear weights."""
    s = pts * (G - 1)
    i = np.minimum(np.floor(s).astype(np.int64), G - 2)
    f = s - i
    idx = np.stack([i[:, 0] * G + i[:, 1], (i[:, 0] + 1) * G + i[:, 1], i[:, 0] * G + i[:, 1] + 1,
                    (i[:, 0] + 1) * G + i[:, 1] + 1], axis=1)
    w = np.stack([(1 - f[:, 0]) * (1 - f[:, 1]), f[:, 0] * (1 - f[:, 1]), (1 - f[:, 0]) * f[:, 1],
                  f[:, 0] * f[:, 1]], axis=1)
    return idx, w


def residuals(G, pts, y):
    idx, w = cells(G, pts)
    root_mu = np.sqrt(MU)

    def F(u, args=None):
        data = jnp.tanh(jnp.sum(u.ravel()[idx] * w, axis=1)) - y
        dx = root_mu * (u[1:, :] - u[:-1, :]).ravel()
        dy = root_mu * (u[:, 1:] - u[:, :-1]).ravel()
        return jnp.concatenate([data, dx, dy])

    return F


def pattern(G, pts):
    """(Ai, Aj) of the residuals' Jacobian, rows in F's order."""
    idx, _ = cells(G, pts)
    n = len(pts)
    rows, cols = [np.repeat(np.arange(n), 4)], [idx.ravel()]
    k = np.arange(G * G).reshape(G, G)
    start = n
    for a, b in ((k[1:, :], k[:-1, :]), (k[:, 1:], k[:, :-1])):
        r = start + np.arange(a.size)
        rows += [r, r]
        cols += [a.ravel(), b.ravel()]
        start += a.size
    return np.concatenate(rows), np.concatenate(cols)


def fit(G, pts, y, solver):
    """The fitted grid values and the solver's step count."""
    sol = optx.least_squares(residuals(G, pts, y), solver, jnp.zeros((G, G)), max_steps=100)
    return sol.value, sol.stats["num_steps"]


def timed(run, y):
    """run(y) and its time after compilation (compiled on other data:
    korvane's cache would hold the timed run's factors)."""
    jax.block_until_ready(run(0.99 * y))
    t = time.perf_counter()
    out = jax.block_until_ready(run(y))
    return out, time.perf_counter() - t


def solvers(G, pts, dense):
    sparse = klx.QR(pattern=pattern(G, pts))
    out = {"GaussNewton + korvane QR": optx.GaussNewton(rtol=1e-8, atol=1e-8, linear_solver=sparse),
           "LevenbergMarquardt + korvane QR": optx.LevenbergMarquardt(rtol=1e-8, atol=1e-8, linear_solver=sparse)}
    if dense:
        out["GaussNewton + lineax dense QR"] = optx.GaussNewton(rtol=1e-8, atol=1e-8, linear_solver=lx.QR())
    return out


def main(sizes):
    print(f"{'G':>4} {'unknowns':>9} {'residuals':>10} {'solver':>34} {'steps':>6} {'time (s)':>9} "
          f"{'cost':>10} {'rms error':>10}")
    for G in sizes:
        pts, y, truth = problem(G)
        F = residuals(G, pts, y)
        xs = np.linspace(0, 1, G)
        grid_truth = truth(np.stack(np.meshgrid(xs, xs, indexing="ij"), -1).reshape(-1, 2)).reshape(G, G)
        values = {}
        for name, solver in solvers(G, pts, dense=G <= 40).items():
            (u, steps), t = timed(jax.jit(lambda y, solver=solver: fit(G, pts, y, solver)), y)
            values[name] = u = np.asarray(u)
            r = F(u)
            cost = 0.5 * float(jnp.sum(r ** 2))
            rms = float(np.sqrt(np.mean((u - grid_truth) ** 2)))
            print(f"{G:4d} {G * G:9d} {r.size:10d} {name:>34} {int(steps):6d} {t:9.3f} {cost:10.5f} {rms:10.4f}")
        first = next(iter(values.values()))
        for name, u in values.items():
            assert np.allclose(u, first, atol=1e-6), f"{name} disagrees"


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [20, 40, 100])
