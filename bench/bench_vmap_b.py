"""vmap over right-hand sides against one call on the (n, k) block, on a
cached factorization: jit(vmap(solve)) over a (k, n) stack (in_axes=0, the
default), over the columns of an (n, k) block (in_axes=1), and a held
factor's solve under vmap (in_axes=0). Ratios over the block call, same run,
rounds interleaved (the fastest round of each kept).

    python bench/bench_vmap_b.py [--quick]
"""
import argparse
import os
import sys
import time

import jax
import jax.numpy as jnp
import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import laplacian_2d, laplacian_3d, table  # noqa: E402

import korvane as kv  # noqa: E402


def best_of(calls, rounds):
    for f, a in calls:
        f(a).block_until_ready()
    best = [float("inf")] * len(calls)
    for _ in range(rounds):
        for i, (f, a) in enumerate(calls):
            t0 = time.perf_counter()
            f(a).block_until_ready()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    cases = [("2-D 200^2", laplacian_2d(200), "cholmod"), ("3-D 30^3", laplacian_3d(30), "cholmod"),
             ("2-D 100^2", laplacian_2d(100), "umfpack"), ("2-D 100^2", laplacian_2d(100), "klu")]
    ks = (1, 16, 256) if args.quick else (1, 4, 16, 64, 256)
    rows = []
    for name, A, engine in cases:
        upper = engine == "cholmod"
        keep = (A.row <= A.col) if upper else np.ones(A.nnz, bool)
        Ai, Aj = A.row[keep].astype(np.int32), A.col[keep].astype(np.int32)
        Ax = jnp.asarray(A.data[keep])
        n = A.shape[0]
        if upper:
            solve = lambda b: kv.cho_solve(Ai, Aj, Ax, b)  # noqa: E731
            factor = kv.cho_factor(Ai, Aj, Ax, n=n)
        else:
            solve = lambda b: kv.lu_solve(Ai, Aj, Ax, b, solver=engine)  # noqa: E731
            factor = kv.lu_factor(Ai, Aj, Ax, n=n, solver=engine)
        for k in ks:
            B = jnp.asarray(np.random.default_rng(k).normal(size=(n, k)))
            BT = jnp.asarray(np.asarray(B).T.copy())
            calls = [(jax.jit(solve), B), (jax.jit(jax.vmap(solve)), BT),
                     (jax.jit(jax.vmap(solve, in_axes=1, out_axes=1)), B), (jax.jit(jax.vmap(factor.solve)), BT)]
            rounds = 15 if n * k < 1e6 else 7
            t = best_of(calls, rounds)
            rows.append([name, engine, f"{n:,}", str(k), f"{t[0] * 1e3:.2f}", f"{t[1] / t[0]:.2f}",
                         f"{t[2] / t[0]:.2f}", f"{t[3] / t[0]:.2f}"])
            print(rows[-1], flush=True)
    table("vmap over b on a cached factorization: the (n, k) block call (ms) and each vmap form's time over it",
          ["matrix", "engine", "n", "k", "block ms", "vmap in_axes=0", "vmap in_axes=1", "factor.solve vmap"], rows)


if __name__ == "__main__":
    main()
