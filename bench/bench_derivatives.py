"""Derivatives of ln|det A| for general matrices: the cost of the gradient
(a selected inversion of the cached LU factors) beside one factorization and
one solve on the same matrix, and against the dense derivative where dense
linear algebra still runs."""
import os
import sys

import jax
import jax.numpy as jnp
import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from bench_lu import convection_diffusion_2d  # noqa: E402
from common import coo, load, table, timeit  # noqa: E402

import korvane as kv  # noqa: E402
import korvane_cpp as kc  # noqa: E402
from korvane import _ffi  # noqa: E402

CIRCUITS = ["rajat19", "adder_dcop_05", "west0479", "watt_2", "bayer10"]


def ms(t):
    return f"{t * 1e3:.3f}" if t < 0.01 else f"{t * 1e3:.1f}"


def measure(engine, A, reps):
    Ai, Aj, Ax = (jnp.asarray(a) for a in coo(A))
    n = A.shape[0]
    b = jnp.asarray(np.random.default_rng(0).normal(size=n))
    logdet = jax.jit(lambda x: _ffi.logdet(engine, Ai, Aj, x, n))
    grad_target = jax.jit(lambda x: _ffi.logdet_grad(engine, Ai, Aj, x, n))
    solve = jax.jit(lambda x: _ffi.solve(engine, Ai, Aj, x, b, 0))
    grad = jax.jit(jax.grad(lambda x: kv.lu_logdet(Ai, Aj, x, n=n, solver=engine)))
    for f in (logdet, grad_target, solve, grad):
        f.lower(Ax).compile()
    kc.clear_cache()
    fresh = timeit(lambda: logdet(Ax).block_until_ready(), reps=1)  # analysis + factorization
    kc.set_lu_cache_size(1)
    kc.set_umf_cache_size(1)
    scales = iter(1.0 + 1e-3 * np.arange(1, 10_000))
    factor = timeit(lambda: logdet(Ax * next(scales)).block_until_ready(), reps=reps)
    kc.set_lu_cache_size(32)
    kc.set_umf_cache_size(32)
    logdet(Ax).block_until_ready()
    selinv = timeit(lambda: grad_target(Ax).block_until_ready(), reps=reps, warmup=1)  # factorization cached
    one_solve = timeit(lambda: solve(Ax).block_until_ready(), reps=reps, warmup=1)
    # the whole gradient of a new matrix: factorization, then the selected inversion
    kc.set_lu_cache_size(1)
    kc.set_umf_cache_size(1)
    full = timeit(lambda: grad(Ax * next(scales)).block_until_ready(), reps=reps)
    kc.set_lu_cache_size(32)
    kc.set_umf_cache_size(32)
    dense = None
    if n <= 2000:
        D = jnp.zeros((n, n)).at[Ai, Aj].add(Ax)
        dgrad = jax.jit(jax.grad(lambda d: jnp.linalg.slogdet(d)[1]))
        dgrad(D).block_until_ready()
        dense = timeit(lambda: dgrad(D).block_until_ready(), reps=3)
    return fresh, factor, selinv, one_solve, full, dense


def hessian_rows():
    """Gradient and Hessian-vector product of ln det Q for the GMRF precision
    of examples/gmrf_likelihood.py, beside one factorization."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
    from gmrf_likelihood import grid_laplacian_upper
    rows = []
    for m in (100, 200, 500):
        Ai, Aj, Lx = grid_laplacian_upper(m)
        n = m * m
        Qx = jnp.asarray(2.0 * (Lx + 0.3 * (Ai == Aj)))
        Ai, Aj = jnp.asarray(Ai), jnp.asarray(Aj)
        v = jnp.asarray(np.random.default_rng(0).normal(size=Qx.shape))
        f = lambda x: kv.cho_logdet(Ai, Aj, x, n=n)  # noqa: E731
        logdet = jax.jit(f)
        grad = jax.jit(jax.grad(f))
        hvp = jax.jit(lambda x: jax.jvp(jax.grad(f), (x,), (v,))[1])
        scales = iter(1.0 + 1e-3 * np.arange(1, 10_000))
        for g in (logdet, grad, hvp):
            g(Qx).block_until_ready()
        kc.set_num_cache_size(1)
        factor = timeit(lambda: logdet(Qx * next(scales)).block_until_ready(), reps=3)
        t_grad = timeit(lambda: grad(Qx * next(scales)).block_until_ready(), reps=3)
        t_hvp = timeit(lambda: hvp(Qx * next(scales)).block_until_ready(), reps=3)
        kc.set_num_cache_size(8)
        rows.append([f"{n:,}", ms(factor), ms(t_grad), ms(t_hvp), f"{t_grad / factor:.1f}", f"{t_hvp / t_grad:.1f}"])
    table("Hessian-vector product of ln det Q (GMRF precision on a grid; ms, medians, new values each call)",
          ["n", "factor", "gradient", "Hessian-vector", "gradient/factor", "HVP/gradient"], rows)


def lu_hessian_rows(mats):
    """Hessian-vector products of ln|det A| for general matrices: a selected
    inversion of the block matrix [[A, s V], [0, A]] of order 2n, beside the
    gradient (new values on every call, so both include their factorization)."""
    rows = []
    for name, A in mats:
        Ai, Aj, Ax = (jnp.asarray(a) for a in coo(A))
        n = A.shape[0]
        v = jnp.asarray(np.random.default_rng(1).normal(size=Ax.shape))
        reps = 5 if n < 20_000 else 3
        for engine in ("klu", "umfpack"):
            if engine == "klu" and name.startswith("convdiff"):
                continue
            f = lambda x: kv.lu_logdet(Ai, Aj, x, n=n, solver=engine)  # noqa: E731
            grad = jax.jit(jax.grad(f))
            hvp = jax.jit(lambda x: jax.jvp(jax.grad(f), (x,), (v,))[1])
            grad(Ax).block_until_ready()
            hvp(Ax).block_until_ready()
            scales = iter(1.0 + 1e-3 * np.arange(1, 10_000))
            t_grad = timeit(lambda: grad(Ax * next(scales)).block_until_ready(), reps=reps)
            t_hvp = timeit(lambda: hvp(Ax * next(scales)).block_until_ready(), reps=reps)
            dense = "-"
            if n <= 2000:
                D = jnp.zeros((n, n)).at[Ai, Aj].add(Ax)
                dh = jax.jit(lambda d: jax.jvp(jax.grad(lambda e: jnp.linalg.slogdet(e)[1]), (d,), (d,))[1])
                dh(D).block_until_ready()
                dense = ms(timeit(lambda: dh(D).block_until_ready(), reps=3))
            rows.append([name, f"{n:,}", engine, ms(t_grad), ms(t_hvp), f"{t_hvp / t_grad:.1f}", dense])
    table("Hessian-vector product of ln|det A|, general matrices (ms, medians, new values each call)",
          ["matrix", "n", "engine", "gradient", "Hessian-vector", "HVP/gradient", "dense HVP"], rows)


def main():
    mats = [(name, load(name)) for name in CIRCUITS]
    mats = [(name, A) for name, A in mats if A is not None]
    mats.append(("convdiff 2-D 200^2", convection_diffusion_2d(200)))
    rows = []
    for name, A in mats:
        reps = 5 if A.shape[0] < 20_000 else 3
        for engine in ("klu", "umfpack"):
            if engine == "klu" and name.startswith("convdiff"):
                rows.append([name, f"{A.shape[0]:,}", engine, "skipped (no BLAS kernels, see bench_lu)"] + [""] * 7)
                continue
            fresh, factor, selinv, one_solve, full, dense = measure(engine, A, reps)
            rows.append([name, f"{A.shape[0]:,}", engine, ms(fresh), ms(factor), ms(one_solve), ms(selinv),
                         f"{selinv / factor:.1f}", f"{selinv / fresh:.1f}", ms(full),
                         "-" if dense is None else ms(dense)])
    table("Gradient of ln|det A| (ms, medians): 'selinv' is the selected inversion alone on the cached "
          "factorization; 'grad' a whole jax.grad of lu_logdet for new values",
          ["matrix", "n", "engine", "analyse+factor", "factor", "solve", "selinv", "selinv/factor",
           "selinv/(analyse+factor)", "grad", "dense grad"], rows)
    lu_hessian_rows(mats)
    hessian_rows()


if __name__ == "__main__":
    main()
