"""Cores, devices and processes, each against one.

1. Many right-hand sides on one factor (2-D Laplacians): korvane's default
   against one bare cholmod_solve2 over all columns (bench/bare_cholmod.cc,
   OpenBLAS's default threads), and the combinations of worker and BLAS
   threads; vmap over b against the same columns as one (n, k) block.
2. vmap over 32 value sets of a 10,000-unknown 2-D Laplacian, fresh
   factorizations, and a batch of GMRF log-likelihoods with gradients:
   1 worker, 2 workers, 2 devices (1 worker each), 2 processes
   (jax.distributed, 1 worker each).
Each configuration runs in its own process, since the thread budget and the
device count are fixed at start-up."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from common import ROOT, build_bare, table  # noqa: E402

PY = sys.executable

MULTI = r"""
import json, sys, time, statistics
import jax, jax.numpy as jnp, numpy as np, scipy.sparse as sp
jax.config.update("jax_enable_x64", True)
import korvane as kv
m, k = int(sys.argv[1]), int(sys.argv[2])
T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m)); I = sp.identity(m)
A = sp.triu(sp.kron(T, I) + sp.kron(I, T)).tocoo()
Ai, Aj, Ax = A.row.astype(np.int32), A.col.astype(np.int32), np.where(A.row == A.col, 4.0, A.data)
B = jnp.asarray(np.random.default_rng(0).normal(size=(m * m, k)))
block = jax.jit(lambda x, B: kv.cho_solve(Ai, Aj, x, B))
vm = jax.jit(lambda x, B: jax.vmap(lambda b: kv.cho_solve(Ai, Aj, x, b), in_axes=1, out_axes=1)(B))
x = jnp.asarray(Ax)
r = 25 if m * m * k < 3e6 else (7 if m * m * k < 3e7 else 3)
# the two alternate, so that the machine's noise falls on both alike
runs = {"block": [], "vmap": []}
for f in (block, vm):
    f(x, B).block_until_ready()
for _ in range(r):
    for name, f in (("block", block), ("vmap", vm)):
        t0 = time.perf_counter(); f(x, B).block_until_ready(); runs[name].append(time.perf_counter() - t0)
print(json.dumps({name: statistics.median(ts) for name, ts in runs.items()}))
"""


def multi_rhs(bare):
    rows = []
    for m in (64, 128, 300, 500):
        for k in (8, 64, 256, 1024):
            if m == 500 and k == 1024:
                continue  # 4 GB of right-hand sides and solutions: beyond a quick run
            reps = 7 if m * m * k < 3e7 else 3
            t_bare = float(subprocess.run([str(bare), str(m), str(reps), str(k)], capture_output=True, text=True,
                                          check=True).stdout)
            res = {}
            for label, env in (("default", {}), ("1 worker, BLAS 1", {"KORVANE_NUM_THREADS": "1",
                                                                      "OPENBLAS_NUM_THREADS": "1"}),
                               ("1 worker, BLAS 2", {"KORVANE_NUM_THREADS": "1"})):
                out = subprocess.run([PY, "-c", MULTI, str(m), str(k)], capture_output=True, text=True, check=True,
                                     env=dict(os.environ, **env))
                res[label] = json.loads(out.stdout)
            d = res["default"]
            rows.append([f"{m * m:,}", str(k), f"{t_bare * 1e3:.1f}", f"{d['block'] * 1e3:.1f}",
                         f"{t_bare / d['block']:.2f}", f"{res['1 worker, BLAS 1']['block'] * 1e3:.1f}",
                         f"{res['1 worker, BLAS 2']['block'] * 1e3:.1f}", f"{d['vmap'] * 1e3:.1f}",
                         f"{d['vmap'] / d['block']:.2f}"])
            print(rows[-1], flush=True)
    table("Many right-hand sides on one cached factor (ms): bare = one cholmod_solve2 over all columns with "
          "OpenBLAS's threads; korvane default = the row-major block solved in place, one call below 32 columns, "
          "two halves on 2 workers to 64, 64-column panels on the workers above (BLAS single-threaded inside)",
          ["n", "k", "bare", "korvane", "bare/korvane", "1 worker, BLAS 1", "1 worker, BLAS 2 (panels)",
           "vmap over b", "vmap/block"], rows)


def run_batch(mode, threads, *extra):
    env = dict(os.environ, KORVANE_NUM_THREADS=str(threads))
    out = subprocess.run([PY, os.path.join(os.path.dirname(__file__), "batch_run.py"), mode, *extra],
                         capture_output=True, text=True, check=True, env=env, timeout=600)
    return float(out.stdout.strip().splitlines()[-1])


def batches():
    import socket
    one = run_batch("local", 1)
    two = run_batch("local", 2)
    devices = run_batch("devices", 1)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = str(s.getsockname()[1])
    env = dict(os.environ, KORVANE_NUM_THREADS="1")
    procs = [subprocess.Popen([PY, os.path.join(os.path.dirname(__file__), "batch_run.py"), "process", str(i), port],
                              stdout=subprocess.PIPE, text=True, env=env) for i in range(2)]
    processes = max(float(p.communicate(timeout=600)[0].strip().splitlines()[-1]) for p in procs)
    rows = [["1 worker, 1 device", f"{one * 1e3:.0f}", "1.00"],
            ["2 workers, 1 device", f"{two * 1e3:.0f}", f"{one / two:.2f}"],
            ["2 devices, 1 worker each", f"{devices * 1e3:.0f}", f"{one / devices:.2f}"],
            ["2 processes, 1 worker each", f"{processes * 1e3:.0f}", f"{one / processes:.2f}"]]
    table("vmap over 32 value sets of a 10,000-unknown 2-D Laplacian, solve + log det, fresh factorizations "
          "(ms per batch, medians)", ["configuration", "time", "speed-up"], rows)


if __name__ == "__main__":
    batches()
    multi_rhs(build_bare("bare_cholmod", ["cholmod"]))
