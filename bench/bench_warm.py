"""Warm solves: one right-hand side on a factorization already made, korvane
(`cho_solve` under jit, which finds its factorization by the values, and a
factor object's solve) against cholespy (in the peers' environment: make
bench-peers), on 2-D and 3-D Laplacians. bench_reuse.py sets korvane beside
a bare `cholmod_solve2`.

Medians in ms; every side in its own process, the sides alternating for
ROUNDS rounds and the faster round kept. The threads are each library's
defaults on this machine.
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from common import ROOT, table  # noqa: E402

PEERS = os.environ.get("KORVANE_PEERS_PYTHON", str(ROOT / ".venv-peers" / "bin" / "python"))
CASES = [(100, 2), (200, 2), (300, 2), (500, 2), (20, 3), (30, 3), (40, 3), (50, 3)]
ROUNDS = 2

COMMON = r"""
import json, statistics, sys, time
import numpy as np, scipy.sparse as sp

def lap(m, dim, shift=1e-3):
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m)); I = sp.identity(m)
    if dim == 2:
        A = sp.kron(T, I) + sp.kron(I, T)
    else:
        A = sp.kron(sp.kron(T, I), I) + sp.kron(sp.kron(I, T), I) + sp.kron(sp.kron(I, I), T)
    return (A + shift * sp.identity(A.shape[0])).tocoo()

def median(fn, reps=30):
    fn()
    out = []
    for _ in range(reps):
        t0 = time.perf_counter(); fn(); out.append(time.perf_counter() - t0)
    return statistics.median(out)

res = {}
for m, dim in json.loads(sys.argv[1]):
    res[f"{dim}-D {m}"] = measure(lap(m, dim))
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
    return (median(lambda: solve(Ai, Aj, Ax, b).block_until_ready()),
            median(lambda: factor_solve(F, b).block_until_ready()))
"""

CHOLESPY = r"""
from cholespy import CholeskySolverD, MatrixType

def measure(A):
    s = CholeskySolverD(A.shape[0], A.row.astype(np.int32), A.col.astype(np.int32), A.data, MatrixType.COO)
    b = np.ones(A.shape[0]); x = np.empty_like(b)
    return (median(lambda: s.solve(b, x)),)
"""


def run(python, body):
    out = subprocess.run([python, "-c", body + COMMON, json.dumps(CASES)], capture_output=True, text=True)
    if out.returncode:
        raise RuntimeError(out.stderr[-2000:])
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    sides = {"korvane": (sys.executable, KORVANE)}
    if os.path.exists(PEERS):
        sides["cholespy"] = (PEERS, CHOLESPY)
    results = {}
    for _ in range(ROUNDS):
        for name, (python, body) in sides.items():
            new = run(python, body)
            old = results.setdefault(name, new)
            for case, times in new.items():
                old[case] = [min(a, b) for a, b in zip(old[case], times)]
    rows = []
    for case, (jit_t, fac_t) in results["korvane"].items():
        row = [case, f"{1e3 * jit_t:.2f}", f"{1e3 * fac_t:.2f}"]
        if "cholespy" in results:
            c = results["cholespy"][case][0]
            row += [f"{1e3 * c:.2f}", f"{c / jit_t:.2f}", f"{c / fac_t:.2f}"]
        rows.append(row)
    header = ["matrix", "korvane cho_solve ms", "factor.solve ms"]
    if "cholespy" in results:
        header += ["cholespy ms", "cholespy / cho_solve", "cholespy / factor.solve"]
    table("Warm solves, one right-hand side (ratios above 1: korvane faster)", header, rows)


if __name__ == "__main__":
    main()
