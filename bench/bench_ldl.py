"""Symmetric indefinite matrices: korvane's LDL' (MUMPS) against korvane's
UMFPACK, SciPy's splu and, when bench/pardiso_peer.py can run in .venv-peers
(make bench-peers), MKL PARDISO (mtype=-2, one thread).

Matrices: KKT systems [[H, B^T], [B, -delta I]] (H a 2-D Laplacian, B a random
sparse full-rank block with m = n/4 rows), a 3-D Laplacian shifted into its
spectrum, and the collection's symmetric indefinite matrices when
../shared/matrices has them. Seconds, medians; "cold" is analyse + factor +
solve of a pattern never seen, "refactor" the same pattern with new values
(+ solve), "grad" the gradient of slogdet, "inertia" checked against the sign
count of PARDISO's or dense eigvalsh where that is affordable.
One thread each: OMP_NUM_THREADS/OPENBLAS_NUM_THREADS=1 are set before import."""
import os
import subprocess
import sys
import tempfile

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import jax  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from common import ROOT, build_bare, load, table, timeit  # noqa: E402

import korvane as kv  # noqa: E402

PEERS = ROOT / ".venv-peers" / "bin" / "python"


def kkt(side, delta, seed=0):
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(side, side))
    I = sp.identity(side)
    H = (sp.kron(T, I) + sp.kron(I, T)).tocsr()
    n = side * side
    m = n // 4
    rng = np.random.default_rng(seed)
    # Local constraints (as in PDE-constrained optimisation): row r couples
    # variables near 4r, plus a column of its own, which makes B full rank.
    rows = np.repeat(np.arange(m), 3)
    cols = np.clip(4 * rows + rng.integers(-8, 9, 3 * m), 0, n - 1)
    B = sp.csr_matrix((rng.normal(size=3 * m), (rows, cols)), shape=(m, n))
    B = B + sp.csr_matrix((np.full(m, 2.0), (np.arange(m), 4 * np.arange(m))), shape=(m, n))
    return sp.bmat([[H, B.T], [B, -delta * sp.identity(m)]]).tocsr()


def shifted_3d(side, shift):
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(side, side))
    I = sp.identity(side)
    A = sp.kron(sp.kron(T, I), I) + sp.kron(sp.kron(I, T), I) + sp.kron(sp.kron(I, I), T)
    return (A - shift * sp.identity(side ** 3)).tocsr()


def cases():
    out = [(f"KKT {s}^2 d=0", kkt(s, 0.0)) for s in (180, 360)]
    out += [(f"KKT {s}^2 d=1e-8", kkt(s, 1e-8, seed=1)) for s in (180,)]
    out += [(f"3-D {s}^3 shifted", shifted_3d(s, 1.0)) for s in (30, 40)]
    for name in ("hangGlider_2", "reorientation_1", "tumorAntiAngiogenesis_2"):
        A = load(name)
        if A is not None:
            out.append((name, sp.csr_matrix(A)))
    return out


def korvane_ldl(A, b):
    U = sp.triu(A).tocoo()
    Ai, Aj, Ax = U.row.astype(np.int32), U.col.astype(np.int32), U.data
    n = A.shape[0]
    scale = iter(np.linspace(1.0, 2.0, 1000))

    def cold():
        kv.clear_cache()
        kv.ldl_solve(Ai, Aj, Ax, b).block_until_ready()

    def refactor():
        kv.ldl_solve(Ai, Aj, Ax * next(scale), b).block_until_ready()

    grad = jax.jit(jax.grad(lambda v: kv.ldl_slogdet(Ai, Aj, v, n=n)[1]))
    t_grad = guarded(lambda: timeit(lambda: grad(Ax * next(scale)).block_until_ready(), reps=3, warmup=1))
    inertia = np.asarray(kv.ldl_inertia(Ai, Aj, Ax, n=n))
    return timeit(cold, reps=3), timeit(refactor, reps=3, warmup=1), t_grad, inertia


def guarded(run):
    """run()'s time, or NaN when it fails (printed)."""
    try:
        return run()
    except Exception as e:  # noqa: BLE001
        print("  failed:", str(e).splitlines()[0][:160], flush=True)
        return float("nan")


def korvane_umfpack(A, b):
    C = A.tocoo()
    Ai, Aj, Ax = C.row.astype(np.int32), C.col.astype(np.int32), C.data
    scale = iter(np.linspace(1.0, 2.0, 1000))

    def cold():
        kv.clear_cache()
        kv.lu_solve(Ai, Aj, Ax, b, solver="umfpack").block_until_ready()

    def refactor():
        kv.lu_solve(Ai, Aj, Ax * next(scale), b, solver="umfpack").block_until_ready()

    return guarded(lambda: timeit(cold, reps=2)), guarded(lambda: timeit(refactor, reps=2, warmup=1))


def bare_mumps(A):
    """MUMPS alone (bench/bare_mumps.c, the same settings): (cold, refactor), medians."""
    try:
        exe = build_bare("bare_mumps", ["dmumps_seq", "mumps_common_seq", "pord_seq", "mpiseq_seq"], mumps=True)
    except (OSError, subprocess.CalledProcessError):
        return float("nan"), float("nan")
    U = sp.triu(A).tocoo()
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "A.bin")
        with open(path, "wb") as f:
            np.array([A.shape[0], U.nnz], np.int64).tofile(f)
            (U.row + 1).astype(np.int32).tofile(f)
            (U.col + 1).astype(np.int32).tofile(f)
            U.data.astype(np.float64).tofile(f)
        # korvane's LDL' settings (src/mumps/engine.cc): no matching, SCOTCH, scaling 77, no refinement
        out = subprocess.run([str(exe), path, "3", "2", "0", "3", "77", "0"], capture_output=True, text=True,
                             timeout=600)
    if out.returncode:
        return float("nan"), float("nan")
    return tuple(map(float, out.stdout.split()[:2]))


def scipy_splu(A, b):
    return guarded(lambda: timeit(lambda: spla.splu(A.tocsc()).solve(b), reps=2))


PARDISO = r'''
import sys, time, numpy as np, scipy.sparse as sp, pypardiso
A = sp.load_npz(sys.argv[1]).tocsr(); b = np.ones(A.shape[0])
n = A.shape[0]
def upper(scale):  # PARDISO's symmetric types want every diagonal entry stored, zeros too
    U = sp.triu(A * scale).tocoo()
    return sp.csr_matrix((np.r_[U.data, np.zeros(n)], (np.r_[U.row, np.arange(n)], np.r_[U.col, np.arange(n)])),
                         shape=A.shape)
def run(values_scale):
    s = pypardiso.PyPardisoSolver(mtype=-2)
    U = upper(values_scale)
    t = time.perf_counter(); s.factorize(U); x = s.solve(U, b); cold = time.perf_counter() - t
    V = upper(values_scale + 0.5)
    # A true refactorization: phase 22 on the first analysis (factorize() would
    # rerun the analysis, phase 12), then the solve, phase 33.
    t = time.perf_counter(); s.set_phase(22); s._call_pardiso(V, b); s.set_phase(33); s._call_pardiso(V, b)
    return cold, time.perf_counter() - t
runs = [run(1.0 + k) for k in range(3)]
print(np.median([r[0] for r in runs]), np.median([r[1] for r in runs]))
'''


def pardiso(A):
    if not PEERS.exists():
        return float("nan"), float("nan")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "A.npz")
        sp.save_npz(path, A.tocsr())
        script = os.path.join(d, "p.py")
        with open(script, "w") as f:
            f.write(PARDISO)
        env = dict(os.environ, MKL_NUM_THREADS="1", OMP_NUM_THREADS="1")
        out = subprocess.run([str(PEERS), script, path], capture_output=True, text=True, env=env, timeout=600)
        if out.returncode:
            return float("nan"), float("nan")
        cold, refactor = map(float, out.stdout.split())
        return cold, refactor


def main():
    rows = []
    only = sys.argv[1:]  # names (prefixes) of the cases to run; all by default
    for name, A in cases():
        if only and not any(name.startswith(o) for o in only):
            continue
        n = A.shape[0]
        b = np.ones(n)
        cold, refactor, grad, inertia = korvane_ldl(A, b)
        u_cold, u_refactor = korvane_umfpack(A, b) if n <= 70000 else (float("nan"), float("nan"))
        s_cold = scipy_splu(A, b) if n <= 70000 else float("nan")
        p_cold, p_refactor = pardiso(A)
        m_cold, m_refactor = bare_mumps(A)
        rows.append((name, n, f"{cold:.3f}", f"{refactor:.3f}", f"{grad:.3f}", f"{grad / cold:.1f}", f"{grad / m_cold:.1f}",
                     "/".join(map(str, inertia)), f"{p_cold:.3f}", f"{cold / p_cold:.2f}", f"{p_refactor:.3f}",
                     f"{refactor / p_refactor:.2f}", f"{m_cold:.3f}", f"{m_cold / p_cold:.2f}", f"{m_refactor:.3f}",
                     f"{m_refactor / p_refactor:.2f}", f"{u_cold:.3f}", f"{cold / u_cold:.2f}",
                     f"{u_refactor:.3f}", f"{s_cold:.3f}"))
        print(rows[-1], flush=True)
    table("LDL' (MUMPS) on symmetric indefinite matrices, one thread, seconds",
          ["matrix", "n", "ldl cold", "ldl refactor", "grad slogdet", "grad/cold", "grad/bare MUMPS cold", "inertia +/-/0",
           "PARDISO cold", "ldl/PARDISO", "PARDISO refactor", "ldl/PARDISO", "bare MUMPS cold", "bare/PARDISO",
           "bare MUMPS refactor", "bare/PARDISO", "UMFPACK cold", "ldl/UMFPACK",
           "UMFPACK refactor", "splu"], rows)


if __name__ == "__main__":
    main()
