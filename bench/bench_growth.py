"""Growth: korvane's Cholesky (cho_solve under jit) against MKL PARDISO
(pypardiso, in the peers' environment) on 2-D and 3-D Laplacians from 10^5
unknowns up, at a fixed thread count (BLAS's and MKL's).

cold: a new pattern (analysis, factorization, solve); refactor: new values
on the analysed pattern (factorization and solve), best of two (one
from 10^6 unknowns); analysis /
factor: (cold - refactor) / refactor, the ordering's and symbolic
analysis' share against the numeric work; peak: the child's peak RSS over
its RSS before the first solve, MiB (korvane keeps one factorization
per pattern here, so a refactorization reuses its storage). Every case runs in its own process,
the sides alternating case by case (the machine is shared: the load
average is printed). Exponents are least-squares fits of log time over
log n per dimension. Each case up to 3*10^5 unknowns runs ROUNDS times
(KORVANE_ROUNDS, default 3), larger ones once, the sides interleaved round
by round, and the table gives medians. bare: CHOLMOD alone with korvane's ordering rule
(bench/bare_orderings.cc, serial orderings, CHOLMOD's OpenMP team off as
korvane runs it), its analysis seconds and its (cold - refactor) / refactor,
on the 3-D cases up to 80^3.

A case whose memory (each side's peak, extrapolated from the dimension's
previous case) would not fit in what the machine has available is skipped
with the reason printed. The results go to docs/growth.json and the picture
to docs/growth.png (bench/plot.py; matplotlib).

    python bench/bench_growth.py [THREADS] [quick|full|M,DIM ...]

KORVANE_BEFORE: another build's PYTHONPATH (e.g. main's site folder), run
in the same interleaving as "before" on the 3-D cases up to 70^3.
"""
import json
import math
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from common import ROOT, build_bare, run_child, table  # noqa: E402

PEERS = os.environ.get("KORVANE_PEERS_PYTHON", str(ROOT / ".venv-peers" / "bin" / "python"))
FULL = [(316, 2), (700, 2), (1000, 2), (1400, 2), (2000, 2), (46, 3), (60, 3), (70, 3), (80, 3), (90, 3), (100, 3)]
QUICK = [(316, 2), (700, 2), (1000, 2), (1400, 2), (46, 3), (60, 3)]

COMMON = r"""
import json, resource, sys, time
from meshes import laplacian
import numpy as np, scipy.sparse as sp

def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024

m, dim = json.loads(sys.argv[1])
U = sp.triu(laplacian(m, dim, 1e-3)).tocsr()
b = np.ones(U.shape[0])
prepare(U, b)
base = rss_mib()
t0 = time.perf_counter(); cold(U, b); cold_t = time.perf_counter() - t0
refactor_t = 1e30
for r in range(2 if U.shape[0] < 10**6 else 1):  # the big sizes once
    t0 = time.perf_counter(); refactor(U, b, 2.0 + 1e-3 * r); refactor_t = min(refactor_t, time.perf_counter() - t0)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024 - base
print(json.dumps([cold_t, refactor_t, peak]))
"""

KORVANE = r"""
import jax
jax.config.update("jax_enable_x64", True)
import korvane as kv, korvane_cpp as kc

solve = jax.jit(lambda Ai, Aj, Ax, b: kv.cho_solve(Ai, Aj, Ax, b))
arrays = {}

def prepare(U, b):
    C = U.tocoo()
    arrays.update(Ai=C.row.astype(np.int32), Aj=C.col.astype(np.int32), Ax=C.data)
    # compile for these shapes on a diagonal pattern of the same size
    n = U.shape[0]
    d = np.arange(C.nnz, dtype=np.int32) % n
    solve(d, d, np.ones(C.nnz) * 4.0, b).block_until_ready()
    kc.clear_cache()
    # One factorization kept: a refactorization reuses the evicted one's
    # storage, as PARDISO's phase 22 reuses its own.
    kc.set_num_cache_size(1)

def cold(U, b):
    solve(arrays["Ai"], arrays["Aj"], arrays["Ax"], b).block_until_ready()

def refactor(U, b, s):
    solve(arrays["Ai"], arrays["Aj"], arrays["Ax"] * s, b).block_until_ready()
"""

PARDISO = r"""
import pypardiso
solver = [None]

def prepare(U, b):
    pass

def cold(U, b):
    s = pypardiso.PyPardisoSolver(mtype=2)
    s.factorize(U); s.solve(U, b)
    solver[0] = s

def refactor(U, b, scale):
    s = solver[0]
    V = U.copy(); V.data *= scale
    s.set_phase(22); s._call_pardiso(V, b)
    s.set_phase(33); s._call_pardiso(V, b)
"""


def fit(points):
    """Least-squares slope of log t over log n."""
    if len(points) < 2:
        return float("nan")
    xs = [math.log(n) for n, _ in points]
    ys = [math.log(t) for _, t in points]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)


def available_mib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable"):
                return int(line.split()[1]) / 1024
    return float("inf")


# Peak memory's growth per dimension, for the estimate of the next case
# (factor entries: n log n on 2-D meshes, n^(4/3) on 3-D ones, with room).
MEMORY_EXPONENT = {2: 1.15, 3: 1.45}
HEADROOM_MIB = 2048  # left to the machine's other users


def fits(results, sides, m, dim):
    """None, or why the case would not fit: the sides run one at a time, so
    the largest side's peak at the dimension's largest case run so far,
    extrapolated, plus the matrix and Python (about 1 KiB per unknown)."""
    n = m ** dim
    need = n / 1024
    done = sorted((mm ** dim, max(results[(name, mm, d)][2] for name in sides if (name, mm, d) in results))
                  for mm, d in {(mm, d) for name, mm, d in results if name in sides} if d == dim)
    if done:
        n0, peak0 = done[-1]
        need += peak0 * (n / n0) ** MEMORY_EXPONENT[dim]
    have = available_mib() - HEADROOM_MIB
    if need > have:
        return f"needs about {need:,.0f} MiB, {have:,.0f} MiB available beyond {HEADROOM_MIB} MiB of headroom"
    return None


def bare_run(exe, m, dim, threads):
    env = {**os.environ, "OPENBLAS_NUM_THREADS": threads, "OMP_THREAD_LIMIT": "1"}
    out = subprocess.run([str(exe), str(m), str(dim), "1"], env=env, capture_output=True, text=True, check=True)
    return [float(t) for t in out.stdout.split()]  # cold, refactor, analysis


def main():
    threads = sys.argv[1] if len(sys.argv) > 1 else "4"
    picks = sys.argv[2:]
    cases = FULL if picks == ["full"] else [tuple(map(int, c.split(","))) for c in picks] if picks else QUICK
    rounds = int(os.environ.get("KORVANE_ROUNDS", "3"))
    env = {**os.environ, "OPENBLAS_NUM_THREADS": threads, "MKL_NUM_THREADS": threads, "OMP_NUM_THREADS": threads}
    sides = {"korvane": (sys.executable, KORVANE, None)}
    if os.path.exists(PEERS):
        sides["PARDISO"] = (PEERS, PARDISO, None)
    before = os.environ.get("KORVANE_BEFORE")
    if before:
        sides["before"] = (sys.executable, KORVANE, before)
    bare = build_bare("bare_orderings", ["cholmod"])
    loads = [os.getloadavg()[0]]
    print(f"threads {threads}; load average at start {loads[0]:.1f} on {os.cpu_count()} CPUs, "
          f"{len(os.sched_getaffinity(0))} usable", flush=True)
    runs = {}  # (side, m, dim) -> [[cold, refactor, peak], ...]
    results = {}  # medians
    skipped = {}
    for m, dim in cases:
        why = fits(results, sides, m, dim)
        if why:
            skipped[(m, dim)] = why
            print(f"  skipped {dim}-D {m}: {why}", flush=True)
            continue
        for r in range(rounds if m ** dim <= 3 * 10 ** 5 else 1):
            for name, (python, body, path) in sides.items():
                if name == "before" and not (dim == 3 and m <= 70):
                    continue
                child_env = dict(env)
                if path:
                    child_env["PYTHONPATH"] = path
                try:
                    got = run_child(python, body + COMMON, [m, dim], child_env)
                except RuntimeError as e:  # out of memory, most likely
                    print(f"{name} {dim}-D {m}: {str(e)[-300:]}", flush=True)
                    continue
                runs.setdefault((name, m, dim), []).append(got)
                loads.append(os.getloadavg()[0])
                print(f"  {name:8s} {dim}-D {m}: cold {got[0]:.2f} s, refactor {got[1]:.2f} s, peak {got[2]:.0f} MiB, "
                      f"load {loads[-1]:.1f}", flush=True)
            if dim == 3 and m <= 80:
                got = bare_run(bare, m, dim, threads)
                runs.setdefault(("bare", m, dim), []).append(got)
                print(f"  bare     {dim}-D {m}: cold {got[0]:.2f} s, refactor {got[1]:.2f} s, "
                      f"analysis {got[2]:.2f} s", flush=True)
        for name in [*sides, "bare"]:
            if (name, m, dim) in runs:
                results[(name, m, dim)] = [statistics.median(x) for x in zip(*runs[(name, m, dim)])]
    rows = []
    for m, dim in cases:
        n = m ** dim
        k = results.get(("korvane", m, dim))
        if not k:
            continue
        row = [f"{dim}-D {m}", f"{n:,}", f"{k[0]:.2f}", f"{k[1]:.2f}", f"{(k[0] - k[1]) / k[1]:.2f}", f"{k[2]:.0f}"]
        p = results.get(("PARDISO", m, dim))
        row += [f"{p[0]:.2f}", f"{p[1]:.2f}", f"{p[2]:.0f}", f"{p[0] / k[0]:.2f}", f"{p[1] / k[1]:.2f}"] if p else ["-"] * 5
        c = results.get(("bare", m, dim))
        row += [f"{c[2]:.2f}", f"{(c[0] - c[1]) / c[1]:.2f}"] if c else ["-", "-"]
        bf = results.get(("before", m, dim))
        row += [f"{bf[0]:.2f}", f"{bf[1]:.2f}"] if bf else ["-", "-"]
        rows.append(row)
    table(f"Growth, {threads} threads (s, medians of {rounds} rounds up to 3*10^5 unknowns, one above; "
          f"ratio = PARDISO / korvane, above 1 korvane is faster; load {min(loads):.0f}-{max(loads):.0f})",
          ["matrix", "n", "cold", "refactor", "analysis / factor", "peak MiB", "PARDISO cold", "refactor",
           "peak MiB", "cold ratio", "refactor ratio", "bare: analysis", "analysis / factor", "before: cold",
           "refactor"], rows)
    for (m, dim), why in skipped.items():
        print(f"{dim}-D {m} ({m ** dim:,} unknowns) skipped: {why}")
    fits_out = {}
    for dim in (2, 3):
        line = []
        for name in sides:
            for i, what in enumerate(("cold", "refactor")):
                pts = [(m ** d, results[(name, m, d)][i]) for m, d in cases if d == dim and (name, m, d) in results]
                fits_out[f"{name} {what} {dim}"] = fit(pts)
                line.append(f"{name} {what} n^{fit(pts):.2f}")
        print(f"{dim}-D exponents: " + ", ".join(line))
    if picks == ["full"]:
        out = {"threads": int(threads), "load": [min(loads), max(loads)],
               "rows": [{"side": name, "m": m, "dim": dim, "n": m ** dim, "cold": v[0], "refactor": v[1],
                         "analysis" if name == "bare" else "peak_mib": v[2]}
                        for (name, m, dim), v in results.items()],
               "skipped": [{"m": m, "dim": dim, "why": why} for (m, dim), why in skipped.items()]}
        (ROOT / "docs" / "growth.json").write_text(json.dumps(out, indent=1) + "\n")
        try:
            import plot
            plot.growth()
            print("wrote docs/growth.json and docs/growth.png")
        except ImportError as e:  # matplotlib is optional: the peers' environment has it
            subprocess.run([PEERS, str(ROOT / "bench" / "plot.py"), "growth"], check=False)
            print(f"wrote docs/growth.json ({e} here; the picture by the peers' Python)")


if __name__ == "__main__":
    main()
