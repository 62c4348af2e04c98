"""korvane.numpyro.GMRF against numpyro's dense MultivariateNormal."""
import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.test_util import check_grads

numpyro = pytest.importorskip("numpyro")
import numpyro.distributions as dist  # noqa: E402

from conftest import hermitian_part, laplacian_2d  # noqa: E402
from korvane.numpyro import GMRF  # noqa: E402

Q = laplacian_2d(3, shift=0.5)
QD = Q.toarray()
N = 9
LOC = jnp.arange(N) / 3.0


def _triangle(kind):
    A = {"upper": sp.triu(Q), "lower": sp.tril(Q), "whole": Q}[kind].tocoo()
    return A.row, A.col, jnp.asarray(A.data), kind == "lower"


def _dense(Ai, Aj, Qx, lower):
    """The symmetric matrix a triangle (or the whole matrix) gives, batched over Qx's leading axes."""
    M = jnp.zeros(Qx.shape[:-1] + (N, N)).at[..., Ai, Aj].add(Qx)
    read = jnp.tril(M) if lower else jnp.triu(M)
    return read + jnp.swapaxes(read, -1, -2) - read * jnp.eye(N)


@pytest.mark.parametrize("kind", ["upper", "lower", "whole"])
@pytest.mark.parametrize("batched", [False, True])
def test_log_prob_and_its_gradients_match_dense(kind, batched):
    Ai, Aj, Qx, lower = _triangle(kind)
    if batched:  # a batch of precisions against one mean, with sample dimensions in front
        Qx = jnp.stack([Qx, 2 * Qx, 3 * Qx])
    x = jax.random.normal(jax.random.key(0), (4, 3, N))
    g = GMRF(LOC, Ai, Aj, Qx, n=N, lower=lower)
    d = dist.MultivariateNormal(jnp.broadcast_to(LOC, g.batch_shape + (N,)),
                                precision_matrix=jnp.broadcast_to(_dense(Ai, Aj, Qx, lower), g.batch_shape + (N, N)))
    assert g.batch_shape == ((3,) if batched else ()) and g.event_shape == (N,)
    np.testing.assert_allclose(g.log_prob(x), d.log_prob(x), rtol=1e-12)
    np.testing.assert_allclose(jax.jit(lambda g, v: g.log_prob(v))(g, x[0, 0]), d.log_prob(x[0, 0]), rtol=1e-12)

    symmetric = hermitian_part(Ai, Aj)

    def lp(Qx, loc, v, dense):
        Qx = symmetric(Qx)  # perturbations keep a whole matrix symmetric
        if dense:
            return dist.MultivariateNormal(loc, precision_matrix=_dense(Ai, Aj, Qx, lower)).log_prob(v).sum()
        return GMRF(loc, Ai, Aj, Qx, n=N, lower=lower).log_prob(v).sum()

    args = (Qx, LOC, x[0])
    got = jax.grad(lp, argnums=(0, 1, 2))(*args, False)
    want = jax.grad(lp, argnums=(0, 1, 2))(*args, True)
    for a, b in zip(got, want):
        np.testing.assert_allclose(a, b, rtol=1e-10, atol=1e-12)
    # Second order once (the Hessian of cho_logdet); first order elsewhere.
    order = 2 if kind == "upper" and not batched else 1
    check_grads(lambda Qx, loc: lp(Qx, loc, x[0], False), args[:2], order=order, modes=("rev",))


def test_samples_have_the_right_moments_and_variance():
    Ai, Aj, Qx, lower = _triangle("upper")
    g = GMRF(LOC, Ai, Aj, jnp.stack([Qx, 4 * Qx]), n=N)
    s = jax.jit(lambda key: g.sample(key, (100_000,)))(jax.random.key(3))
    assert s.shape == (100_000, 2, N)
    for k, scale in enumerate((1, 4)):
        cov = np.linalg.inv(scale * QD)
        np.testing.assert_allclose(s[:, k].mean(0), LOC, atol=5 * np.sqrt(cov.diagonal().max() / 1e5))
        np.testing.assert_allclose(np.cov(s[:, k].T), cov, atol=0.02 * np.abs(cov).max())
        np.testing.assert_allclose(g.variance[k], cov.diagonal(), rtol=1e-12)
    # Differentiable in loc (reparametrized); the partial solves refuse Qx by name.
    np.testing.assert_allclose(jax.grad(lambda m: GMRF(m, Ai, Aj, Qx, n=N).sample(jax.random.key(0)).sum())(LOC),
                               np.ones(N))
    with pytest.raises(Exception, match="CholFactor.solve"):
        jax.grad(lambda q: GMRF(LOC, Ai, Aj, q, n=N).sample(jax.random.key(0)).sum())(Qx)


# Scales of Q: positive definite (one tiny), subnormal (flushed to zero as
# XLA computes on the CPU), zero, negative, and values that are not finite.
TAUS = [1.0, 1.3e-63, 1e-310, 0.0, -1e-300, -2.0, np.inf, np.nan]
WANT = [None, None, -np.inf, -np.inf, -np.inf, -np.inf, np.nan, np.nan]  # None: dense's finite value


@pytest.mark.parametrize("kind", ["upper", "lower", "whole"])
def test_log_prob_where_the_precision_is_not_positive_definite(kind):
    Ai, Aj, Qx, lower = _triangle(kind)
    taus = jnp.array(TAUS)
    x = jax.random.normal(jax.random.key(1), (N,))

    def lp(tau, v, dense=False):
        d = (dist.MultivariateNormal(LOC, precision_matrix=tau * QD) if dense
             else GMRF(LOC, Ai, Aj, tau * Qx, n=N, lower=lower))
        return d.log_prob(v)

    # Under jit and vmap (a batch mixing good and bad precisions), one at a
    # time, and as one distribution whose batch holds all the precisions.
    got = jax.jit(jax.vmap(lp, (0, None)))(taus, x)
    dense = jax.jit(jax.vmap(lambda t: lp(t, x, True)))(taus)
    batch = jax.jit(lambda q: GMRF(LOC, Ai, Aj, q, n=N, lower=lower).log_prob(x))(taus[:, None] * Qx)
    one = [jax.jit(lp)(t, x) for t in taus]
    good = np.array([w is None for w in WANT])
    assert np.isfinite(dense[good]).all() and np.isnan(dense[~good]).all()  # dense's NaN where we choose
    for out in (got, batch, np.array(one)):
        np.testing.assert_allclose(out[good], dense[good], rtol=1e-12)
        np.testing.assert_array_equal(out[~good], np.array(WANT)[~good].astype(float))

    # The gradient is the dense one where Q is positive definite and 0 (not
    # NaN) elsewhere, in the batch too; a sample's gradient (in x) likewise.
    grads = jax.jit(jax.vmap(jax.grad(lp, argnums=(0, 1)), (0, None)))(taus, x)
    want = jax.vmap(jax.grad(lambda t, v: lp(t, v, True), argnums=(0, 1)), (0, None))(taus[good], x)
    for g, w in zip(grads, want):
        np.testing.assert_allclose(g[good], w, rtol=1e-10)
        np.testing.assert_array_equal(g[~good], 0)
    in_values = jax.jit(jax.grad(lambda q: jnp.where(good, GMRF(LOC, Ai, Aj, q, n=N, lower=lower).log_prob(x),
                                                     0).sum()))(taus[:, None] * Qx)
    assert np.isfinite(in_values).all() and not in_values[~good].any()


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_the_definiteness_check_costs_no_factorization(dtype):
    import korvane

    Ai, Aj, Qx, _ = _triangle("upper")
    korvane.clear_cache()
    before = korvane.factorization_count()
    jax.jit(jax.value_and_grad(lambda q: GMRF(LOC, Ai, Aj, q, n=N).log_prob(LOC + 1)))((3.7 * Qx).astype(dtype))
    assert korvane.factorization_count() - before == 1


def test_nuts_survives_proposals_that_are_not_positive_definite():
    from numpyro.infer import MCMC, NUTS

    # Q = I + rho W (W the 4x4 lattice's adjacency) is positive definite only
    # for |rho| < 1 / lambda_max(W); the prior reaches far beyond.
    A = laplacian_2d(4)
    U = sp.triu(A).tocoo()
    diag = U.row == U.col
    W = np.where(diag, 0.0, -U.data)
    bound = 1 / np.linalg.eigvalsh(sp.coo_matrix((W, (U.row, U.col)), (16, 16)).toarray() +
                                   sp.coo_matrix((W, (U.col, U.row)), (16, 16)).toarray()).max()
    field = GMRF(jnp.zeros(16), U.row, U.col, diag + 0.25 * W, n=16).sample(jax.random.key(2), (4,))

    def model():
        rho = numpyro.sample("rho", dist.Normal(0.0, 1.0))
        numpyro.sample("x", GMRF(jnp.zeros(16), U.row, U.col, diag + rho * W, n=16).expand([4]), obs=field)

    mcmc = MCMC(NUTS(model), num_warmup=60, num_samples=60, progress_bar=False)
    mcmc.run(jax.random.key(0), extra_fields=("diverging",))
    rho = mcmc.get_samples()["rho"]
    assert rho.shape == (60,) and np.all(np.abs(rho) < bound)  # every draw kept has a valid precision


def test_nuts_fits_hyperparameters_like_the_dense_model():
    from numpyro.infer import MCMC, NUTS

    A = laplacian_2d(4)
    U = sp.triu(A).tocoo()
    diag = (U.row == U.col).astype(float)
    field = GMRF(jnp.ones(16), U.row, U.col, 2.0 * (0.25 * diag + U.data), n=16).sample(jax.random.key(5), (8,))

    def model(dense):
        tau = numpyro.sample("tau", dist.LogNormal(0.0, 1.0))
        Qx = tau * (0.25 * diag + U.data)
        loc = jnp.ones(16)
        d = (dist.MultivariateNormal(loc, precision_matrix=_dense_16(U, Qx)) if dense
             else GMRF(loc, U.row, U.col, Qx, n=16))
        numpyro.sample("x", d.expand([8]), obs=field)

    means = []
    for dense in (False, True):
        mcmc = MCMC(NUTS(model), num_warmup=150, num_samples=300, progress_bar=False)
        mcmc.run(jax.random.key(0), dense)
        means.append(mcmc.get_samples()["tau"])
    assert abs(float(means[0].mean() - means[1].mean())) < 0.5 * float(means[1].std())


def _dense_16(U, Qx):
    M = jnp.zeros((16, 16)).at[U.row, U.col].add(Qx)
    return M + jnp.triu(M, 1).T


@pytest.mark.parametrize("make, error, match", [
    (lambda Ai, Aj, Qx: GMRF(LOC, Ai, Aj, Qx.astype(complex), n=N), TypeError, "real floating-point"),
    (lambda Ai, Aj, Qx: GMRF(LOC[:5], Ai, Aj, Qx, n=N), ValueError, r"loc must have shape \(\.\.\., 9\)"),
    (lambda Ai, Aj, Qx: GMRF(LOC, Ai, Aj, Qx[:-1], n=N), ValueError, "one value per index pair"),
    (lambda Ai, Aj, Qx: GMRF(LOC, Ai, Aj, -Qx, n=N).sample(jax.random.key(0)), Exception, "not positive definite"),
    (lambda Ai, Aj, Qx: GMRF(LOC, Ai[Ai != 4], Aj[Ai != 4], Qx[Ai != 4], n=N).log_prob(LOC), Exception,
     "not positive definite"),  # no diagonal entry in row 4: no value makes it positive definite
])
def test_errors(make, error, match):
    Ai, Aj, Qx, _ = _triangle("upper")
    with pytest.raises(error, match=match):
        jax.block_until_ready(make(Ai, Aj, Qx))
