"""One 3-D Poisson problem over MPI ranks: each rank assembles the rows of
the matrix and of b that it owns, MUMPS factorizes the matrix across the
ranks, and the solve and its gradient run under jax.jit on every rank.

    mpirun -n 2 --bind-to none .venv/bin/python examples/distributed_solve.py [m]

(as root, Open MPI also wants OMPI_ALLOW_RUN_AS_ROOT=1
OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1.) The grid is m x m x m (default 40:
64,000 unknowns). Each rank's BLAS gets its share of the node's cores
(KORVANE_MPI_THREADS=k sets k; on a machine busy with other work, 1 is
fastest).
"""
import sys
import time

import jax
import jax.numpy as jnp
import numpy as np
from mpi4py import MPI  # starts MPI (thread level MULTIPLE)

jax.config.update("jax_enable_x64", True)

import korvane.mpi as kmpi  # noqa: E402

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()
m = int(sys.argv[1]) if len(sys.argv) > 1 else 40
n = m ** 3
h = 1.0 / (m + 1)

# This rank's rows: a contiguous block, and the upper-triangle entries of
# the seven-point stencil in them (symmetric positive definite).
first, last = n * rank // size, n * (rank + 1) // size
row = np.arange(first, last)
i, j, k = np.unravel_index(row, (m, m, m))
Ai, Aj, Ax = [row], [row], [np.full(row.size, 6.0 / h ** 2)]
for axis, coord in enumerate((i, j, k)):
    step = m ** (2 - axis)
    has = coord < m - 1
    Ai.append(row[has]), Aj.append(row[has] + step), Ax.append(np.full(has.sum(), -1.0 / h ** 2))
Ai, Aj, Ax = (np.concatenate(a) for a in (Ai, Aj, Ax))
Ai, Aj = Ai.astype(np.int32), Aj.astype(np.int32)
x0 = (i + 1) * h
source = np.sin(np.pi * x0) * 100.0  # this rank's rows of b

with kmpi.Context() as ctx:
    @jax.jit
    def solve(Ax, b):
        return ctx.cho_solve(Ai, Aj, Ax, b, n=n)

    @jax.jit
    def loss(Ax, b):
        # the mean of u over the whole grid, the same on every rank: its
        # gradient is one process's, whatever the number of ranks
        return jnp.mean(ctx.gather(ctx.cho_solve(Ai, Aj, Ax, b, n=n), n=n))

    t = time.perf_counter()
    u = solve(Ax, source).block_until_ready()
    t_solve = time.perf_counter() - t
    t = time.perf_counter()
    g_values, g_b = jax.jit(jax.grad(loss, argnums=(0, 1)))(Ax, source)
    jax.block_until_ready(g_b)
    t_grad = time.perf_counter() - t
    logdet = float(ctx.cho_logdet(Ai, Aj, Ax, n=n))  # the same on every rank
    u_max = comm.allreduce(float(u.max()), op=MPI.MAX)
    g_norm = float(jnp.linalg.norm(ctx.gather(g_b, n=n)))  # the whole gradient, the same on every rank
    if rank == 0:
        print(f"{size} ranks, n = {n:,}: solve {t_solve:.2f} s (analysis + factorization + solve, compile "
              f"included), gradient {t_grad:.2f} s; max u = {u_max:.4f}, ln det A = {logdet:.6e}, "
              f"|dL/db| = {g_norm:.6e}")
    print(f"rank {rank}: rows {first}-{last - 1}, {Ai.size:,} entries", flush=True)
