"""Fitting a Gaussian Markov random field by maximum likelihood with jax.grad.

Latent field x on an m x m grid with sparse precision Q = tau (L + kappa^2 I)
(L the grid Laplacian), observed with noise: y = x + e, e ~ N(0, sigma^2 I).
The marginal log-likelihood needs log det Q, log det (Q + I / sigma^2) and a
solve with the latter; all three run in CHOLMOD and differentiate in jit.
"""
import time

import jax
import jax.numpy as jnp
import numpy as np

jax.config.update("jax_enable_x64", True)

import korvane as kv  # noqa: E402


def grid_laplacian_upper(m):
    """Upper triangle of the grid graph Laplacian as COO (Ai, Aj) and values."""
    idx = np.arange(m * m).reshape(m, m)
    deg = np.full((m, m), 4.0)
    deg[0, :] -= 1
    deg[-1, :] -= 1
    deg[:, 0] -= 1
    deg[:, -1] -= 1
    rows = [idx.ravel(), idx[:, :-1].ravel(), idx[:-1, :].ravel()]
    cols = [idx.ravel(), idx[:, 1:].ravel(), idx[1:, :].ravel()]
    vals = [deg.ravel(), -np.ones(m * (m - 1)), -np.ones(m * (m - 1))]
    return (np.concatenate(rows).astype(np.int32), np.concatenate(cols).astype(np.int32), np.concatenate(vals))


def main(m=60, seed=0):
    n = m * m
    Ai, Aj, Lx = grid_laplacian_upper(m)
    diag = (Ai == Aj).astype(np.float64)

    def precision(log_tau, log_kappa):
        return jnp.exp(log_tau) * (Lx + jnp.exp(2 * log_kappa) * diag)

    # Simulate from the model with known parameters.
    true = dict(log_tau=np.log(2.0), log_kappa=np.log(0.3), log_sigma=np.log(0.2))
    Qx = np.asarray(precision(true["log_tau"], true["log_kappa"]))
    Q = np.zeros((n, n))
    Q[Ai, Aj] = Qx
    Q = Q + np.triu(Q, 1).T
    rng = np.random.default_rng(seed)
    x = np.linalg.solve(np.linalg.cholesky(Q).T, rng.normal(size=n))
    y = x + np.exp(true["log_sigma"]) * rng.normal(size=n)

    @jax.jit
    def neg_loglik(theta):
        log_tau, log_kappa, log_sigma = theta
        Qx = precision(log_tau, log_kappa)
        s2 = jnp.exp(2 * log_sigma)
        Px = Qx + diag / s2  # posterior precision Q + I / sigma^2
        b = y / s2
        mu = kv.cho_solve(Ai, Aj, Px, b)
        ll = (0.5 * kv.cho_logdet(Ai, Aj, Qx, n=n) - 0.5 * kv.cho_logdet(Ai, Aj, Px, n=n)
              - n * log_sigma - 0.5 * jnp.dot(y, y) / s2 + 0.5 * jnp.dot(b, mu))
        return -ll / n

    grad = jax.jit(jax.grad(neg_loglik))
    theta = jnp.zeros(3)
    t0 = time.perf_counter()
    # Adam on the three log-parameters.
    m1, m2 = jnp.zeros(3), jnp.zeros(3)
    for it in range(1, 301):
        g = grad(theta)
        m1 = 0.9 * m1 + 0.1 * g
        m2 = 0.999 * m2 + 0.001 * g * g
        theta = theta - 0.05 * (m1 / (1 - 0.9 ** it)) / (jnp.sqrt(m2 / (1 - 0.999 ** it)) + 1e-8)
        if it % 50 == 0:
            print(f"iter {it:3d}  -loglik/n = {float(neg_loglik(theta)):.6f}  "
                  f"tau = {float(jnp.exp(theta[0])):.3f}  kappa = {float(jnp.exp(theta[1])):.3f}  "
                  f"sigma = {float(jnp.exp(theta[2])):.3f}")
    print(f"n = {n:,}; 300 gradient steps in {time.perf_counter() - t0:.1f} s")
    print("true:   tau = 2.000  kappa = 0.300  sigma = 0.200")

    # The sparse gradient agrees with the dense one.
    def dense(theta):
        log_tau, log_kappa, log_sigma = theta
        Qd = jnp.zeros((n, n)).at[Ai, Aj].add(precision(log_tau, log_kappa))
        Qd = Qd + jnp.triu(Qd, 1).T
        s2 = jnp.exp(2 * log_sigma)
        P = Qd + jnp.eye(n) / s2
        b = y / s2
        ll = (0.5 * jnp.linalg.slogdet(Qd)[1] - 0.5 * jnp.linalg.slogdet(P)[1] - n * log_sigma
              - 0.5 * jnp.dot(y, y) / s2 + 0.5 * jnp.dot(b, jnp.linalg.solve(P, b)))
        return -ll / n

    if n <= 4000:
        err = jnp.abs(grad(theta) - jax.grad(dense)(theta)).max()
        print(f"max |sparse gradient - dense gradient| = {float(err):.2e}")


if __name__ == "__main__":
    main()
