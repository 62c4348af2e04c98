"""A Gaussian Markov random field for numpyro: x ~ N(loc, Q^-1) with a sparse
precision Q, factorized by CHOLMOD.

Needs numpyro (``pip install korvane[numpyro]``).
"""
import functools
import math

import jax
import jax.numpy as jnp
import numpy as np
from numpyro.distributions import Distribution, constraints

from korvane import _checks
from korvane.cholesky import cho_factor, cho_logdet, cho_selinv
from korvane.sparse import quadratic_form

__all__ = ["GMRF"]


class GMRF(Distribution):
    """x ~ N(loc, Q^-1) for a sparse symmetric positive definite precision Q.

    loc: (..., n) mean; Ai, Aj: integer indices of one triangle of Q (the
    upper one, or the lower one with lower=True, as in korvane.cho_solve) or
    of the whole symmetric matrix; Qx: (..., nnz) real values. The batch
    shape broadcasts loc's and Qx's leading dimensions; the event shape is
    (n,). ``log_prob`` is -(x - loc)' Q (x - loc) / 2 + ln det Q / 2 -
    n ln(2 pi) / 2 through ``cho_logdet`` and ``quadratic_form``, and
    differentiates in loc, Qx and x (so NUTS and SVI fit hyper-parameters
    that build Q); ``sample`` draws loc + P' L'^-1 D^-1/2 z through the
    factor's partial solves (differentiable in loc; not in Qx, which raises
    by name). ``variance`` is the diagonal of Q^-1 from a selected
    inversion. Works under jit and vmap.

    Where Q is not positive definite (a sampler's proposal of tau = 0, or of
    a correlation outside its range), ``log_prob`` is -inf, the limit of the
    log density at the boundary of the positive definite cone, and NaN where
    Qx holds NaN or Inf, per element of a batch; its gradient there is 0, and
    finite elsewhere. NUTS and other samplers reject such a step and carry
    on. ``sample`` and ``variance`` still raise "korvane: matrix is not
    positive definite" for such a Q; so does ``log_prob`` for a pattern
    without every diagonal entry, on which no Q is positive definite.
    """

    arg_constraints = {"loc": constraints.real_vector, "Qx": constraints.real_vector}
    support = constraints.real_vector
    reparametrized_params = ["loc"]
    pytree_data_fields = ("loc", "Qx", "Ai", "Aj")
    pytree_aux_fields = ("n", "lower")

    def __init__(self, loc, Ai, Aj, Qx, *, n, lower=False, validate_args=None):
        self.n = _checks.order(n, "numpyro.GMRF")
        Ai, Aj, _ = _checks.coo(Ai, Aj, np.zeros(np.shape(Ai)), "numpyro.GMRF")
        Qx = jnp.asarray(Qx)
        if jnp.iscomplexobj(Qx) or not jnp.issubdtype(Qx.dtype, jnp.floating):
            raise TypeError(f"korvane.numpyro.GMRF: Qx must hold real floating-point values, got {Qx.dtype}")
        loc = jnp.asarray(loc, Qx.dtype)
        if jnp.ndim(loc) < 1 or loc.shape[-1] != self.n:
            raise ValueError(f"korvane.numpyro.GMRF: loc must have shape (..., {self.n}), got {jnp.shape(loc)}")
        if jnp.ndim(Qx) < 1 or Qx.shape[-1] != np.shape(Ai)[0]:
            raise ValueError(f"korvane.numpyro.GMRF: Qx must have shape (..., {np.shape(Ai)[0]}) (one value per "
                             f"index pair), got {jnp.shape(Qx)}")
        self.Ai, self.Aj, self.lower = Ai, Aj, bool(lower)
        batch_shape = jnp.broadcast_shapes(loc.shape[:-1], Qx.shape[:-1])
        self.loc, self.Qx = loc, Qx
        super().__init__(batch_shape=batch_shape, event_shape=(self.n,), validate_args=validate_args)

    def _per_precision(self, f, columns=None, Qx=None):
        """f(Qx) or f(Qx, R) per batch element (Qx: self.Qx unless given,
        of its shape): with one precision (Qx unbatched) one call, columns
        (..., n) as one (n, k) block; else Qx broadcast to the batch shape,
        columns (S + batch + (n,)) grouped by their precision. Returns
        (S + batch) + f's trailing shape."""
        Qx = self.Qx if Qx is None else Qx
        if Qx.ndim == 1:
            if columns is None:
                return f(Qx)
            out = jnp.moveaxis(f(Qx, columns.reshape(-1, self.n).T), -1, 0)  # (k,) + f's shape
            return out.reshape(columns.shape[:-1] + out.shape[1:])
        batch = self.batch_shape
        Qx = jnp.broadcast_to(Qx, batch + Qx.shape[-1:]).reshape(-1, Qx.shape[-1])
        if columns is None:
            out = jax.vmap(f)(Qx)
            return out.reshape(batch + out.shape[1:])
        lead = columns.shape[:columns.ndim - 1 - len(batch)]
        R = jnp.moveaxis(columns.reshape((-1, Qx.shape[0], self.n)), 0, -1)  # (batch, n, k)
        out = jnp.moveaxis(jax.vmap(f)(Qx, R), -1, 0)  # (k, batch, ...)
        return out.reshape(lead + batch + out.shape[2:])

    def log_prob(self, value):
        value = jnp.asarray(value)
        r = value - self.loc
        r = jnp.broadcast_to(r, jnp.broadcast_shapes(r.shape[:-1], self.batch_shape) + (self.n,))
        # A precision that is not positive definite (which the factorization
        # would raise for) is swapped for the identity on the pattern's
        # diagonal and its result masked: the swap keeps the masked gradient
        # 0, not NaN.
        status = _definiteness(self.Ai, self.Aj, self.Qx, self.n, self.lower)
        good = status == _DEFINITE
        Qx = jnp.where(good[..., None], self.Qx, (self.Ai == self.Aj).astype(self.Qx.dtype))
        logdet = self._per_precision(lambda Qx: cho_logdet(self.Ai, self.Aj, Qx, n=self.n, lower=self.lower),
                                     Qx=Qx)
        q = self._per_precision(lambda Qx, R: quadratic_form(self.Ai, self.Aj, Qx, R, assume_a="pos",
                                                              lower=self.lower), r, Qx=Qx)
        lp = -0.5 * q + 0.5 * logdet - 0.5 * self.n * math.log(2 * math.pi)
        return jnp.where(good, lp, jnp.where(status == _NOT_DEFINITE, -jnp.inf, jnp.nan).astype(lp.dtype))

    def sample(self, key, sample_shape=()):
        shape = tuple(sample_shape) + self.batch_shape + (self.n,)
        z = jax.random.normal(key, shape, self.Qx.dtype)
        return self.loc + self._per_precision(self._draw, z)

    def _draw(self, Qx, Z):
        """P' L'^-1 D^-1/2 Z for A = P' L D L' P: columns of covariance Q^-1."""
        F = cho_factor(self.Ai, self.Aj, Qx, n=self.n, lower=self.lower)
        inv_d = F.solve(jnp.ones((self.n, 1), Qx.dtype), mode=6)  # 1/D (ones for an LL' factor)
        return F.solve(F.solve(jnp.sqrt(inv_d) * Z, mode=5), mode=8)

    @property
    def mean(self):
        return jnp.broadcast_to(self.loc, self.batch_shape + self.event_shape)

    @property
    def variance(self):
        diag = np.asarray(self.Ai) == np.asarray(self.Aj)
        idx = np.asarray(self.Ai)[diag]

        def var(Qx):
            inv = cho_selinv(self.Ai, self.Aj, Qx, n=self.n, lower=self.lower)
            return jnp.zeros(self.n, Qx.dtype).at[idx].set(inv[diag])

        return jnp.broadcast_to(self._per_precision(var), self.batch_shape + self.event_shape)


# Per precision: positive definite, not, or values that are not all finite.
_DEFINITE, _NOT_DEFINITE, _NOT_FINITE = 0, 1, 2


def _definiteness(Ai, Aj, Qx, n, lower):
    """_DEFINITE, _NOT_DEFINITE or _NOT_FINITE for each precision on Qx's
    leading axes, under jit and vmap, from CHOLMOD's own factorization, its
    failure as data: the log-determinant and its gradient that follow find
    the factor made in the cache, one factorization per new Qx."""
    Qx = jax.lax.stop_gradient(Qx)
    one = functools.partial(cho_logdet, Ai, Aj, n=n, lower=lower, throw=False)
    logdet = one(Qx) if Qx.ndim == 1 else jax.vmap(one)(Qx.reshape((-1, Qx.shape[-1]))).reshape(Qx.shape[:-1])
    finite = jnp.all(jnp.isfinite(Qx), axis=-1)
    return jnp.where(finite, jnp.where(jnp.isnan(logdet), _NOT_DEFINITE, _DEFINITE), _NOT_FINITE).astype(np.int8)
