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
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from common import ROOT, build_bare, table  # noqa: E402

PEERS = os.environ.get("KORVANE_PEERS_PYTHON", str(ROOT / ".venv-peers" / "bin" / "python"))
CASES = [(100, 2), (200, 2), (300, 2), (400, 2), (500, 2), (20, 3), (30, 3), (40, 3), (50, 3)]
ROUNDS = 2
ONE_THREAD = {"OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}

COMMON = r"""
import json, sys, time
import numpy as np, scipy.sparse as sp

def lap(m, dim, shift=1e-3):
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m)); I = sp.identity(m)
    if dim == 2:
        A = sp.kron(T, I) + sp.kron(I, T)
    else:
        A = sp.kron(sp.kron(T, I), I) + sp.kron(sp.kron(I, T), I) + sp.kron(sp.kron(I, I), T)
    return sp.triu(A + shift * sp.identity(A.shape[0])).tocsr()

def best(fn, reps):
    out = []
    for r in range(reps):
        t0 = time.perf_counter(); fn(r); out.append(time.perf_counter() - t0)
    return min(out)

res = {}
for m, dim in json.loads(sys.argv[1]):
    U = lap(m, dim)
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


def run(python, body, pythonpath=None):
    env = {**os.environ, **ONE_THREAD}
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    out = subprocess.run([python, "-c", body + COMMON, json.dumps(CASES)], env=env, capture_output=True, text=True)
    if out.returncode:
        raise RuntimeError(out.stderr[-2000:])
    return json.loads(out.stdout.strip().splitlines()[-1])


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
        old = results.setdefault("CHOLMOD", times)
        for case, t in times.items():
            old[case] = [min(a, b) for a, b in zip(old[case], t)]
        for name, (python, body, path) in sides.items():
            new = run(python, body, path)
            old = results.setdefault(name, new)
            for case, times in new.items():
                old[case] = [min(a, b) for a, b in zip(old[case], times)]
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
