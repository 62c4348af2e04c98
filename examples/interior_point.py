"""A primal-dual interior-point method for a sparse quadratic program, its
Newton steps solved by korvane's LDLᵀ with inertia correction, the whole
iteration inside jax.jit.

    minimise  ½ xᵀQx + cᵀx   subject to  A x = b,  x ≥ 0

Q (n × n, symmetric, given by its upper triangle) need not be positive
semidefinite: for a non-convex Q the method finds a local minimiser. Each
Newton step solves the KKT system

    [ Q + X⁻¹Z + δI   Aᵀ ] [  dx ]   [ -r_d - X⁻¹r_c ]
    [ A               0  ] [ -dy ] = [ -r_p          ]

whose inertia must be (n, m, 0): n positive eigenvalues (the Hessian
positive definite on the null space of A, so the step goes downhill) and m
negative ones (A of full row rank). `kv.ldl_inertia` reads it from MUMPS's
LDLᵀ pivots; while it is wrong, δ grows (as IPOPT does: first 1e-4 or a third
of the last δ, then eight times larger each try), and `kv.ldl_solve` then
solves with the factorization the accepted inertia already made (korvane's
cache holds it: the values are the same). Every array keeps its shape from
one iteration to the next, so the iteration is a `lax.while_loop` and the
correction a `lax.while_loop` inside it.

    python examples/interior_point.py [n ...]

solves a convex and a non-convex problem of each size and checks the small
ones against the same iteration with dense linear algebra (eigenvalues for
the inertia, jnp.linalg.solve) and the convex one against SciPy's SLSQP.
"""
import functools
import sys
import time

import jax
import jax.numpy as jnp
import numpy as np
from jax import lax

jax.config.update("jax_enable_x64", True)

import korvane as kv  # noqa: E402

TAU = 0.995          # fraction to the boundary
KAPPA = 10.0         # the barrier problem counts as solved when its error is below KAPPA * mu
MU_FIRST = 0.1
DELTA_FIRST = 1e-4   # the first correction; later ones start from a third of the last
DELTA_GROWTH = 8.0
DELTA_MAX = 1e40
MAX_CORRECTIONS = 60  # 1e-4 * 8^60 > 1e50: the loop ends when δ passes DELTA_MAX
ARMIJO = 1e-4
MAX_BACKTRACKS = 40
TOL = 1e-9


def problem(n, m, *, shift, seed=0):
    """A chain-coupled QP: Q = tridiag(-1, 2, -1) - shift I by its upper
    triangle (every diagonal entry present), A sums m consecutive blocks of
    x (full row rank), b = block sizes (so x = 1 is strictly feasible)."""
    rng = np.random.default_rng(seed)
    k = np.arange(n)
    Qi = np.concatenate([k, k[:-1]]).astype(np.int32)
    Qj = np.concatenate([k, k[1:]]).astype(np.int32)
    Qx = np.concatenate([np.full(n, 2.0 - shift), -np.ones(n - 1)])
    block = np.minimum(k * m // n, m - 1)
    Ai, Aj, Ax = block.astype(np.int32), k.astype(np.int32), np.ones(n)
    b = np.bincount(block, minlength=m).astype(np.float64)
    c = rng.standard_normal(n)
    return (Qi, Qj, Qx), (Ai, Aj, Ax), b, c


def _sym_matvec(Qi, Qj, Qx, x):
    """Q x from Q's upper triangle."""
    off = jnp.where(Qi != Qj, Qx, 0.0)
    return jnp.zeros_like(x).at[Qi].add(Qx * x[Qj]).at[Qj].add(off * x[Qi])


def _residuals(Q, A, b, c, x, y, z, mu):
    (Qi, Qj, Qx), (Ai, Aj, Ax) = Q, A
    At_y = jnp.zeros_like(x).at[Aj].add(Ax * y[Ai])
    r_d = _sym_matvec(Qi, Qj, Qx, x) + c - At_y - z
    r_p = jnp.zeros_like(y).at[Ai].add(Ax * x[Aj]) - b
    r_c = x * z - mu
    return r_d, r_p, r_c


def _step_length(v, dv):
    """The largest α ≤ 1 keeping v + α dv ≥ (1 - TAU) v."""
    ratios = jnp.where(dv < 0, -TAU * v / jnp.where(dv < 0, dv, -1.0), jnp.inf)
    return jnp.minimum(1.0, jnp.min(ratios))


def solve_qp(Q, A, b, c, *, dense=False, max_iter=200):
    """(x, y, z, iterations, corrections, last δ, ok) of the QP, under jit.

    Q = (Qi, Qj, Qx) by its upper triangle with every diagonal entry,
    A = (Ai, Aj, Ax) the m × n constraint matrix in COO form. The barrier
    parameter mu falls monotonically (IPOPT's rule); the primal step
    backtracks on the barrier function, which the corrected step descends.
    dense=True is the reference: the same iteration with the KKT matrix
    assembled dense, its inertia from its eigenvalues and jnp.linalg.solve."""
    (Qi, Qj, Qx), (Ai, Aj, Ax) = Q, A
    n, m = c.shape[0], b.shape[0]
    diagonal = Qi == Qj
    # The KKT matrix's upper triangle: Q's entries (the diagonal gaining
    # X⁻¹Z + δ), then Aᵀ in the columns n..n+m-1. Its pattern never changes,
    # so korvane analyses it once.
    Ki = jnp.concatenate([Qi, Aj])
    Kj = jnp.concatenate([Qj, n + Ai])
    want = jnp.array([n, m, 0])

    def kkt_values(x, z, delta):
        return jnp.concatenate([Qx + jnp.where(diagonal, (z / x)[Qi] + delta, 0.0), Ax])

    if dense:
        def whole(Kx):
            K = jnp.zeros((n + m, n + m)).at[Ki, Kj].add(Kx)
            return K + jnp.triu(K, 1).T

        def inertia(Kx):
            w = jnp.linalg.eigvalsh(whole(Kx))
            zero = jnp.abs(w) <= (n + m) * jnp.finfo(w.dtype).eps * jnp.abs(w).max()
            return jnp.array([jnp.sum((w > 0) & ~zero), jnp.sum((w < 0) & ~zero), jnp.sum(zero)])

        def kkt_solve(Kx, rhs):
            return jnp.linalg.solve(whole(Kx), rhs)
    else:
        def inertia(Kx):
            return kv.ldl_inertia(Ki, Kj, Kx, n=n + m)

        def kkt_solve(Kx, rhs):  # the factorization the accepted inertia made: korvane's cache holds it
            return kv.ldl_solve(Ki, Kj, Kx, rhs)

    def inertia_ok(x, z, delta):
        return jnp.all(inertia(kkt_values(x, z, delta)) == want)

    def corrected_delta(x, z, last):
        """δ = 0 if the inertia is right, else the smallest tried δ that makes it right."""
        def cond(state):
            delta, ok, tries = state
            return ~ok & (tries < MAX_CORRECTIONS) & (delta < DELTA_MAX)

        def body(state):
            delta, _, tries = state
            delta = jnp.where(delta == 0, jnp.where(last == 0, DELTA_FIRST, last / 3), delta * DELTA_GROWTH)
            return delta, inertia_ok(x, z, delta), tries + 1

        delta, ok, _ = lax.while_loop(cond, body, (0.0, inertia_ok(x, z, 0.0), 0))
        return delta, ok

    def barrier(x, mu):
        return 0.5 * x @ _sym_matvec(Qi, Qj, Qx, x) + c @ x - mu * jnp.sum(jnp.log(x))

    def error(x, y, z, mu):
        r_d, r_p, r_c = _residuals(Q, A, b, c, x, y, z, mu)
        return jnp.maximum(jnp.max(jnp.abs(r_d)), jnp.maximum(jnp.max(jnp.abs(r_p)), jnp.max(jnp.abs(r_c))))

    def cond(state):
        x, y, z, mu, it, corrections, last, ok = state
        return (error(x, y, z, 0.0) > TOL) & (it < max_iter) & ok

    def body(state):
        x, y, z, mu, it, corrections, last, _ = state
        # The barrier problem for mu solved well enough: on to a smaller mu.
        mu = jnp.where(error(x, y, z, mu) <= KAPPA * mu, jnp.maximum(TOL / 10, jnp.minimum(0.2 * mu, mu**1.5)), mu)
        r_d, r_p, r_c = _residuals(Q, A, b, c, x, y, z, mu)
        delta, ok = corrected_delta(x, z, last)
        step = kkt_solve(kkt_values(x, z, delta), jnp.concatenate([-r_d - r_c / x, -r_p]))
        dx, dy = step[:n], -step[n:]
        dz = -(r_c + z * dx) / x
        # Backtrack from the boundary step while the barrier function does not fall enough.
        slope = (_sym_matvec(Qi, Qj, Qx, x) + c - mu / x) @ dx
        phi = barrier(x, mu)

        def short(state):
            alpha, k = state
            return (barrier(x + alpha * dx, mu) > phi + ARMIJO * alpha * slope) & (k < MAX_BACKTRACKS)

        alpha, _ = lax.while_loop(short, lambda s: (s[0] / 2, s[1] + 1), (_step_length(x, dx), 0))
        alpha_z = _step_length(z, dz)
        return (x + alpha * dx, y + alpha_z * dy, z + alpha_z * dz, mu, it + 1,
                corrections + (delta > 0), jnp.where(delta > 0, delta, last), ok)

    start = (jnp.ones(n), jnp.zeros(m), jnp.ones(n), MU_FIRST, 0, 0, 0.0, True)
    x, y, z, mu, it, corrections, last, ok = lax.while_loop(cond, body, start)
    return x, y, z, it, corrections, last, ok


def objective(Q, c, x):
    Qi, Qj, Qx = Q
    return 0.5 * float(x @ _sym_matvec(Qi, Qj, Qx, jnp.asarray(x))) + float(c @ x)


def dense_problem(Q, A):
    """Q (both triangles) and A as dense arrays."""
    (Qi, Qj, Qx), (Ai, Aj, Ax) = Q, A
    n, m = int(Qi.max()) + 1, int(Ai.max()) + 1
    Qd = np.zeros((n, n))
    np.add.at(Qd, (Qi, Qj), Qx)
    Ad = np.zeros((m, n))
    np.add.at(Ad, (Ai, Aj), Ax)
    return Qd + np.triu(Qd, 1).T, Ad


def scipy_objective(Q, A, b, c):
    """The convex QP's optimum by SciPy's SLSQP, dense."""
    from scipy.optimize import minimize
    Qd, Ad = dense_problem(Q, A)
    res = minimize(lambda x: 0.5 * x @ Qd @ x + c @ x, np.ones(c.shape[0]), jac=lambda x: Qd @ x + c,
                   method="SLSQP", bounds=[(0, None)] * c.shape[0],
                   constraints=[{"type": "eq", "fun": lambda x: Ad @ x - b, "jac": lambda x: Ad}],
                   options={"ftol": 1e-12, "maxiter": 1000})
    assert res.success, res.message
    return float(res.fun)


def main(sizes):
    print(f"{'n':>6} {'m':>4} {'Q':>10} {'iters':>5} {'corr.':>5} {'objective':>16} {'|x - dense|':>11} "
          f"{'|obj - SciPy|':>13} {'s (jit)':>8}")
    sparse, dense = jax.jit(solve_qp), jax.jit(functools.partial(solve_qp, dense=True))
    for n in sizes:
        m = max(2, n // 20)
        for shift, kind in ((0.0, "convex"), (1.0, "nonconvex")):
            Q, A, b, c = problem(n, m, shift=shift)
            sparse(Q, A, b, c)[0].block_until_ready()  # compile
            t = time.perf_counter()
            x, y, z, it, corrections, last, ok = sparse(Q, A, b, c)
            x.block_until_ready()
            elapsed = time.perf_counter() - t
            assert bool(ok), "no δ gave the inertia (n, m, 0)"
            obj = objective(Q, c, x)
            gap = versus = ""
            if n <= 100:  # dense eigenvalues in every correction: small sizes only
                versus = f"{np.abs(np.asarray(x) - np.asarray(dense(Q, A, b, c)[0])).max():.1e}"
                if shift == 0.0:
                    gap = f"{abs(obj - scipy_objective(Q, A, b, c)):.1e}"
            print(f"{n:6d} {m:4d} {kind:>10} {int(it):5d} {int(corrections):5d} {obj:16.8f} {versus:>11} "
                  f"{gap:>13} {elapsed:8.3f}")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [40, 2000, 20000])
