"""korvane's one-process MUMPS engine against bare MUMPS (bench/bare_mumps.c)
with the same settings, on the same matrices, one thread.

    bench_mumps.py [NAME ...]           the comparison (names: prefixes of the cases)
    bench_mumps.py --orderings [NAME ...]  bare MUMPS under each ordering and matching

"cold" is analyse + factor + solve of a pattern never seen, "refactor" new
values on the same pattern (+ solve), "warm" a solve with values already
factorized (korvane: lu_solve / ldl_solve with the same values, lookups and
refinement included). Medians of interleaved rounds (korvane, then bare,
ROUNDS times); ratios are korvane's time over bare MUMPS's (below 1 korvane
is faster). "bare+IR" is bare MUMPS with one step of its own iterative
refinement (ICNTL(10) = -1); "bare+rule" with korvane's rule, up to two
steps stopped once the backward error is below 4 eps (ICNTL(10) = 2,
CNTL(2) = 4 eps): the same settings and the same refinement as korvane's
solve, the library alone. berr: the componentwise
backward error max_i |b - A x|_i / (|A| |x| + |b|)_i of the cold solve."""
import os
import statistics
import subprocess
import sys
import tempfile

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import jax  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from bench_ldl import kkt  # noqa: E402
from common import build_bare, load, table  # noqa: E402

import korvane as kv  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "5"))
CAPACITY = 4  # factorizations held per pattern (set_mumps_cache_size's default)
# The engine's settings (src/mumps/engine.cc): ICNTL(6) matching, ICNTL(7)
# ordering, ICNTL(8) scaling, by kind of matrix.
SETTINGS = {"lu": (7, 3, 77), "ldl": (0, 3, 77)}
if os.environ.get("SETTINGS") == "amf":  # korvane's former settings, for a "before" table
    SETTINGS = {"lu": (0, 2, 77), "ldl": (0, 2, 77)}
ORDERINGS = {0: "AMD", 2: "AMF", 3: "SCOTCH", 4: "PORD", 6: "QAMD", 7: "auto"}


def cases():
    out = []
    for name in ("bayer10", "rajat19", "adder_dcop_05"):
        A = load(name)
        if A is not None:
            out.append((name, "lu", sp.csr_matrix(A)))
    out += [("KKT 200^2 (n=50k)", "ldl", kkt(200, 0.0)), ("KKT 400^2 (n=200k)", "ldl", kkt(400, 0.0))]
    return out


def backward_error(A, x, b):
    r = b - A @ x
    s = abs(A) @ abs(x) + abs(b)
    return float(np.max(np.abs(r) / np.where(s > 0, s, 1)))


def korvane_round(kind, A, b, scale):
    """(cold, refactor, warm, berr) of one round."""
    import time
    U = (sp.triu(A) if kind == "ldl" else A).tocoo()
    Ai, Aj, Ax = U.row.astype(np.int32), U.col.astype(np.int32), U.data
    if kind == "ldl":
        f = jax.jit(kv.ldl_solve)
    else:
        f = jax.jit(lambda Ai, Aj, Ax, b: kv.lu_solve(Ai, Aj, Ax, b, solver="mumps"))

    def timed(values):
        t = time.perf_counter()
        x = f(Ai, Aj, values, b).block_until_ready()
        return time.perf_counter() - t, x

    colds = []
    for _ in range(3):
        kv.clear_cache()
        t, x = timed(Ax)
        colds.append(t)
    cold = statistics.median(colds)
    berr = backward_error(A, np.asarray(x), b)
    # The first new values while the pattern's cache has room: a new MUMPS
    # instance, so a new analysis too.
    first, _ = timed(Ax * scale)
    for k in range(CAPACITY - 2):
        timed(Ax * (scale + 0.01 * (k + 1)))
    # From then on new values take the oldest factor's instance and its
    # analysis; an LDL' instance analysed on the pattern's first ordering is
    # analysed again by SCOTCH when first recycled: after one round of the
    # cache, the refactor loop's steady state.
    for k in range(CAPACITY):
        timed(Ax * (scale + 0.03 + 0.001 * k))
    steady = statistics.median(timed(Ax * (scale + 0.05 + 0.01 * k))[0] for k in range(5))
    values = Ax * scale
    timed(values)
    warm = statistics.median(timed(values)[0] for _ in range(7))
    return cold, steady, warm, berr, first


def write_binary(kind, A, path):
    U = (sp.triu(A) if kind == "ldl" else A).tocoo()
    with open(path, "wb") as f:
        np.array([A.shape[0], U.nnz], np.int64).tofile(f)
        (U.row + 1).astype(np.int32).tofile(f)
        (U.col + 1).astype(np.int32).tofile(f)
        U.data.astype(np.float64).tofile(f)


def bare(kind, path, settings, refinement=0, reps=1):
    """(cold, refactor, warm, flops, factor entries, berr, ordering used)."""
    exe = build_bare("bare_mumps", ["dmumps_seq", "mumps_common_seq", "pord_seq", "mpiseq_seq"], mumps=True)
    sym = 2 if kind == "ldl" else 0
    out = subprocess.run([str(exe), path, str(reps), str(sym), *map(str, settings), str(refinement)],
                         capture_output=True, text=True, timeout=1200)
    if out.returncode:
        return None if reps > 1 else (float("nan"),) * 6 + (0,)
    v = out.stdout.split()
    return (*map(float, v[:4]), int(v[4]), float(v[5]), int(v[6]))


def compare(only):
    rows = []
    for name, kind, A in cases():
        if only and not any(name.startswith(o) for o in only):
            continue
        b = np.ones(A.shape[0])
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "A.bin")
            write_binary(kind, A, path)
            korvane_round(kind, A, b, 1.5)  # compiles
            ks, bs, irs, rules = [], [], [], []
            for r in range(ROUNDS):
                ks.append(korvane_round(kind, A, b, 1.5 + 0.1 * r))
                bs.append(bare(kind, path, SETTINGS[kind]))
                irs.append(bare(kind, path, SETTINGS[kind], refinement=-1))
                rules.append(bare(kind, path, SETTINGS[kind], refinement=2))
        med = lambda runs, k: statistics.median(x[k] for x in runs)  # noqa: E731
        kc, kr, kw = (med(ks, k) for k in range(3))
        bc, br, bw = (med(bs, k) for k in range(3))
        ir, iw = med(irs, 1), med(irs, 2)
        rr, rw = med(rules, 1), med(rules, 2)
        kf = med(ks, 4)
        rows.append((name, A.shape[0], f"{kc:.4f}", f"{bc:.4f}", f"{kc / bc:.2f}", f"{kf:.4f}", f"{kr:.4f}",
                     f"{br:.4f}", f"{kr / br:.2f}", f"{ir:.4f}", f"{kr / ir:.2f}", f"{rr:.4f}", f"{kr / rr:.2f}",
                     f"{1e3 * kw:.2f}", f"{1e3 * bw:.2f}", f"{kw / bw:.2f}", f"{1e3 * iw:.2f}",
                     f"{kw / iw:.2f}", f"{1e3 * rw:.2f}", f"{kw / rw:.2f}", f"{bs[0][4] / 1e6:.2f}", f"{ks[0][3]:.1e}", f"{bs[0][5]:.1e}",
                     f"{irs[0][5]:.1e}", f"{rules[0][5]:.1e}"))
        print(rows[-1], flush=True)
    table(f"korvane's MUMPS against bare MUMPS (same settings), one thread, medians of {ROUNDS} interleaved rounds, "
          f"load {os.getloadavg()[0]:.1f}",
          ["matrix", "n", "cold s", "bare", "ratio", "1st new values s", "refactor s", "bare", "ratio", "bare+IR",
           "ratio", "bare+rule", "ratio", "warm ms", "bare", "ratio", "bare+IR", "ratio", "bare+rule", "ratio", "factor M", "berr", "bare berr", "bare+IR berr", "bare+rule berr"],
          rows)


def orderings(only):
    rows = []
    for name, kind, A in cases():
        if only and not any(name.startswith(o) for o in only):
            continue
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "A.bin")
            write_binary(kind, A, path)
            for matching in (0, 7):
                for ordering in ORDERINGS:
                    r = bare(kind, path, (matching, ordering, 77), reps=3)
                    if r is None:
                        rows.append((name, matching, ORDERINGS[ordering], "failed", "", "", "", "", ""))
                        continue
                    rows.append((name, matching, ORDERINGS[ordering], ORDERINGS.get(r[6], r[6]), f"{r[0]:.4f}",
                                 f"{r[1]:.4f}", f"{1e3 * r[2]:.3f}", f"{r[3]:.2e}", f"{r[4] / 1e6:.2f}"))
                    print(rows[-1], flush=True)
    table(f"bare MUMPS by matching and ordering, one thread, medians of 3, load {os.getloadavg()[0]:.1f}",
          ["matrix", "ICNTL(6)", "ICNTL(7)", "used", "cold s", "refactor s", "warm ms", "RINFOG(1)", "factor M"], rows)


if __name__ == "__main__":
    args = sys.argv[1:]
    if args[:1] == ["--orderings"]:
        orderings(args[1:])
    else:
        compare(args)
