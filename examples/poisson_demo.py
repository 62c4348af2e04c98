"""2-D Poisson problem with 250,000 unknowns, solved inside jax.jit through
the CHOLMOD custom call: residual, log-determinant, first and repeated call
times, the engine, the factor's size, the BLAS library the solvers run on,
and the benchmark's figures at this size."""
import json
import os
import pathlib
import time

import jax
import numpy as np

jax.config.update("jax_enable_x64", True)

import korvane as kv  # noqa: E402


def poisson_coo(m):
    """Five-point Laplacian on an m x m grid (Dirichlet boundary), COO entries."""
    idx = np.arange(m * m).reshape(m, m)
    rows, cols, vals = [idx.ravel()], [idx.ravel()], [np.full(m * m, 4.0)]
    for a, b in ((idx[:, :-1], idx[:, 1:]), (idx[:-1, :], idx[1:, :])):
        rows += [a.ravel(), b.ravel()]
        cols += [b.ravel(), a.ravel()]
        vals += [np.full(a.size, -1.0)] * 2
    return (np.concatenate(rows).astype(np.int32), np.concatenate(cols).astype(np.int32),
            np.concatenate(vals))


def blas_library():
    """The BLAS that libcholmod and libumfpack resolved (the system libblas.so.3)."""
    with open("/proc/self/maps") as maps:
        libs = {line.split()[-1] for line in maps if "/" in line}
    system = sorted(p for p in libs if p.startswith(("/usr/lib", "/lib")) and "blas" in os.path.basename(p))
    return ", ".join(system) or "unknown"


def main(m=500):
    n = m * m
    Ai, Aj, Ax = poisson_coo(m)
    h = 1.0 / (m + 1)
    x1d = np.arange(1, m + 1) * h
    X, Y = np.meshgrid(x1d, x1d, indexing="ij")
    f = (2 * np.pi ** 2 * np.sin(np.pi * X) * np.sin(np.pi * Y)).ravel() * h * h

    @jax.jit
    def solve_and_logdet(Ax, f):
        return kv.cho_solve(Ai, Aj, Ax, f), kv.cho_logdet(Ai, Aj, Ax, n=n)

    t0 = time.perf_counter()
    u, ld = jax.block_until_ready(solve_and_logdet(Ax, f))
    first = time.perf_counter() - t0
    t0 = time.perf_counter()
    reps = 5
    for _ in range(reps):
        u, ld = jax.block_until_ready(solve_and_logdet(Ax, f))
    repeated = (time.perf_counter() - t0) / reps

    import scipy.sparse as sp
    A = sp.csr_matrix((Ax, (Ai, Aj)), shape=(n, n))
    u = np.asarray(u)
    exact = (np.sin(np.pi * X) * np.sin(np.pi * Y)).ravel()
    print(f"2-D Poisson, {m} x {m} grid: n = {n:,}, nnz = {len(Ax):,}")
    print(f"residual norm ||A u - f||      = {np.linalg.norm(A @ u - f):.3e}")
    print(f"max error against sin(pi x) sin(pi y) = {np.abs(u - exact).max():.3e}")
    print(f"log det A                        = {float(ld):.6f}")
    print(f"first call (analyse + factorize + solve, with compile) = {first:.3f} s")
    print(f"repeated call (cached factorization)                   = {repeated * 1e3:.2f} ms")
    print(f"factorizations so far: {kv.factorization_count()}, cached patterns: {kv.cache_size()}")
    held = kv.cache_info()["cholmod"]
    print(f"engine: CHOLMOD (cho_solve, cho_logdet); factor in memory: {held['bytes'] / 2 ** 20:.1f} MiB "
          f"(cache budget {kv.cache_memory_limit() / 2 ** 30:.1f} GiB)")
    print(f"BLAS used by CHOLMOD and UMFPACK: {blas_library()}")
    benchmark_row(n)


def benchmark_row(n):
    """The nearest 2-D row of bench/bench_scaling.py's last run, for comparison."""
    path = pathlib.Path(__file__).resolve().parents[1] / "docs" / "performance.json"
    if not path.exists():
        return
    rows = [r for r in json.loads(path.read_text())["spd"] if r["dim"] == 2]
    r = min(rows, key=lambda r: abs(r["n"] - n))

    def ms(key):
        return "n/a" if r.get(key) is None else f"{r[key] * 1e3:.1f} ms"

    print(f"benchmark at n = {r['n']:,} (docs/performance.json): korvane warm {ms('korvane_warm')}, "
          f"cold {ms('korvane_cold')}; scipy splu.solve {ms('splu_warm')}, spsolve {ms('spsolve')}; "
          f"scikit-sparse warm {ms('sksparse_warm')}, cold {ms('sksparse_cold')}")


if __name__ == "__main__":
    main()
