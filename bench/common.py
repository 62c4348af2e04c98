"""Helpers shared by the benchmarks."""
import json
import os
import pathlib
import statistics
import subprocess
import time

import jax
import numpy as np
import scipy.sparse as sp

from meshes import laplacian, laplacian_2d, laplacian_3d  # noqa: F401 (the benchmarks import them from here)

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


def run_child(python, script, arg, env=None):
    """Runs script (with this folder on its path, for meshes.py) under python;
    its last line of output is JSON."""
    head = f"import sys; sys.path.insert(0, {str(ROOT / 'bench')!r})\n"
    out = subprocess.run([python, "-c", head + script, json.dumps(arg)], env=env, capture_output=True, text=True)
    if out.returncode:
        raise RuntimeError(out.stderr[-2000:])
    return json.loads(out.stdout.strip().splitlines()[-1])


def keep_faster(results, name, new):
    """Merges a round of {case: [seconds, ...]} into results[name], keeping
    the faster time of each (this machine is noisy)."""
    old = results.setdefault(name, new)
    for case, times in new.items():
        old[case] = [min(a, b) for a, b in zip(old[case], times)]


def build_bare(name, libs, mumps=False):
    """Compile bench/<name>.cc against SuiteSparse (bench/<name>.c against
    MUMPS's sequential build) when it or a header beside it changed."""
    out = ROOT / "bench" / "bin" / name
    src = ROOT / "bench" / (f"{name}.c" if mumps else f"{name}.cc")
    newest = max(f.stat().st_mtime for f in [src, *src.parent.glob("*.h")])
    if not out.exists() or out.stat().st_mtime < newest:
        out.parent.mkdir(exist_ok=True)
        compiler = ["gcc", "-O2", "-I/usr/include/mumps_seq"] if mumps else \
            ["g++", "-O2", "-std=c++17", "-I/usr/include/suitesparse"]
        tail = [] if mumps else ["-lsuitesparseconfig"]
        subprocess.run([*compiler, str(src), "-o", str(out), *[f"-l{lib}" for lib in libs], *tail], check=True)
    return out
