"""Calls outside jit against jitted calls and SciPy, on one small and one
larger matrix, values unchanged between calls (the factorization is cached).

Eager calls dispatch through cached compiled cores, so they should cost about
what a jitted call does; the small matrix shows the fixed overhead."""
import os
import sys

import jax
import jax.numpy as jnp
import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

sys.path.insert(0, os.path.dirname(__file__))
from common import coo, laplacian_2d, table, timeit  # noqa: E402

import korvane as kv  # noqa: E402


def convection(m, wind=20.0):
    h = 1.0 / (m + 1)
    T = sp.diags([-1.0 - wind * h, 2.0 + wind * h, -1.0], [-1, 0, 1], shape=(m, m))
    eye = sp.identity(m)
    return (sp.kron(T, eye) + sp.kron(eye, T)).tocoo()


def us(t):
    return f"{t * 1e6:.0f}"


def run(m, reps):
    spd = laplacian_2d(m, shift=0.1)
    gen = convection(m)
    n = m * m
    b = np.random.default_rng(0).normal(size=n)
    Si, Sj, Sx = coo(sp.triu(spd))
    Gi, Gj, Gx = coo(gen)
    G = sp.csr_matrix(gen)
    Gc = sp.csc_matrix(gen)
    cases = {
        "cho_solve": (lambda: kv.cho_solve(Si, Sj, Sx, b), jax.jit(lambda x, b: kv.cho_solve(Si, Sj, x, b)),
                      (Sx, b)),
        "lu_solve (klu)": (lambda: kv.lu_solve(Gi, Gj, Gx, b), jax.jit(lambda x, b: kv.lu_solve(Gi, Gj, x, b)),
                           (Gx, b)),
        "spsolve (umfpack)": (lambda: kv.spsolve(G, b), jax.jit(lambda x, b: kv.lu_solve(
            Gi, Gj, x, b, solver="umfpack")), (Gx, b)),
    }
    scipy_spsolve = timeit(lambda: spla.spsolve(G, b), reps=reps, warmup=3)
    lu = spla.splu(Gc)
    scipy_splu_solve = timeit(lambda: lu.solve(b), reps=reps, warmup=3)
    rows = []
    for name, (eager, jitted, args) in cases.items():
        dev = tuple(jnp.asarray(a) for a in args)
        t_eager = timeit(lambda: jax.block_until_ready(eager()), reps=reps, warmup=3)
        t_jit = timeit(lambda: jax.block_until_ready(jitted(*dev)), reps=reps, warmup=3)
        rows.append([name, f"{n:,}", us(t_eager), us(t_jit), us(scipy_spsolve), us(scipy_splu_solve),
                     f"{scipy_spsolve / t_eager:.2f}x"])
    return rows


if __name__ == "__main__":
    rows = run(14, 400) + run(100, 40)  # n = 196 and n = 10,000
    table("Eager and jitted calls, unchanged values (µs, medians); 'vs spsolve' = scipy spsolve / eager",
          ["call", "n", "eager", "jitted", "scipy spsolve", "splu.solve", "vs spsolve"], rows)
