"""Fitting a spatial Gaussian Markov random field's hyper-parameters with
numpyro's NUTS, the sparse precision factorized by korvane (CHOLMOD), against
numpyro's dense MultivariateNormal on a small lattice.

    x ~ N(mu, Q^-1),   Q = tau (kappa^2 I + L),   L the lattice's Laplacian,

observed on every site of an N x N lattice; NUTS samples (mu, tau, kappa).

    python examples/gmrf_nuts.py [N_small N_large]
"""
import sys
import time

import jax
import jax.numpy as jnp
import numpy as np
import numpyro
import numpyro.distributions as dist
import scipy.sparse as sp
from numpyro.infer import MCMC, NUTS

numpyro.enable_x64()

import korvane  # noqa: E402
from korvane.numpyro import GMRF  # noqa: E402

TRUTH = {"mu": 1.0, "tau": 2.0, "kappa": 0.3}


def lattice(N):
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(N, N))
    L = (sp.kron(T, sp.identity(N)) + sp.kron(sp.identity(N), T)).tocoo()
    U = sp.triu(L).tocoo()  # one triangle, as the Cholesky functions read it
    on_diagonal = (U.row == U.col).astype(float)
    return U.row, U.col, U.data, on_diagonal


def model(N, dense, field=None):
    Ai, Aj, Lx, diag = lattice(N)
    mu = numpyro.sample("mu", dist.Normal(0.0, 10.0))
    tau = numpyro.sample("tau", dist.LogNormal(0.0, 2.0))
    kappa = numpyro.sample("kappa", dist.LogNormal(-1.0, 1.0))
    Qx = tau * (kappa ** 2 * diag + Lx)
    loc = jnp.full(N * N, mu)
    if dense:
        Q = jnp.zeros((N * N, N * N)).at[Ai, Aj].add(Qx)
        Q = Q + jnp.triu(Q, 1).T
        numpyro.sample("x", dist.MultivariateNormal(loc, precision_matrix=Q), obs=field)
    else:
        numpyro.sample("x", GMRF(loc, Ai, Aj, Qx, n=N * N), obs=field)


def simulate(N, seed=0):
    Ai, Aj, Lx, diag = lattice(N)
    Qx = TRUTH["tau"] * (TRUTH["kappa"] ** 2 * diag + Lx)
    return GMRF(jnp.full(N * N, TRUTH["mu"]), Ai, Aj, Qx, n=N * N).sample(jax.random.key(seed))


def fit(N, field, dense, warmup=200, samples=200):
    """NUTS's posterior draws, the sampling phase's time (after warmup, compiled)
    and its number of gradient evaluations."""
    mcmc = MCMC(NUTS(model), num_warmup=warmup, num_samples=samples, progress_bar=False)
    mcmc.warmup(jax.random.key(1), N, dense, field)
    t = time.perf_counter()
    mcmc.run(mcmc.post_warmup_state.rng_key, N, dense, field, extra_fields=("num_steps",))
    jax.block_until_ready(mcmc.get_samples())
    elapsed = time.perf_counter() - t
    return mcmc.get_samples(), elapsed, int(mcmc.get_extra_fields()["num_steps"].sum())


def report(label, post, elapsed, steps):
    means = "  ".join(f"{k} {float(post[k].mean()):.3f} +- {float(post[k].std()):.3f}" for k in ("mu", "tau", "kappa"))
    print(f"{label:24s} {elapsed:6.1f} s {steps:6d} {1e3 * elapsed / steps:8.2f}   {means}")


def main(small=16, large=100):
    print(f"truth: {TRUTH}; NUTS sampling phase (200 draws after 200 warmup steps)")
    print(f"{'':24s} {'time':>8s} {'grads':>6s} {'ms/grad':>8s}   posterior mean +- sd")
    field = simulate(small)
    sparse = fit(small, field, dense=False)
    dense = fit(small, field, dense=True)
    report(f"korvane GMRF {small}x{small}", *sparse)
    report(f"dense MVN    {small}x{small}", *dense)
    for k in ("mu", "tau", "kappa"):  # the same posterior, within Monte Carlo error
        a, b = sparse[0][k], dense[0][k]
        assert abs(float(a.mean() - b.mean())) < float(a.std()), k
    field = simulate(large)
    report(f"korvane GMRF {large}x{large}", *fit(large, field, dense=False))
    print(f"(factorizations done by korvane: {korvane.factorization_count()})")


if __name__ == "__main__":
    main(*[int(a) for a in sys.argv[1:3]])
