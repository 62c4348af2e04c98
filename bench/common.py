"""Helpers shared by the benchmarks."""
import os
import pathlib
import statistics
import subprocess
import time

import jax
import numpy as np
import scipy.sparse as sp

jax.config.update("jax_enable_x64", True)

ROOT = pathlib.Path(__file__).resolve().parents[1]
MATRICES = pathlib.Path(os.environ.get("KORVANE_MATRICES", ROOT.parent / "shared" / "matrices"))


def timeit(fn, reps=5, warmup=0):
    for _ in range(warmup):
        fn()
    out = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t0)
    return statistics.median(out)


def table(title, header, rows):
    print(f"\n{title}")
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    fmt = "  ".join(f"{{:>{w}}}" for w in widths)
    print(fmt.format(*header))
    print(fmt.format(*["-" * w for w in widths]))
    for r in rows:
        print(fmt.format(*r))


def laplacian_2d(m, shift=0.0):
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
    eye = sp.identity(m)
    return (sp.kron(T, eye) + sp.kron(eye, T) + shift * sp.identity(m * m)).tocoo()


def laplacian_3d(m, shift=0.0):
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
    eye = sp.identity(m)
    return (sp.kron(sp.kron(T, eye), eye) + sp.kron(sp.kron(eye, T), eye) + sp.kron(sp.kron(eye, eye), T)
            + shift * sp.identity(m ** 3)).tocoo()


def coo(A):
    A = sp.coo_matrix(A)
    return A.row.astype(np.int32), A.col.astype(np.int32), A.data.astype(np.float64)


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024


def load(name):
    import scipy.io
    path = MATRICES / f"{name}.mtx"
    if not path.exists():
        return None
    A = sp.coo_matrix(scipy.io.mmread(str(path)))
    if sp.tril(A, -1).nnz == 0 or sp.triu(A, 1).nnz == 0:
        A = sp.coo_matrix(A + sp.triu(A, 1).T + sp.tril(A, -1).T)
    return A


def build_bare(name, libs):
    """Compile bench/<name>.cc against SuiteSparse when it changed."""
    out = ROOT / "bench" / "bin" / name
    src = ROOT / "bench" / f"{name}.cc"
    if not out.exists() or out.stat().st_mtime < src.stat().st_mtime:
        out.parent.mkdir(exist_ok=True)
        subprocess.run(["g++", "-O2", "-std=c++17", "-I/usr/include/suitesparse", str(src), "-o", str(out),
                        *[f"-l{lib}" for lib in libs], "-lsuitesparseconfig"], check=True)
    return out
