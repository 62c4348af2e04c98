"""Cold and warm solve time against n for 2-D and 3-D Laplacians: korvane
(CHOLMOD) against scipy.sparse.linalg.spsolve and splu, dense
jnp.linalg.solve and scikit-sparse, all in one run; then the LU engines
against SuperLU on circuit matrices, and the memory each factorization holds.

scikit-sparse runs in its own virtual environment (make bench-peers makes
.venv-peers; KORVANE_PEERS_PYTHON names another), and is left out when there
is none. Writes docs/performance.json for bench/plot.py."""
import json
import os
import subprocess
import sys
import time

import jax
import jax.numpy as jnp
import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

sys.path.insert(0, os.path.dirname(__file__))
from common import ROOT, coo, laplacian, load, table, timeit  # noqa: E402

import korvane as kv  # noqa: E402

PEERS = os.environ.get("KORVANE_PEERS_PYTHON", str(ROOT / ".venv-peers" / "bin" / "python"))
DENSE_MAX = 6000

SKSPARSE = r"""
import json, sys, time, statistics
import numpy as np, scipy.sparse as sp
from sksparse.cholmod import analyze, cholesky
out = {}
for key, path in json.loads(sys.argv[1]).items():
    A = sp.load_npz(path).tocsc()
    b = np.ones(A.shape[0])
    t0 = time.perf_counter(); F = cholesky(A); x = F(b); cold = time.perf_counter() - t0
    ts = []
    for _ in range(20):
        t0 = time.perf_counter(); F(b); ts.append(time.perf_counter() - t0)
    out[key] = (cold, statistics.median(ts))
print(json.dumps(out))
"""


def reps(n):
    return 20 if n < 20_000 else 5


def korvane_times(A):
    Ai, Aj, Ax = coo(sp.triu(A))
    n = A.shape[0]
    b = jnp.ones(n)
    f = jax.jit(lambda x, b: kv.cho_solve(Ai, Aj, x, b))
    scales = iter(1.0 + 1e-6 * np.arange(1, 10_000))
    f(jnp.asarray(Ax), b).block_until_ready()  # compiled; its factorization is not the cold one below
    kv.clear_cache()
    cold = timeit(lambda: f(jnp.asarray(Ax * next(scales)), b).block_until_ready(), reps=3)  # analysis cached after the first
    kv.clear_cache()
    t0 = time.perf_counter()
    f(jnp.asarray(Ax), b).block_until_ready()
    first = time.perf_counter() - t0  # analysis + factorization + solve
    warm = timeit(lambda: f(jnp.asarray(Ax), b).block_until_ready(), reps=reps(n), warmup=2)
    factor_mib = kv.cache_info()["cholmod"]["bytes"] / 2 ** 20
    return first, cold, warm, factor_mib


def scipy_times(A):
    C = sp.csc_matrix(A)
    b = np.ones(A.shape[0])
    r = 3 if A.shape[0] < 50_000 else 1
    spsolve = timeit(lambda: spla.spsolve(C, b), reps=r)
    t0 = time.perf_counter()
    lu = spla.splu(C)
    lu.solve(b)
    splu_cold = time.perf_counter() - t0
    splu_warm = timeit(lambda: lu.solve(b), reps=reps(A.shape[0]), warmup=1)
    return spsolve, splu_cold, splu_warm


def dense_times(A):
    n = A.shape[0]
    if n > DENSE_MAX:
        return None
    M = jnp.asarray(A.toarray())
    b = jnp.ones(n)
    f = jax.jit(jnp.linalg.solve)
    f(M, b).block_until_ready()
    return timeit(lambda: f(M, b).block_until_ready(), reps=5 if n > 2000 else 20)


def sksparse_times(cases, tmp):
    if not os.path.exists(PEERS):
        return {}
    paths = {}
    for key, A in cases.items():
        paths[key] = os.path.join(tmp, f"{key}.npz")
        sp.save_npz(paths[key], sp.csc_matrix(A))
    out = subprocess.run([PEERS, "-c", SKSPARSE, json.dumps(paths)], capture_output=True, text=True)
    if out.returncode != 0:
        print("scikit-sparse run failed:", out.stderr[-500:])
        return {}
    return json.loads(out.stdout)


def ms(t):
    return "" if t is None else (f"{t * 1e3:.3f}" if t < 0.01 else f"{t * 1e3:.1f}")


def main():
    import tempfile
    sizes = {2: [4, 8, 16, 32, 64, 128, 256, 400], 3: [3, 4, 6, 10, 16, 24, 34]}
    cases = {f"{d}d-{m}": laplacian(m, d, shift=0.01) for d, ms_ in sizes.items() for m in ms_}
    with tempfile.TemporaryDirectory() as tmp:
        peers = sksparse_times(cases, tmp)
    rows, records = [], []
    for key, A in cases.items():
        n = A.shape[0]
        first, cold, warm, mib = korvane_times(A)
        spsolve, splu_cold, splu_warm = scipy_times(A)
        dense = dense_times(A)
        sk = peers.get(key, (None, None))
        records.append(dict(case=key, dim=int(key[0]), n=n, korvane_first=first, korvane_cold=cold,
                            korvane_warm=warm, factor_mib=mib, spsolve=spsolve, splu_cold=splu_cold,
                            splu_warm=splu_warm, dense=dense, sksparse_cold=sk[0], sksparse_warm=sk[1]))
        rows.append([key, f"{n:,}", ms(first), ms(cold), ms(warm), ms(spsolve), ms(splu_cold), ms(splu_warm),
                     ms(dense), ms(sk[0]), ms(sk[1]), f"{mib:.1f}"])
    table("SPD solves (ms): korvane cho_solve under jit; 'first' = analysis + factorization + solve, "
          "'cold' = new values on a known pattern, 'warm' = cached factorization",
          ["matrix", "n", "first", "cold", "warm", "spsolve", "splu cold", "splu warm", "dense jnp",
           "sksparse cold", "sksparse warm", "factor MiB"], rows)
    for dim in (2, 3):
        sub = [r for r in records if r["dim"] == dim and r["dense"] is not None]
        cross_warm = next((r["n"] for r in sub if r["korvane_warm"] < r["dense"]), None)
        cross_cold = next((r["n"] for r in sub if r["korvane_cold"] < r["dense"]), None)
        print(f"{dim}-D: korvane beats dense jnp.linalg.solve from n = {cross_warm} (warm), {cross_cold} (cold)")

    lu_rows, lu_records = [], []
    for name in ["rajat19", "adder_dcop_05", "west0479", "bayer10", "watt_2"]:
        A = load(name)
        if A is None:
            continue
        Ai, Aj, Ax = coo(A)
        b = np.ones(A.shape[0])
        rec = {"matrix": name, "n": A.shape[0]}
        for solver in ("klu", "umfpack"):
            f = jax.jit(lambda x, b, s=solver: kv.lu_solve(Ai, Aj, x, b, solver=s))
            f(Ax, b).block_until_ready()
            kv.clear_cache()
            t0 = time.perf_counter()
            f(Ax, b).block_until_ready()
            rec[f"{solver}_cold"] = time.perf_counter() - t0
            rec[f"{solver}_warm"] = timeit(lambda: f(Ax, b).block_until_ready(), reps=50, warmup=3)
            rec[f"{solver}_mib"] = kv.cache_info()[solver]["bytes"] / 2 ** 20
        C = sp.csc_matrix(A)
        t0 = time.perf_counter()
        lu = spla.splu(C)
        lu.solve(b)
        rec["splu_cold"] = time.perf_counter() - t0
        rec["splu_warm"] = timeit(lambda: lu.solve(b), reps=50, warmup=3)
        lu_records.append(rec)
        lu_rows.append([name, f"{A.shape[0]:,}", ms(rec["klu_cold"]), ms(rec["umfpack_cold"]), ms(rec["splu_cold"]),
                        ms(rec["klu_warm"]), ms(rec["umfpack_warm"]), ms(rec["splu_warm"]),
                        f"{rec['klu_mib']:.2f}", f"{rec['umfpack_mib']:.2f}"])
    table("General matrices (ms): KLU and UMFPACK (lu_solve under jit) against SuperLU (scipy splu)",
          ["matrix", "n", "klu cold", "umf cold", "splu cold", "klu warm", "umf warm", "splu.solve", "klu MiB",
           "umf MiB"], lu_rows)
    with open(ROOT / "docs" / "performance.json", "w") as f:
        json.dump({"spd": records, "lu": lu_records, "peers": bool(peers)}, f, indent=1)


if __name__ == "__main__":
    main()
