"""The numeric Cholesky factorization alone: korvane's tree-parallel one
(KORVANE_TREE_FACTOR=1) against CHOLMOD's (=0, the path before it; the same
analysis) and PARDISO's refactorization (phase 22, pypardiso from the peers'
venv), on 1, 2, 4 and 8 cores, each process pinned with taskset to the
least busy cores of the moment, or to the first p of KORVANE_BENCH_CPUS
(a taskset list such as 4-7: thread counts above its length are skipped),
so that runs on a shared machine can keep to cores set aside for them. Also the DGEMM rate of the same BLAS on the
same cores (korvane's OpenBLAS, a 1536^3 product, best of three) and the
factorization's GFLOP/s against it, with CHOLMOD's flop count for the
analysis (bench/bare_flops.cc: korvane's ordering rule).

Sides, thread counts and matrices interleave; each child times one
factorization after a warm-up and keeps the median of REPS; of the ROUNDS
rounds the faster is kept (this machine is shared). The load average at the
start and end is printed.

Usage: bench_tree.py [quick | once] [D:M ...]   (quick: 3-D 40^3 and 2-D
700^2, one round; once: every matrix, one round; D:M such as 3:50 picks the
meshes)
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from common import ROOT, build_bare, table  # noqa: E402

PEERS = os.environ.get("KORVANE_PEERS_PYTHON", str(ROOT / ".venv-peers" / "bin" / "python"))
CASES = [(3, 40), (3, 50), (3, 60), (2, 700), (2, 1000)]
QUICK = [(3, 40), (2, 700)]
THREADS = [1, 2, 4, 8]
ROUNDS = 2

KORVANE = r"""
import ctypes, json, sys, time, statistics
import numpy as np, scipy.sparse as sp
from meshes import laplacian_2d, laplacian_3d
import korvane_cpp as kc
dim, m, reps = json.loads(sys.argv[1])
A = sp.triu(laplacian_3d(m, 1e-3) if dim == 3 else laplacian_2d(m, 1e-3)).tocoo()
Ai, Aj, Ax, n = A.row.astype(np.int32), A.col.astype(np.int32), A.data.copy(), A.shape[0]
kc.set_num_cache_size(1)  # a refactorization reuses the storage, as PARDISO's phase 22 does
kc.logdet_np(Ai, Aj, Ax, n)  # the analysis, and one factorization
times = []
for r in range(1, reps + 1):
    Ar = Ax * (1 + 1e-3 * r)  # made before the clock starts, as PARDISO's values are
    t = time.perf_counter(); kc.logdet_np(Ai, Aj, Ar, n); times.append(time.perf_counter() - t)
# DGEMM through the BLAS korvane calls (already loaded), on the same cores
blas = ctypes.CDLL("libblas.so.3")
k = 1536
a, b, c = np.ones((k, k), order="F"), np.full((k, k), 0.5, order="F"), np.zeros((k, k), order="F")
ci, cd, ch = ctypes.c_int(k), ctypes.c_double, ctypes.c_char
best = 1e30
for _ in range(3):
    t = time.perf_counter()
    blas.dgemm_(ctypes.byref(ch(b"N")), ctypes.byref(ch(b"N")), ctypes.byref(ci), ctypes.byref(ci), ctypes.byref(ci),
                ctypes.byref(cd(1.0)), a.ctypes.data_as(ctypes.c_void_p), ctypes.byref(ci),
                b.ctypes.data_as(ctypes.c_void_p), ctypes.byref(ci), ctypes.byref(cd(0.0)),
                c.ctypes.data_as(ctypes.c_void_p), ctypes.byref(ci), ctypes.c_size_t(1), ctypes.c_size_t(1))
    best = min(best, time.perf_counter() - t)
print(json.dumps([statistics.median(times), 2.0 * k ** 3 / best]))
"""

PARDISO = r"""
import json, sys, time, statistics
import numpy as np, scipy.sparse as sp, pypardiso
from meshes import laplacian_2d, laplacian_3d
dim, m, reps = json.loads(sys.argv[1])
U = sp.triu(laplacian_3d(m, 1e-3) if dim == 3 else laplacian_2d(m, 1e-3)).tocsr()
b = np.ones(U.shape[0])
s = pypardiso.PyPardisoSolver(mtype=2)
s.factorize(U)  # the analysis (phase 12), and one factorization
times = []
for r in range(1, reps + 1):
    V = U.copy(); V.data *= 1 + 1e-3 * r
    t = time.perf_counter(); s.set_phase(22); s._call_pardiso(V, b); times.append(time.perf_counter() - t)
print(json.dumps([statistics.median(times), 0.0]))
"""


def idle_cores(count):
    """The `count` CPUs of this process's mask idlest over the last 0.5 s."""
    import time

    def snap():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                if line.startswith("cpu") and line[3].isdigit():
                    fields = line.split()
                    v = list(map(int, fields[1:]))
                    out[int(fields[0][3:])] = (v[3] + v[4], sum(v))
        return out
    allowed = os.sched_getaffinity(0)
    a = snap()
    time.sleep(0.5)
    b = snap()
    idle = {c: (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1]) for c in a if c in allowed}
    return sorted(sorted(idle, key=lambda c: -idle[c])[:count])


def fixed_cores():
    """KORVANE_BENCH_CPUS as a list of CPUs (taskset's syntax: 4-7,9), or None."""
    text = os.environ.get("KORVANE_BENCH_CPUS", "").strip()
    if not text:
        return None
    cpus = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus += range(int(lo), int(hi or lo) + 1)
    return cpus


def child(python, body, dim, m, threads, env_extra):
    reps = 3 if (dim == 3 and m >= 60) else 5
    fixed = fixed_cores()
    cores = ",".join(map(str, fixed[:threads] if fixed else idle_cores(threads)))
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("OMP_", "OPENBLAS_", "MKL_", "KORVANE_NUM_THREADS", "KORVANE_TREE"))}
    if python == PEERS:  # MKL's threads; korvane's BLAS sizes itself to the affinity mask
        env.update(MKL_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    env.update(env_extra, PYTHONPATH=os.pathsep.join([str(ROOT / "bench"), env.get("PYTHONPATH", "")]))
    head = f"import sys; sys.path.insert(0, {str(ROOT / 'bench')!r})\n"
    out = subprocess.run(["taskset", "-c", cores, python, "-c", head + body, json.dumps([dim, m, reps])],
                         env=env, capture_output=True, text=True, timeout=1800)
    if out.returncode:
        print(f"  failed: {out.stderr[-500:]}", flush=True)
        return float("nan"), float("nan")
    return tuple(json.loads(out.stdout.strip().splitlines()[-1]))


def main():
    args = sys.argv[1:]
    quick = "quick" in args
    picked = [tuple(map(int, a.split(":"))) for a in args if ":" in a]
    cases = picked or (QUICK if quick else CASES)
    rounds = 1 if quick or "once" in args else ROUNDS
    fixed = fixed_cores()
    threads = [p for p in THREADS if not fixed or p <= len(fixed)]
    exe = build_bare("bare_flops", ["cholmod"])
    flops = {}
    for dim, m in cases:
        out = subprocess.run([str(exe), str(m), str(dim)], capture_output=True, text=True, check=True)
        flops[(dim, m)] = float(out.stdout.split()[0])
    sides = {"tree": (sys.executable, KORVANE, {"KORVANE_TREE_FACTOR": "1"}),
             "CHOLMOD": (sys.executable, KORVANE, {"KORVANE_TREE_FACTOR": "0"})}
    if os.path.exists(PEERS):
        sides["PARDISO"] = (PEERS, PARDISO, {})
    where = f"CPUs {fixed}" if fixed else "the least busy CPUs"
    print(f"load average at start {os.getloadavg()} on {os.cpu_count()} CPUs; timing on {where}", flush=True)
    best = {}
    for _ in range(rounds):
        for dim, m in cases:
            for p in threads:
                for name, (python, body, env) in sides.items():
                    t, rate = child(python, body, dim, m, p, env)
                    key = (name, dim, m, p)
                    old = best.get(key, (float("inf"), 0.0))
                    best[key] = (min(old[0], t), max(old[1], rate))
                    print(f"  {name:8s} {dim}-D {m}: {p} thread(s) {t:.3f} s", flush=True)
    print(f"load average at end {os.getloadavg()}", flush=True)
    rows = []
    for dim, m in cases:
        t1 = best[("tree", dim, m, 1)][0]
        for p in threads:
            t = best[("tree", dim, m, p)][0]
            c = best[("CHOLMOD", dim, m, p)][0]
            rate = best[("tree", dim, m, p)][1]
            pard = best.get(("PARDISO", dim, m, p), (float("nan"),))[0]
            gf = flops[(dim, m)] / t / 1e9
            rows.append([f"{dim}-D {m}^{dim}", p, f"{t:.3f}", f"{c:.3f}", f"{pard:.3f}", f"{c / t:.2f}",
                         f"{pard / t:.2f}", f"{t1 / t:.2f}", f"{gf:.1f}", f"{rate / 1e9:.1f}", f"{gf * 1e9 / rate:.2f}"])
    table("Numeric Cholesky factorization (s; ratios are the other's time over the tree's: above 1 the tree is "
          "faster)", ["matrix", "threads", "tree", "CHOLMOD", "PARDISO", "CHOLMOD/tree", "PARDISO/tree",
                      "speed-up", "GFLOP/s", "DGEMM GFLOP/s", "of DGEMM"], rows)


if __name__ == "__main__":
    main()
