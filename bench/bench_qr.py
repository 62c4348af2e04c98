"""Sparse least squares: korvane.qr_solve against bare SuiteSparseQR (the same
settings, bench/bare_spqr.cc), SciPy's lsqr and lsmr run to the normal-
equation residual korvane reached, dense jnp.linalg.lstsq, and the normal
equations through korvane's CHOLMOD, in one run.

Matrices: the collection's rectangular ones (README of the matrix folder)
and the Jacobian of a 2-D fit (examples/qr_fit.py's residuals) at a few
grid sizes; --large adds the G = 150 one (157,200 x 22,500).

    python bench/bench_qr.py [--large]

Times in ms, medians of a few runs after compilation. "cold": the first
factorization and solve of a pattern (korvane's caches cleared); "new":
new values on the cached pattern (a refactorization and a solve). eta is
||A^T r|| / (||A||_F ||r||) where b need not lie in A's range (rank < m),
else ||r|| / ||b||: the stopping measure lsqr and lsmr are given (its
value at korvane's solution, at least FLOOR = 1e-15).
"""
import os
import pathlib
import subprocess
import sys
import tempfile

import jax
import jax.numpy as jnp
import numpy as np
import scipy.io
import scipy.sparse as sp
import scipy.sparse.linalg as spla

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from common import MATRICES, build_bare, table, timeit  # noqa: E402

import korvane as kv  # noqa: E402
import qr_fit  # noqa: E402

# The stopping measure asked of lsqr and lsmr: korvane's, or this roundoff
# floor where korvane's lies below it (A^T r computed in double precision
# carries errors of about eps ||A|| ||r||).
FLOOR = 1e-15
COLLECTION = ["ash219", "lp_e226", "lpi_itest6", "GD98_a", "Groebner_id2003_aug"]


def collection():
    out = []
    for name in COLLECTION:
        path = MATRICES / f"{name}.mtx"
        if path.exists():
            A = sp.coo_matrix(scipy.io.mmread(str(path))).astype(np.float64)
            out.append((name, A))
    return out


def jacobian_2d(G):
    """The Jacobian of examples/qr_fit.py's residuals at a perturbed truth,
    assembled in SciPy (5 G^2 + 2 G (G - 1) rows, G^2 columns)."""
    pts, y, truth = qr_fit.problem(G)
    idx, w = qr_fit.cells(G, pts)
    xs = np.linspace(0, 1, G)
    u = truth(np.stack(np.meshgrid(xs, xs, indexing="ij"), -1).reshape(-1, 2))
    u = u + 0.1 * np.random.default_rng(1).standard_normal(u.shape)
    s = np.sum(u[idx] * w, axis=1)
    data = (1 / np.cosh(s) ** 2)[:, None] * w
    Ai, Aj = qr_fit.pattern(G, pts)
    values = [data.ravel()]
    k = np.arange(G * G).reshape(G, G)
    for a in (k[1:, :], k[:, 1:]):  # the differences' +1 and -1 entries, in the pattern's order
        values += [np.full(a.size, np.sqrt(qr_fit.MU)), np.full(a.size, -np.sqrt(qr_fit.MU))]
    return sp.coo_matrix((np.concatenate(values), (Ai, Aj)), shape=(int(Ai.max()) + 1, G * G))


def eta(A, b, x, rank):
    """The normal-equation residual where b need not lie in A's range (rank
    below m), else the relative residual."""
    r = b - A @ x
    if rank < A.shape[0]:
        return np.linalg.norm(A.T @ r) / (sp.linalg.norm(A) * max(np.linalg.norm(r), 1e-300))
    return np.linalg.norm(r) / np.linalg.norm(b)


def korvane_times(A, b):
    Ai, Aj, Ax = (jnp.asarray(a) for a in (A.row.astype(np.int32), A.col.astype(np.int32), A.data))
    f = jax.jit(lambda Ax, b: kv.qr_solve(Ai, Aj, Ax, b, shape=A.shape))
    f.lower(Ax, b).compile()
    colds = []
    for _ in range(3):  # the least of three (this machine is shared)
        kv.clear_cache()
        colds.append(timeit(lambda: f(Ax, b).block_until_ready(), reps=1))
    cold = min(colds)
    x = np.asarray(f(Ax, b))
    scales = iter(1.0 + 1e-3 * np.arange(1, 1000))
    reps = 21 if A.nnz < 100_000 else 5
    new = timeit(lambda: f(Ax * next(scales), b).block_until_ready(), reps=reps, warmup=1)
    return cold, new, x


def bare_times(A, b):
    """(cold, new) seconds of SuiteSparseQR alone: analysis + factorization +
    solve, and refactorization + solve. A wide matrix's transpose is timed
    (the factorization korvane makes); its solve is then Q R^-T E^T b, timed
    as the tall one's Q'b and R solve (the same work)."""
    exe = build_bare("bare_spqr", ["spqr", "cholmod"])
    C = sp.csc_matrix(A if A.shape[0] >= A.shape[1] else A.T)
    C.sum_duplicates()
    C.sort_indices()
    rhs = np.random.default_rng(0).standard_normal(C.shape[0])
    reps = 21 if C.nnz < 100_000 else 5
    runs = []
    with tempfile.NamedTemporaryFile(suffix=".qr") as f:
        f.write(np.array([C.shape[0], C.shape[1], C.nnz], np.int64).tobytes() + C.indptr.astype(np.int64).tobytes()
                + C.indices.astype(np.int64).tobytes() + C.data.astype(np.float64).tobytes() + rhs.tobytes())
        f.flush()
        for _ in range(3):  # the least of three processes' times
            out = subprocess.run([str(exe), f.name, str(reps)], capture_output=True, text=True, check=True).stdout
            runs.append(out.split())
    cold = min(float(r[0]) + float(r[1]) + float(r[2]) for r in runs)
    new = min(float(r[3]) + float(r[2]) for r in runs)
    return cold, new, int(runs[0][4])


def iterative_times(A, b, target, method, rank):
    """Seconds of lsqr or lsmr run until their stopping measure reaches
    target, the eta reached, and whether it stopped there (not at its
    iteration limit)."""
    C = sp.csr_matrix(A)
    tol = max(target, FLOOR)
    run = (lambda: spla.lsqr(C, b, atol=tol, btol=tol, conlim=1e16, iter_lim=20 * max(C.shape))) \
        if method == "lsqr" else \
        (lambda: spla.lsmr(C, b, atol=tol, btol=tol, conlim=1e16, maxiter=20 * max(C.shape)))
    out = run()
    seconds = timeit(run, reps=1)
    x, istop = out[0], out[1]
    reached = eta(A, b, x, rank)
    return seconds, reached, istop not in (3, 7) and reached <= 10 * tol


def dense_time(A, b):
    if A.shape[0] * A.shape[1] > 3e7:
        return None
    D = jnp.asarray(A.toarray())
    f = jax.jit(lambda D, b: jnp.linalg.lstsq(D, b)[0])
    f.lower(D, b).compile()
    return timeit(lambda: f(D, b).block_until_ready(), reps=3, warmup=1)


def normal_equations(A, b, x_qr, rank):
    """Seconds, eta and the distance to QR's solution of the normal equations
    A^T A x = A^T b (wide: A A^T y = b, x = A^T y) by korvane's CHOLMOD,
    forming the product included; None when it is not positive definite."""
    C = sp.csr_matrix(A)
    tall = A.shape[0] >= A.shape[1]

    def run():
        N = (C.T @ C if tall else C @ C.T).tocoo()
        rhs = C.T @ b if tall else b
        y = np.asarray(kv.cho_solve(N.row.astype(np.int32), N.col.astype(np.int32), N.data, rhs))
        return y if tall else C.T @ y

    try:
        x = run()
        seconds = timeit(run, reps=3)
    except Exception:
        return None
    return seconds, eta(A, b, x, rank), np.linalg.norm(x - x_qr) / np.linalg.norm(x_qr)


def ms(t):
    return "-" if t is None else (f"{t * 1e3:.2f}" if t < 0.1 else f"{t * 1e3:.0f}")


def main(large):
    mats = collection() + [(f"jacobian G={G}", jacobian_2d(G)) for G in ([40, 80, 150] if large else [40, 80])]
    rows, accuracy = [], []
    for name, A in mats:
        A = sp.coo_matrix(A)
        m, n = A.shape
        b = np.random.default_rng(0).standard_normal(m)
        cold, new, x = korvane_times(A, b)
        bare_cold, bare_new, rank = bare_times(A, b)
        target = eta(A, b, x, rank)
        lsqr_t, lsqr_eta, lsqr_ok = iterative_times(A, b, target, "lsqr", rank)
        lsmr_t, lsmr_eta, lsmr_ok = iterative_times(A, b, target, "lsmr", rank)
        dense = dense_time(A, b)
        ne = normal_equations(A, b, x, rank)
        mark = lambda ok: "" if ok else "*"  # noqa: E731
        rows.append([name, f"{m:,} x {n:,}", f"{A.nnz:,}", rank, ms(cold), ms(bare_cold), f"{cold / bare_cold:.2f}",
                     ms(new), ms(bare_new), f"{new / bare_new:.2f}",
                     ms(lsqr_t) + mark(lsqr_ok), f"{lsqr_t / cold:.1f}", ms(lsmr_t) + mark(lsmr_ok),
                     f"{lsmr_t / cold:.1f}", ms(dense), "-" if dense is None else f"{dense / cold:.1f}"])
        accuracy.append([name, f"{target:.1e}", f"{lsqr_eta:.1e}", f"{lsmr_eta:.1e}",
                         "fails" if ne is None else ms(ne[0]), "-" if ne is None else f"{ne[1]:.1e}",
                         "-" if ne is None else f"{ne[2]:.1e}"])
    table("korvane.qr_solve against bare SuiteSparseQR, lsqr, lsmr and dense lstsq (ms; ratios: the other's time "
          "over korvane's; * the iteration did not reach korvane's eta)",
          ["matrix", "m x n", "nnz", "rank", "cold", "bare cold", "ratio", "new", "bare new", "ratio",
           "lsqr", "x", "lsmr", "x", "dense", "x"], rows)
    table("Accuracy: eta of each solution, and the normal equations by CHOLMOD (ms, eta, |x - x_qr| / |x_qr|)",
          ["matrix", "qr eta", "lsqr eta", "lsmr eta", "normal eq", "normal eta", "vs qr"], accuracy)


if __name__ == "__main__":
    main("--large" in sys.argv[1:])
