"""Factor objects: held factorizations addressed by a token, usable under jit."""
import jax
from jax import lax

from korvane import _checks, _core


@jax.tree_util.register_pytree_node_class
class Factor:
    """A factorization held by the engine's token registry.

    The token (an int64 pair) is the pytree leaf, so factors pass through
    ``jit`` and ``vmap``. A token stays valid until ``token_cache_size`` newer
    factors of the same engine were made or ``clear_cache`` ran.
    """

    def __init__(self, token, n, engine):
        self.token = token
        self.n = n
        self.engine = engine

    def tree_flatten(self):
        return (self.token,), (self.n, self.engine)

    @classmethod
    def tree_unflatten(cls, aux, children):
        return cls(children[0], *aux)

    def __repr__(self):
        return f"Factor(engine={self.engine!r}, n={self.n})"

    def _solve(self, b, op, fn, transpose_op):
        b = _checks.rhs(b, fn, self.n)
        solve = _core.token_solve(self.engine, op)
        if transpose_op is None:
            return _core.not_differentiable(fn, "only the solve with mode 0 has a derivative")(
                solve)(self.token, b)
        transpose = _core.token_solve(self.engine, transpose_op)
        token = self.token
        # Linear in b: the solve and its transpose reuse the held factorization.
        return lax.custom_linear_solve(
            lambda v: v, b, solve=lambda _, r: solve(token, r),
            transpose_solve=lambda _, r: transpose(token, r), symmetric=(op == transpose_op))

    def logdet(self):
        """ln det A (Cholesky) or ln |det A| (LU) of the held factorization."""
        return lax.stop_gradient(_core.token_logdet(self.engine)(self.token))


@jax.tree_util.register_pytree_node_class
class CholFactor(Factor):
    def solve(self, b, mode=0):
        """Solve with the held Cholesky factor; mode as in ``cho_solve``."""
        mode = _checks.mode(mode, "CholFactor.solve")
        return self._solve(b, mode, "CholFactor.solve", 0 if mode == 0 else None)


@jax.tree_util.register_pytree_node_class
class LUFactor(Factor):
    def solve(self, b, trans=False):
        """Solve A x = b, or A^T x = b with trans=True."""
        t = int(bool(trans))
        return self._solve(b, t, "LUFactor.solve", 1 - t)


