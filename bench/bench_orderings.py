"""Orderings: korvane's Cholesky against MKL PARDISO (pypardiso, in the peers'
environment), one thread each, on 2-D and 3-D Laplacians.

cold: a new pattern (analysis, factorization, solve); refactor: new values
on the analysed pattern (factorization and solve), in the steady state of a
loop (korvane's cache full, so a new factorization reuses an evicted one's
memory; PARDISO reuses its own). Each side runs in its own
process, the two alternating for ROUNDS rounds, the faster round kept.
Ratios are PARDISO's time over korvane's (above 1: korvane is faster), then
over bare CHOLMOD's with the same ordering rule (bench/bare_orderings.cc):
what the library itself reaches here.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from common import ROOT, build_bare, keep_faster, run_child, table  # noqa: E402

PEERS = os.environ.get("KORVANE_PEERS_PYTHON", str(ROOT / ".venv-peers" / "bin" / "python"))
CASES = [(100, 2), (200, 2), (300, 2), (400, 2), (500, 2), (20, 3), (30, 3), (40, 3), (50, 3)]
ROUNDS = 2
ONE_THREAD = {"OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}


COMMON = r"""
import json, sys, time
from meshes import laplacian
import numpy as np, scipy.sparse as sp

def best(fn, reps):
    out = []
    for r in range(reps):
        t0 = time.perf_counter(); fn(r); out.append(time.perf_counter() - t0)
    return min(out)

res = {}
for m, dim in json.loads(sys.argv[1]):
    U = sp.triu(laplacian(m, dim, 1e-3)).tocsr()
    b = np.ones(U.shape[0])
    res[f"{dim}-D {m}"] = measure(U, b)
print(json.dumps(res))
"""

KORVANE = r"""
import jax, jax.numpy as jnp
jax.config.update("jax_enable_x64", True)
import korvane as kv, korvane_cpp as kc

solve = jax.jit(lambda Ai, Aj, Ax, b: kv.cho_solve(Ai, Aj, Ax, b))

def measure(U, b):
    C = U.tocoo()
    Ai, Aj = C.row.astype(np.int32), C.col.astype(np.int32)
    solve(Ai[:1] * 0, Aj[:1] * 0, np.ones(1), np.ones(1)).block_until_ready()  # compile a tiny one
    def cold(r):
        kc.clear_cache()
        solve(Ai, Aj, C.data * (1 + 1e-3 * r), b).block_until_ready()
    cold_t = best(cold, 2)
    # Steady: past the cache's count of kept factorizations, new values reuse
    # an evicted factor's memory, as in an optimiser's loop.
    for r in range(9):  # the default count kept per pattern is 8
        solve(Ai, Aj, C.data * (3 + 1e-3 * r), b).block_until_ready()
    refactor = best(lambda r: solve(Ai, Aj, C.data * (2 + 1e-3 * r), b).block_until_ready(), 3)
    return cold_t, refactor
"""

PARDISO = r"""
import pypardiso

def measure(U, b):
    def cold(r):
        s = pypardiso.PyPardisoSolver(mtype=2)
        s.factorize(U); s.solve(U, b)
    cold_t = best(cold, 2)
    s = pypardiso.PyPardisoSolver(mtype=2)
    s.factorize(U)
    def refactor(r):
        V = U.copy(); V.data *= 2 + 1e-3 * r
        s.set_phase(22); s._call_pardiso(V, b)
        s.set_phase(33); s._call_pardiso(V, b)
    return cold_t, best(refactor, 3)
"""


def main():
    have_pardiso = os.path.exists(PEERS)
    sides = {"korvane": (sys.executable, KORVANE, None)}
    # KORVANE_BEFORE: another build's site folder (its PYTHONPATH), in the same run
    before = os.environ.get("KORVANE_BEFORE")
    if before:
        sides["before"] = (sys.executable, KORVANE, before)
    if have_pardiso:
        sides["PARDISO"] = (PEERS, PARDISO, None)
    bare = build_bare("bare_orderings", ["cholmod"])
    results = {}
    for _ in range(ROUNDS):
        # CHOLMOD's OpenMP team off, as korvane runs it
        env = {**os.environ, **ONE_THREAD, "OMP_THREAD_LIMIT": "1"}
        times = {f"{dim}-D {m}": [float(t) for t in subprocess.run(
            [str(bare), str(m), str(dim)], env=env, capture_output=True, text=True, check=True).stdout.split()]
            for m, dim in CASES}
        keep_faster(results, "CHOLMOD", times)
        for name, (python, body, path) in sides.items():
            env = {**os.environ, **ONE_THREAD}
            if path:
                env["PYTHONPATH"] = path
            keep_faster(results, name, run_child(python, body + COMMON, CASES, env))
    rows = []
    for case, (cold, refactor) in results["korvane"].items():
        c_cold, c_refactor = results["CHOLMOD"][case]
        row = [case, f"{1e3 * cold:.0f}", f"{1e3 * refactor:.0f}", f"{1e3 * c_cold:.0f}", f"{1e3 * c_refactor:.0f}"]
        if have_pardiso:
            p_cold, p_refactor = results["PARDISO"][case]
            row += [f"{1e3 * p_cold:.0f}", f"{1e3 * p_refactor:.0f}", f"{p_cold / cold:.2f}", f"{p_refactor / refactor:.2f}",
                    f"{p_cold / c_cold:.2f}", f"{p_refactor / c_refactor:.2f}"]
        if before:
            b_cold, b_refactor = results["before"][case]
            row += [f"{1e3 * b_cold:.0f}", f"{1e3 * b_refactor:.0f}"]
        rows.append(row)
    header = ["matrix", "korvane cold ms", "refactor ms", "bare CHOLMOD cold ms", "refactor ms"]
    if have_pardiso:
        header += ["PARDISO cold ms", "refactor ms", "cold ratio", "refactor ratio", "bare: cold ratio", "refactor ratio"]
    if before:
        header += ["before: cold ms", "refactor ms"]
    table("Orderings, one thread (ratio = PARDISO / korvane; targets: cold >= 0.91 on 3-D, "
          "refactor >= 0.91 everywhere)", header, rows)


if __name__ == "__main__":
    main()
