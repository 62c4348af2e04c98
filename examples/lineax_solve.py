"""A sparse solve through lineax with korvane's solvers: the solve, its
gradient in the matrix values and in b, a batch over values, and a transposed
solve that reuses the factor in the solver's state.

    python examples/lineax_solve.py
"""
import jax
import jax.numpy as jnp
import lineax as lx
import numpy as np
import scipy.sparse as sp

jax.config.update("jax_enable_x64", True)

import korvane.lineax as klx  # noqa: E402

# An unsymmetric convection-diffusion matrix on a 100 x 100 grid.
m = 100
T = sp.diags([-1.2, 2.2, -1.0], [-1, 0, 1], shape=(m, m))
A = (sp.kron(T, sp.identity(m)) + sp.kron(sp.identity(m), T)).tocoo()
n = A.shape[0]
b = jnp.ones(n)


def solve(Ax, b):
    op = klx.SparseOperator(A.row, A.col, Ax, A.shape)
    return lx.linear_solve(op, b, klx.LU()).value


Ax = jnp.asarray(A.data)
x = jax.jit(solve)(Ax, b)
print("residual", float(jnp.abs(sp.csr_matrix(A) @ np.asarray(x) - 1).max()))

# d(sum x)/d(values) and d(sum x)/db, through lineax's derivative of the solve.
g_values, g_b = jax.jit(jax.grad(lambda Ax, b: solve(Ax, b).sum(), argnums=(0, 1)))(Ax, b)
print("gradient norms", float(jnp.linalg.norm(g_values)), float(jnp.linalg.norm(g_b)))

# A batch of value sets with one pattern: one batched call.
xs = jax.jit(jax.vmap(solve, (0, None)))(jnp.stack([Ax, 2 * Ax, 4 * Ax]), b)
print("batch", xs.shape, float(jnp.abs(xs[2] * 4 - x).max()))

# The state's factor serves A^T too.
op = klx.SparseOperator(A.row, A.col, Ax, A.shape)
solver = klx.LU()
state = solver.init(op, {})
xt = lx.linear_solve(op.T, b, solver, state=solver.transpose(state, {})[0]).value
print("transposed residual", float(jnp.abs(sp.csr_matrix(A).T @ np.asarray(xt) - 1).max()))
