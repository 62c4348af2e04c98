"""Value types: complex128 KLU and UMFPACK against scipy.sparse.linalg.splu
(SuperLU, complex) on complex matrices in the same run (cold, repeated, new
values), and the cost of float32 input against float64 on the same matrix."""
import os
import sys

import jax
import jax.numpy as jnp
import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

sys.path.insert(0, os.path.dirname(__file__))
from common import laplacian_2d, load, table, timeit  # noqa: E402

import korvane_cpp as kc  # noqa: E402
from korvane import _ffi  # noqa: E402

CIRCUITS = ["rajat19", "adder_dcop_05", "bayer10", "watt_2"]


def helmholtz_2d(m, k=20.0, sigma=5.0):
    """-Laplace - k^2 + i sigma k on an m x m grid: complex symmetric, indefinite real part."""
    h = 1.0 / (m + 1)
    return (laplacian_2d(m) / h ** 2 + (-k ** 2 + 1j * sigma * k) * sp.identity(m * m)).tocoo()


def complexified(A, omega=0.3):
    """A frequency-domain version of a real circuit matrix: A + i omega |A| on
    A's own pattern (conductances plus susceptances)."""
    A = sp.coo_matrix(A)
    return sp.coo_matrix((A.data + 1j * omega * np.abs(A.data), (A.row, A.col)), shape=A.shape)


def coo_typed(A, dtype):
    A = sp.coo_matrix(A)
    return (jnp.asarray(A.row.astype(np.int32)), jnp.asarray(A.col.astype(np.int32)),
            jnp.asarray(A.data.astype(dtype)))


def measure(engine, A, dtype, reps):
    """(cold, repeated, new values) seconds for one engine's solve target of this type."""
    Ai, Aj, Ax = coo_typed(A, dtype)
    rng = np.random.default_rng(0)
    b = rng.normal(size=A.shape[0]) + (1j * rng.normal(size=A.shape[0]) if np.dtype(dtype).kind == "c" else 0)
    b = jnp.asarray(b.astype(dtype))
    f = jax.jit(lambda *a: _ffi.solve(engine, *a, 0))
    f.lower(Ai, Aj, Ax, b).compile()
    kc.clear_cache()
    cold = timeit(lambda: f(Ai, Aj, Ax, b).block_until_ready(), reps=1)
    repeated = timeit(lambda: f(Ai, Aj, Ax, b).block_until_ready(), reps=50 if reps > 2 else 8, warmup=3)
    kc.set_lu_cache_size(1)
    kc.set_umf_cache_size(1)
    scales = iter(1.0 + 1e-3 * np.arange(1, 1000))
    new = timeit(lambda: f(Ai, Aj, (Ax * next(scales)).astype(Ax.dtype), b).block_until_ready(), reps=reps)
    kc.set_lu_cache_size(32)
    kc.set_umf_cache_size(32)
    return cold, repeated, new


def measure_splu(A, reps):
    C = sp.csc_matrix(A)
    b = np.random.default_rng(0).normal(size=A.shape[0]).astype(C.dtype)
    cold = timeit(lambda: spla.splu(C).solve(b), reps=1)
    lu = spla.splu(C)
    repeated = timeit(lambda: lu.solve(b), reps=50 if reps > 2 else 8, warmup=3)
    new = timeit(lambda: spla.splu(C * 1.001).solve(b), reps=reps)
    return cold, repeated, new


def ms(t):
    return f"{t * 1e3:.3f}" if t < 0.01 else f"{t * 1e3:.1f}"


def main():
    mats = []
    for name in CIRCUITS:
        A = load(name)
        if A is not None:
            mats.append((name + " (complex)", complexified(A)))
    mats.append(("helmholtz 2-D 224^2", helmholtz_2d(224)))
    rows = []
    for name, A in mats:
        reps = 5 if A.shape[0] < 20_000 else 2
        s = measure_splu(A, reps)
        for engine in ("klu", "umfpack"):
            if engine == "klu" and name.startswith("helmholtz"):
                # KLU has no BLAS kernels: on a 2-D PDE with fill it takes minutes (see bench_lu.py)
                rows.append([name, f"{A.shape[0]:,}", engine, "skipped"] + [""] * 8)
                continue
            k = measure(engine, A, np.complex128, reps)
            rows.append([name, f"{A.shape[0]:,}", engine, ms(k[0]), ms(s[0]), f"{s[0] / k[0]:.1f}x", ms(k[1]),
                         ms(s[1]), f"{s[1] / k[1]:.1f}x", ms(k[2]), ms(s[2]), f"{s[2] / k[2]:.1f}x"])
    table("complex128 against scipy splu (complex SuperLU), times in ms, medians",
          ["matrix", "n", "engine", "cold", "splu cold", "ratio", "repeat", "splu.solve", "ratio", "new values",
           "fresh splu", "ratio"], rows)

    rows = []
    A = laplacian_2d(160, shift=0.1)
    H = helmholtz_2d(120)
    for engine, M, pair in (("cholmod", sp.triu(A), (np.float64, np.float32)),
                            ("umfpack", A, (np.float64, np.float32)),
                            ("klu", A, (np.float64, np.float32)),
                            ("umfpack", H, (np.complex128, np.complex64))):
        wide = measure(engine, M, pair[0], 5)
        narrow = measure(engine, M, pair[1], 5)
        rows.append([engine, f"{M.shape[0]:,}", f"{np.dtype(pair[1]).name} / {np.dtype(pair[0]).name}",
                     f"{narrow[0] / wide[0]:.2f}", f"{narrow[1] / wide[1]:.2f}", f"{narrow[2] / wide[2]:.2f}",
                     ms(wide[1]), ms(narrow[1])])
    table("single precision input (computed in double) against double on the same matrix: time ratios",
          ["engine", "n", "types", "cold", "repeat", "new values", "repeat ms (wide)", "repeat ms (narrow)"], rows)


if __name__ == "__main__":
    main()
