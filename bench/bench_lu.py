"""KLU and UMFPACK against scipy.sparse.linalg.splu on the same matrices in the
same run: cold solve, repeated solve, and new values on the same pattern."""
import os
import subprocess
import sys
import tempfile
import threading
import time

import jax
import jax.numpy as jnp
import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

sys.path.insert(0, os.path.dirname(__file__))
from common import build_bare, coo, load, table, timeit  # noqa: E402

import korvane_cpp as kc  # noqa: E402
from korvane import _ffi  # noqa: E402

REAL = ["rajat19", "adder_dcop_05", "west0479", "bayer10", "watt_2"]


def upwind_1d(m, wind, central=0.0):
    """-u'' + wind u' on m interior points, scaled by h^2: upwind differences
    for the convection plus an optional central part, rows summing to zero
    inside the domain (no spurious reaction term)."""
    h = 1.0 / (m + 1)
    up, cen = (1.0 - central) * wind * h, central * wind * h / 2
    return sp.diags([-1.0 - up - cen, 2.0 + up, -1.0 + cen], [-1, 0, 1], shape=(m, m))


def convection_diffusion_2d(m, wind=50.0):
    T = upwind_1d(m, wind)
    eye = sp.identity(m)
    return (sp.kron(T, eye) + sp.kron(eye, T)).tocoo()


def convection_diffusion_3d(m, wind=50.0):
    T = upwind_1d(m, wind, central=0.3)
    eye = sp.identity(m)
    return (sp.kron(sp.kron(T, eye), eye) + sp.kron(sp.kron(eye, T), eye) + sp.kron(sp.kron(eye, eye), T)).tocoo()


def matrices(extra):
    out = []
    for name in REAL:
        A = load(name)
        if A is not None:
            out.append((name, A))
    out.extend(extra)
    return out


def reps_for(A):
    return 5 if A.shape[0] < 20_000 else 2


def measure(engine, A, reps=None):
    """(cold, repeated, new values) seconds for one engine's solve_f64."""
    reps = reps or reps_for(A)
    Ai, Aj, Ax = (jnp.asarray(a) for a in coo(A))
    b = jnp.asarray(np.random.default_rng(0).normal(size=A.shape[0]))
    f = jax.jit(lambda *a: _ffi.solve(engine, *a, 0))
    f.lower(Ai, Aj, Ax, b).compile()
    kc.clear_cache()
    cold = timeit(lambda: f(Ai, Aj, Ax, b).block_until_ready(), reps=1)
    repeated = timeit(lambda: f(Ai, Aj, Ax, b).block_until_ready(), reps=100 if reps > 2 else 8, warmup=5)
    # New values on a cached pattern. With a one-entry list the KLU victim is
    # recycled through klu_refactor; UMFPACK factorizes afresh.
    kc.set_lu_cache_size(1)
    kc.set_umf_cache_size(1)
    scales = iter(1.0 + 1e-3 * np.arange(1, 1000))
    fresh_values = lambda: f(Ai, Aj, Ax * next(scales), b).block_until_ready()  # noqa: E731
    new = timeit(fresh_values, reps=reps, warmup=1 if reps > 2 else 0)
    kc.set_lu_cache_size(32)
    kc.set_umf_cache_size(32)
    return cold, repeated, new


def measure_splu(A, reps=None):
    reps = reps or reps_for(A)
    Acsc = sp.csc_matrix(A)
    b = np.random.default_rng(0).normal(size=A.shape[0])
    cold = timeit(lambda: spla.splu(Acsc).solve(b), reps=1)
    lu = spla.splu(Acsc)
    repeated = timeit(lambda: lu.solve(b), reps=100 if reps > 2 else 8, warmup=5)
    # For the largest matrices a fresh splu is the cold time already measured.
    new = cold if A.shape[0] > 50_000 else timeit(lambda: spla.splu(Acsc * 1.001).solve(b), reps=reps)
    return cold, repeated, new


def ms(t):
    return f"{t * 1e3:.3f}" if t < 0.01 else f"{t * 1e3:.1f}"


def engine_table(engine, mats, skip=()):
    rows = []
    results = {}
    for name, A in mats:
        if name in skip:
            rows.append([name, f"{A.shape[0]:,}"] + ["skipped"] + [""] * 7)
            continue
        k = measure(engine, A)
        s = measure_splu(A)
        results[name] = k + (s[2],)
        rows.append([name, f"{A.shape[0]:,}", ms(k[0]), ms(s[0]), ms(k[1]), ms(s[1]), f"{s[1] / k[1]:.1f}x",
                     ms(k[2]), ms(s[2]), f"{s[2] / k[2]:.1f}x"])
    table(f"{engine.upper()} against scipy splu (times in ms, medians)",
          ["matrix", "n", "cold", "splu cold", "repeat", "splu.solve", "speed-up", "new values", "fresh splu",
           "speed-up"], rows)
    return results


def klu_alone(mats, results):
    """KLU's own analyse, factor and refactor times (bench/bare_klu.cc) beside
    korvane's new-values path and a fresh splu: what the library itself costs."""
    exe = build_bare("bare_klu", ["klu", "amd", "colamd", "btf"])
    rows = []
    for name, A in mats:
        if name not in results:
            continue
        C = sp.csc_matrix(A)
        C.sum_duplicates()
        C.sort_indices()
        with tempfile.NamedTemporaryFile(suffix=".csc") as f:
            f.write(np.array([C.shape[0], C.nnz], np.int32).tobytes() + C.indptr.astype(np.int32).tobytes() +
                    C.indices.astype(np.int32).tobytes() + C.data.astype(np.float64).tobytes())
            f.flush()
            out = subprocess.run([str(exe), f.name, "3"], capture_output=True, text=True, check=True).stdout
        analyze, factor, refactor, rgrowth, check, biggest = (float(v) for v in out.split())
        new, fresh_splu = results[name][2], results[name][3]
        rows.append([name, ms(analyze), ms(factor), ms(refactor), f"{rgrowth:.2g}", ms(check),
                     f"{check / refactor:.2f}", f"{biggest:.3g}", ms(new), ms(fresh_splu),
                     f"{fresh_splu / refactor:.1f}x"])
    table("KLU alone in C, klu_defaults (ms): klu_refactor bounds the new-values path; korvane keeps a "
          "refactorization only when max |L| <= 1/tol, and 'check' is the cost of that test",
          ["matrix", "analyze", "factor", "refactor", "rgrowth", "check", "check/refactor", "max |L|",
           "korvane new", "fresh splu", "splu / refactor"], rows)


def backward_error(A, x, b):
    A = sp.csr_matrix(A)
    return float(np.max(np.abs(A @ x - b) / (abs(A) @ np.abs(x) + np.abs(b) + 1e-300)))


def klu_reuse_accuracy(mats):
    """Componentwise backward error of a solve through a fresh klu_factor and
    through a reused factor made for other values (per-entry scales in
    [0.1, 10], lu_cache_size 1, so the victim goes through klu_refactor)."""
    rows = []
    kc.set_lu_cache_size(1)
    for name, A in mats:
        Ai, Aj, Ax = coo(A)
        rng = np.random.default_rng(1)
        b = rng.normal(size=A.shape[0])
        f = jax.jit(lambda *a: _ffi.solve("klu", *a, 0))
        kc.clear_cache()
        fresh = backward_error(A, np.asarray(f(Ai, Aj, Ax, b)), b)
        kc.clear_cache()
        f(Ai, Aj, Ax * rng.uniform(0.1, 10.0, Ax.shape), b).block_until_ready()
        reused = backward_error(A, np.asarray(f(Ai, Aj, Ax, b)), b)
        rows.append([name, f"{A.shape[0]:,}", f"{fresh:.2e}", f"{reused:.2e}", f"{reused / max(fresh, 1e-16):.1f}"])
    kc.set_lu_cache_size(32)
    table("KLU: backward error, fresh factorization against a reused one (target: ratio <= 10)",
          ["matrix", "n", "fresh", "reused", "ratio"], rows)


def threads_on_one_factor(A, engine="umfpack", calls=40):
    Ai, Aj, Ax = (jnp.asarray(a) for a in coo(A))
    b = jnp.asarray(np.random.default_rng(1).normal(size=A.shape[0]))
    f = jax.jit(lambda *a: _ffi.solve(engine, *a, 0))
    f(Ai, Aj, Ax, b).block_until_ready()
    rows = []
    base = None
    for nthreads in (1, 2):
        barrier = threading.Barrier(nthreads + 1)

        def run():
            barrier.wait()
            for _ in range(calls):
                f(Ai, Aj, Ax, b).block_until_ready()

        threads = [threading.Thread(target=run) for _ in range(nthreads)]
        [t.start() for t in threads]
        barrier.wait()
        t0 = time.perf_counter()
        [t.join() for t in threads]
        rate = nthreads * calls / (time.perf_counter() - t0)
        base = base or rate
        rows.append([str(nthreads), f"{rate:.1f}", f"{rate / base:.2f}"])
    table(f"{engine.upper()} solves on one cached factorization from host threads (n = {A.shape[0]:,})",
          ["threads", "solves/s", "throughput vs 1"], rows)


if __name__ == "__main__":
    cd2 = ("convdiff2d", convection_diffusion_2d(316))
    cd3 = ("convdiff3d", convection_diffusion_3d(39))
    # KLU has no supernodes or BLAS: on a 3-D mesh its fill makes one
    # factorization take over a minute, so it is left out there (see the README).
    klu = engine_table("klu", matrices([cd2, cd3]), skip=("convdiff3d",))
    klu_alone(matrices([cd2]), klu)
    accuracy = [(name, load(name)) for name in REAL + ["west0067", "west0497", "nnc1374", "bp_1200", "impcol_a"]]
    klu_reuse_accuracy([m for m in accuracy if m[1] is not None] +
                       [("convdiff2d (m = 100)", convection_diffusion_2d(100))])
    umf = engine_table("umfpack", matrices([cd2, cd3]))
    rows = []
    for name in klu:
        k, u = klu[name], umf[name]
        rows.append([name, ms(k[0]), ms(u[0]), ms(k[1]), ms(u[1]), ms(k[2]), ms(u[2]),
                     "klu" if k[0] + 10 * k[1] < u[0] + 10 * u[1] else "umfpack"])
    table("KLU against UMFPACK (ms): choose by cold + 10 repeated solves",
          ["matrix", "klu cold", "umf cold", "klu repeat", "umf repeat", "klu new", "umf new", "faster"], rows)
    threads_on_one_factor(cd3[1])
