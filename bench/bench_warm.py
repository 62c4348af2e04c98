"""Warm solves: one right-hand side on a factorization already made, korvane
(`cho_solve` under jit, which finds its factorization by the values, and a
factor object's solve) against cholespy (in the peers' environment: make
bench-peers), on 2-D and 3-D Laplacians, with CHOLMOD alone beside them
(bench/bare_warm.cc, one thread): its simplicial solve in korvane's order
(AMD on 2-D meshes, for its fast analysis; a dissection on 3-D ones) and in
nested dissection's, with what that order costs a cold factorization
(analysis + factorization, over korvane's order). It also times the second
one-column solve of a new factorization, which makes the packed copy that
the solves after it use.

The lookup's columns: korvane's (cho_solve less factor.solve, which does
none: the median difference of alternating calls) and its floor, the bare
byte comparisons that a hit must make (indices and values against the
cache's copies, timed after a solve), as a share of the bare library's solve.

korvane runs twice: with JAX's default asynchronous dispatch, and with
JAX_CPU_ENABLE_ASYNC_DISPATCH=false, where JAX runs each computation on the
calling thread (factor.solve's column).

Medians in ms; every side in its own process, the sides alternating for
ROUNDS rounds and the faster round kept. The threads are each library's
defaults on this machine.
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from common import ROOT, build_bare, keep_faster, run_child, table  # noqa: E402

PEERS = os.environ.get("KORVANE_PEERS_PYTHON", str(ROOT / ".venv-peers" / "bin" / "python"))
CASES = [(100, 2), (200, 2), (300, 2), (500, 2), (20, 3), (30, 3), (40, 3), (50, 3)]
ROUNDS = 2


COMMON = r"""
import json, statistics, sys, time
from meshes import laplacian
import numpy as np, scipy.sparse as sp

def median(fn, reps=30):
    fn()
    out = []
    for _ in range(reps):
        t0 = time.perf_counter(); fn(); out.append(time.perf_counter() - t0)
    return statistics.median(out)

res = {}
for m, dim in json.loads(sys.argv[1]):
    res[f"{dim}-D {m}"] = measure(laplacian(m, dim, 1e-3))
print(json.dumps(res))
"""

KORVANE = r"""
import jax, jax.numpy as jnp
jax.config.update("jax_enable_x64", True)
import korvane as kv

solve = jax.jit(lambda Ai, Aj, Ax, b: kv.cho_solve(Ai, Aj, Ax, b))
factor_solve = jax.jit(lambda F, b: F.solve(b))

def measure(A):
    U = sp.triu(A).tocoo()
    Ai, Aj, Ax = (jnp.asarray(x) for x in (U.row.astype(np.int32), U.col.astype(np.int32), U.data))
    b = jnp.ones(A.shape[0])
    F = kv.cho_factor(Ai, Aj, Ax, n=A.shape[0])
    warm = (median(lambda: solve(Ai, Aj, Ax, b).block_until_ready()),
            median(lambda: factor_solve(F, b).block_until_ready()))
    # The lookup: the median of paired differences, the two calls alternating
    # (a difference of separate medians is mostly this machine's noise).
    pairs = []
    for _ in range(100):
        t0 = time.perf_counter(); solve(Ai, Aj, Ax, b).block_until_ready()
        t1 = time.perf_counter(); factor_solve(F, b).block_until_ready()
        t2 = time.perf_counter()
        pairs.append((t1 - t0) - (t2 - t1))
    lookup = statistics.median(pairs)
    # A new factorization's second one-column solve makes its packed copy.
    G = kv.cho_factor(Ai, Aj, 2 * Ax, n=A.shape[0])
    factor_solve(G, b).block_until_ready()
    t0 = time.perf_counter()
    factor_solve(G, b).block_until_ready()
    return warm + (time.perf_counter() - t0, lookup)
"""

CHOLESPY = r"""
from cholespy import CholeskySolverD, MatrixType

def measure(A):
    s = CholeskySolverD(A.shape[0], A.row.astype(np.int32), A.col.astype(np.int32), A.data, MatrixType.COO)
    b = np.ones(A.shape[0]); x = np.empty_like(b)
    return (median(lambda: s.solve(b, x)),)
"""


def main():
    inline = {**os.environ, "JAX_CPU_ENABLE_ASYNC_DISPATCH": "false"}
    sides = {"korvane": (sys.executable, KORVANE, None), "korvane inline": (sys.executable, KORVANE, inline)}
    if os.path.exists(PEERS):
        sides["cholespy"] = (PEERS, CHOLESPY, None)
    results = {}
    for _ in range(ROUNDS):
        for name, (python, body, env) in sides.items():
            keep_faster(results, name, run_child(python, body + COMMON, CASES, env))
    bare_exe = build_bare("bare_warm", ["cholmod"])
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "OMP_THREAD_LIMIT": "1"}
    bare = {}
    for m, dim in CASES:
        for _ in range(ROUNDS):
            out = json.loads(subprocess.run([str(bare_exe), str(m), str(dim)], env=env, capture_output=True,
                                            text=True, check=True).stdout)
            old = bare.get(f"{dim}-D {m}", out)
            bare[f"{dim}-D {m}"] = {k: [min(a, b) for a, b in zip(old[k], out[k])] for k in out}
    rows = []
    for case, (jit_t, fac_t, copy_t, lookup) in results["korvane"].items():
        inline_t = results["korvane inline"][case][1]
        row = [case, f"{1e3 * jit_t:.2f}", f"{1e3 * fac_t:.2f}", f"{1e3 * inline_t:.2f}", f"{1e3 * copy_t:.1f}"]
        if "cholespy" in results:
            c = results["cholespy"][case][0]
            row += [f"{1e3 * c:.2f}", f"{c / jit_t:.2f}", f"{c / fac_t:.2f}", f"{c / inline_t:.2f}"]
        same, nd = bare[case]["rule"], bare[case]["nested_dissection"]
        row += [f"{1e3 * same[1]:.2f}", f"{1e3 * nd[1]:.2f}", f"{nd[0] / same[0]:.1f}"]
        compare, solve_beside = bare[case]["compare"]
        row += [f"{1e3 * lookup:.2f}", f"{100 * lookup / jit_t:.1f}", f"{1e3 * compare:.2f}",
                f"{100 * compare / solve_beside:.1f}"]
        rows.append(row)
    header = ["matrix", "korvane cho_solve ms", "factor.solve ms", "inline dispatch ms",
              "2nd solve (makes the copy) ms"]
    if "cholespy" in results:
        header += ["cholespy ms", "cholespy / cho_solve", "cholespy / factor.solve", "cholespy / inline"]
    header += ["bare, same order ms", "bare ND ms", "ND cold / same order cold",
               "lookup ms", "lookup % of cho_solve", "bare compare ms", "compare % of bare solve"]
    table("Warm solves, one right-hand side (ratios above 1: korvane faster)", header, rows)


if __name__ == "__main__":
    main()
