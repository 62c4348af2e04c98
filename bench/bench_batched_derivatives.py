"""Batches of derivatives on the workers: vmap over 32 new value sets of one
pattern of the gradient of cho_logdet, its Hessian-vector product and the
gradient of lu_logdet (UMFPACK), on 1 and 2 workers (each in its own
process), beside a loop of single calls (lax.map, what vmap did before the
batched targets). Then 64 new value sets of solve + log det against MKL
PARDISO looping over them with its analysis reused (pypardiso, in the
peers' environment), both with the machine's cores, and beside bare
CHOLMOD's own loop (bench/bare_cholmod.cc: cholmod_factorize and a solve
per set, one thread; half of it is what two perfect workers would take):
through the functions
(a solve and a log-determinant of each value set, two batched calls: past
the numeric cache's 8 factorizations per pattern the second factorizes
again) and through held factors (cho_factor under vmap: one factorization
serves both).

    python bench/bench_batched_derivatives.py
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from common import ROOT, build_bare, keep_faster, run_child, table  # noqa: E402

PEERS = os.environ.get("KORVANE_PEERS_PYTHON", str(ROOT / ".venv-peers" / "bin" / "python"))
ROUNDS = 2
CASES = [["2-D 100^2", 2, 100], ["3-D 20^3", 3, 20]]

KORVANE = r"""
import json, sys, time
import jax, jax.numpy as jnp, numpy as np
jax.config.update("jax_enable_x64", True)
import korvane as kv
from meshes import laplacian

def best(fn, reps):
    out = float("inf")
    for r in range(reps):
        t0 = time.perf_counter(); fn(r); out = min(out, time.perf_counter() - t0)
    return out

def fresh(Ax, Ai, Aj, count, r):  # count new value sets, new again on every repetition
    k = np.arange(count)[:, None]
    return jnp.asarray(Ax + (0.01 + 1e-3 * r + 1e-5 * k) * (Ai == Aj))

results = {}
for name, dim, m in json.loads(sys.argv[1]):
    C = laplacian(m, dim)
    up = C.row <= C.col
    Ai, Aj, Ax = C.row[up].astype(np.int32), C.col[up].astype(np.int32), C.data[up]
    Gi, Gj, Gx = C.row.astype(np.int32), C.col.astype(np.int32), C.data
    n = C.shape[0]
    v = jnp.asarray(np.random.default_rng(0).normal(size=Ax.shape))
    grad = jax.grad(lambda a: kv.cho_logdet(Ai, Aj, a, n=n))
    hvp = lambda a: jax.jvp(grad, (a,), (v,))[1]
    lu_grad = jax.grad(lambda a: kv.lu_logdet(Gi, Gj, a, n=n, solver="umfpack"))
    b = np.ones(n)
    pair = lambda a: kv.cho_solve(Ai, Aj, a, b).sum() + kv.cho_logdet(Ai, Aj, a, n=n)

    def held(a):  # one held factorization serves both
        f = kv.cho_factor(Ai, Aj, a, n=n)
        return f.solve(b).sum() + f.logdet()

    row = []
    for fn, (I, J, X), count in ((grad, (Ai, Aj, Ax), 32), (hvp, (Ai, Aj, Ax), 32), (lu_grad, (Gi, Gj, Gx), 32),
                                 (pair, (Ai, Aj, Ax), 64), (held, (Ai, Aj, Ax), 64)):
        for batched in (jax.jit(jax.vmap(fn)), jax.jit(lambda xs: jax.lax.map(fn, xs))):
            batched(fresh(X, I, J, count, -1)).block_until_ready()
            row.append(best(lambda r: batched(fresh(X, I, J, count, r)).block_until_ready(), 3))
    results[name] = row
print(json.dumps(results))
"""

PARDISO = r"""
import json, sys, time
import numpy as np, scipy.sparse as sp
import pypardiso
from meshes import laplacian

results = {}
for name, dim, m in json.loads(sys.argv[1]):
    U = sp.triu(laplacian(m, dim)).tocsr()
    b = np.ones(U.shape[0])
    diag = U.indices == np.repeat(np.arange(U.shape[0]), np.diff(U.indptr))
    s = pypardiso.PyPardisoSolver(mtype=2)
    s.factorize(U)
    def loop(r):  # 64 new value sets: numeric factorization and solve, the analysis reused
        for k in range(64):
            V = U.copy(); V.data = V.data + (0.01 + 1e-3 * r + 1e-5 * k) * diag
            s.set_phase(22); s._call_pardiso(V, b)
            s.set_phase(33); s._call_pardiso(V, b)
    loop(-1)
    out = float("inf")
    for r in range(3):
        t0 = time.perf_counter(); loop(r); out = min(out, time.perf_counter() - t0)
    results[name] = [out]
print(json.dumps(results))
"""


def bare_loops():
    """Seconds of bare CHOLMOD over 64 new value sets of each case, one thread."""
    try:
        exe = build_bare("bare_cholmod", ["cholmod"])
    except (OSError, subprocess.CalledProcessError):
        return {}
    env = {**os.environ, "OMP_THREAD_LIMIT": "1", "OPENBLAS_NUM_THREADS": "1"}
    return {name: float(subprocess.run([str(exe), str(m), "3", "1", str(dim), "64"], env=env, capture_output=True,
                                       text=True, check=True).stdout) for name, dim, m in CASES}


def main():
    results = {}
    bare = bare_loops()
    for _ in range(ROUNDS):
        for workers in ("1", "2"):
            env = {**os.environ, "KORVANE_NUM_THREADS": workers}
            keep_faster(results, workers, run_child(sys.executable, KORVANE, CASES, env))
        if os.path.exists(PEERS):
            keep_faster(results, "PARDISO", run_child(PEERS, PARDISO, CASES))
    rows = []
    labels = ["vmap(grad(cho_logdet)), 32", "vmap(HVP of cho_logdet), 32", "vmap(grad(lu_logdet)) UMFPACK, 32",
              "vmap(cho_solve + cho_logdet), 64", "vmap(cho_factor: .solve + .logdet), 64"]
    for name, _, _ in CASES:
        one, two = results["1"][name], results["2"][name]
        for i, label in enumerate(labels):
            batched1, loop1, batched2, loop2 = one[2 * i], one[2 * i + 1], two[2 * i], two[2 * i + 1]
            pardiso = own = ""
            if i >= 3 and "PARDISO" in results:
                pardiso = f"{results['PARDISO'][name][0] * 1e3:.0f} ({results['PARDISO'][name][0] / batched2:.2f})"
            if i >= 3 and name in bare:
                own = f"{bare[name] * 1e3:.0f} / {bare[name] * 5e2:.0f}"
            rows.append([name, label, f"{loop1 * 1e3:.0f}", f"{loop2 * 1e3:.0f}", f"{batched1 * 1e3:.0f}",
                         f"{batched2 * 1e3:.0f}", f"{batched1 / batched2:.2f}", f"{loop2 / batched2:.2f}", pardiso,
                         own])
    table("Batches of new value sets (ms, fastest of rounds): loop = lax.map of single calls, batched = vmap on the "
          "batched targets; 2 workers vs 1 = batched time on 1 worker over 2; PARDISO = its loop with the "
          "analysis reused (its time over korvane's 2-worker batch); bare CHOLMOD = its own loop on one thread / "
          "half of that",
          ["matrix", "batch", "loop, 1 worker", "loop, 2", "batched, 1 worker", "batched, 2",
           "2 workers vs 1", "loop/batched (2)", "PARDISO loop (ratio)", "bare CHOLMOD loop / half"], rows)


if __name__ == "__main__":
    main()
