"""Threads: korvane's default against CHOLMOD's OpenMP team and OpenBLAS's
threads in every combination a user could choose with environment variables.

Each setting runs in its own process (the variables are read at load). The
shapes: one steady refactorization and solve (new values, one right-hand
side), a solve of 64 columns on a cached factor (korvane's panel workers) and
a batch of 8 value sets (the batch workers). Times are medians in ms; the
last column is korvane's default over the best setting of its row.
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from common import table  # noqa: E402

# KORVANE_CHOLMOD_OPENMP=1 keeps CHOLMOD's compiled-in team of four (the
# behaviour before korvane ran its regions on the calling thread); the others
# are what a user could set.
TEAM = {"KORVANE_CHOLMOD_OPENMP": "1"}
SETTINGS = {
    "default": {},
    "BLAS 1": {"OPENBLAS_NUM_THREADS": "1"},
    "team": TEAM,
    "team, OMP_THREAD_LIMIT=1": {**TEAM, "OMP_THREAD_LIMIT": "1"},
    "team, OMP 1, BLAS 1": {**TEAM, "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"},
    "team, OMP 2, BLAS 2": {**TEAM, "OMP_NUM_THREADS": "2", "OPENBLAS_NUM_THREADS": "2"},
}
ROUNDS = 2  # settings interleaved, the faster round kept: this machine is noisy

CHILD = r"""
import json, os, sys, time, statistics
sys.path.insert(0, os.path.join(os.environ["KORVANE_ROOT"], "bench"))
from common import coo, laplacian_2d, laplacian_3d
import jax, jax.numpy as jnp, numpy as np, scipy.sparse as sp
import korvane as kv

def med(fn, reps):
    fn(0)
    out = []
    for r in range(1, reps + 1):
        t0 = time.perf_counter(); fn(r); out.append(time.perf_counter() - t0)
    return 1e3 * statistics.median(out)

res = {}
for name, A in (("2-D 200^2", laplacian_2d(200, 1e-3)), ("3-D 30^3", laplacian_3d(30, 1e-3))):
    Ai, Aj, Ax = (jnp.asarray(x) for x in coo(sp.triu(A)))
    n = A.shape[0]
    b = jnp.ones(n)
    B = jnp.ones((n, 64))
    solve = jax.jit(lambda x, b: kv.cho_solve(Ai, Aj, x, b))
    batch = jax.jit(jax.vmap(lambda x: kv.cho_solve(Ai, Aj, x, b)))
    scales = jnp.linspace(1.0, 2.0, 8)[:, None]
    res[name] = {
        "refactor+solve": med(lambda r: solve(Ax * (1 + r * 1e-3), b).block_until_ready(), 15),
        "64 columns": med(lambda r: solve(Ax, B).block_until_ready(), 15),
        "batch of 8": med(lambda r: batch(Ax * (scales + r * 1e-3)).block_until_ready(), 7),
    }
print(json.dumps(res))
"""


def run(env_extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("OMP_NUM_THREADS", "OMP_THREAD_LIMIT", "OPENBLAS_NUM_THREADS", "KORVANE_CHOLMOD_OPENMP")}
    env.update(env_extra, KORVANE_ROOT=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    results = {}
    for _ in range(ROUNDS):
        for label, env in SETTINGS.items():
            new = run(env)
            old = results.setdefault(label, new)
            for matrix in new:
                for shape, t in new[matrix].items():
                    old[matrix][shape] = min(old[matrix][shape], t)
    first = results["default"]
    rows = []
    for matrix in first:
        for shape in first[matrix]:
            times = [results[label][matrix][shape] for label in SETTINGS]
            rows.append([matrix, shape, *(f"{t:.1f}" for t in times), f"{times[0] / min(times[1:]):.2f}x"])
    table("Threads (ms; default over the best setting, target <= 1.05x)",
          ["matrix", "shape", *SETTINGS, "default/best"], rows)


if __name__ == "__main__":
    main()
