"""Selected inverse and low-rank update on a 2-D Laplacian with 250,000 unknowns."""
import os
import sys

import jax
import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(__file__))
from common import coo, laplacian_2d, laplacian_3d, rss_mib, table, timeit  # noqa: E402

import korvane_cpp as kc  # noqa: E402
from korvane import _ffi  # noqa: E402

M = 500


def selinv_vs_factorization():
    """The selected inversion on the cached factorization beside one numeric
    factorization, on CHOLMOD's own supernodal factor (dense blocks) and on
    the simplicial one (the scalar recurrence on an LDL' copy)."""
    rows = []
    for name, A in ((f"2-D Laplacian {M}^2", laplacian_2d(M, shift=1e-3)), ("3-D Laplacian 40^3", laplacian_3d(40, 1e-3))):
        A = sp.triu(A).tocoo()
        n = A.shape[0]
        Ai, Aj, Ax = coo(A)
        ld = jax.jit(lambda *a: _ffi.logdet("cholmod", *a, n))
        si = jax.jit(lambda *a: _ffi.selinv(*a, n))
        results = {}
        for kind, setting in (("supernodal", 1), ("simplicial", 0)):
            kc.set_supernodal(setting)
            kc.clear_cache()
            ld(Ai, Aj, Ax).block_until_ready()  # pattern analysed and cached
            scales = iter(1.0 + 1e-3 * np.arange(1, 100))
            reps = 3 if kind == "supernodal" else 1
            factor = timeit(lambda: ld(Ai, Aj, Ax * next(scales)).block_until_ready(), reps=reps)
            values = Ax * 1.5
            ld(Ai, Aj, values).block_until_ready()
            before = rss_mib()
            first = timeit(lambda: si(Ai, Aj, values).block_until_ready(), reps=1)
            grow = rss_mib() - before
            again = timeit(lambda: si(Ai, Aj, values).block_until_ready(), reps=reps)
            results[kind] = np.asarray(si(Ai, Aj, values))
            rows.append([name, f"{n:,}", kind, f"{factor:.3f}", f"{first:.3f}", f"{again:.3f}",
                         f"{again / factor:.2f}", f"{grow:.0f}"])
        diff = np.abs(results["supernodal"] - results["simplicial"]).max() / np.abs(results["simplicial"]).max()
        rows[-1].append(f"{diff:.1e}")
        rows[-2].append("")
    kc.set_supernodal(1)
    kc.clear_cache()
    table("Selected inverse (selinv_f64) on the cached factorization beside one numeric factorization "
          "(seconds; 'first' includes the simplicial path's LDL' copy; 'diff': largest difference of the two "
          "methods' results, relative to the largest entry)",
          ["matrix", "n", "factor kind", "factor", "selinv first", "selinv", "selinv/factor", "RSS growth [MiB]",
           "diff"], rows)


def update_vs_refactor(k=8):
    A = laplacian_2d(M, shift=1e-3)
    n = A.shape[0]
    rng = np.random.default_rng(0)
    C = np.zeros((n, k))
    for j in range(k):  # each column couples a few neighbouring unknowns
        start = rng.integers(0, n - 4)
        C[start:start + 4, j] = rng.normal(size=4)
    b = rng.normal(size=n)
    Ai, Aj, Ax = coo(sp.triu(A))
    up = jax.jit(lambda *a: _ffi.updown_solve(*a, 0, False))
    x, ld = up(Ai, Aj, Ax, C, b)
    kc.clear_cache()
    first = timeit(lambda: jax.block_until_ready(up(Ai, Aj, Ax, C, b)), reps=1)
    repeated = timeit(lambda: jax.block_until_ready(up(Ai, Aj, Ax, C, b)), reps=3)
    B = sp.triu(A + sp.csr_matrix(C) @ sp.csr_matrix(C).T).tocoo()
    Bi, Bj, Bx = coo(B)
    sv = jax.jit(lambda *a: _ffi.solve("cholmod", *a, 0))

    def fresh():
        kc.clear_cache()
        sv(Bi, Bj, Bx, b).block_until_ready()

    fresh_t = timeit(fresh, reps=2)
    scales = iter(1.0 + 1e-3 * np.arange(1, 100))
    refactor_t = timeit(lambda: sv(Bi, Bj, Bx * next(scales), b).block_until_ready(), reps=2)
    xref = np.asarray(sv(Bi, Bj, Bx, b))
    err = np.abs(np.asarray(x) - xref).max() / np.abs(xref).max()
    table(f"Rank-{k} update and solve, 2-D Laplacian n = {n:,} (relative difference {err:.1e})",
          ["method", "time [s]"],
          [["updown_solve_f64, first (factor A + LDL' copy + update)", f"{first:.3f}"],
           ["updown_solve_f64, A's factor cached", f"{repeated:.3f}"],
           ["solve_f64 on A + C C' afresh (analysis + factorization)", f"{fresh_t:.3f}"],
           ["solve_f64 on A + C C' new values (factorization only)", f"{refactor_t:.3f}"]])


if __name__ == "__main__":
    selinv_vs_factorization()
    update_vs_refactor()
