"""The fixed cost of a call: tiny solves (n = 4) eager and under jit, through
the fixed float64 targets, the complex targets that read their layout, and a
held factor's token; with throw=False beside throw=True (µs, medians)."""
import os
import sys

import jax
import jax.numpy as jnp
import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import table, timeit  # noqa: E402

import korvane as kv  # noqa: E402
from korvane import _ffi  # noqa: E402


def median_us(fn, reps=3000, warmup=50):
    return timeit(fn, reps, warmup) * 1e6


def main():
    n = 4
    A = np.diag([4.0] * n) + np.diag([-1.0] * (n - 1), 1) + np.diag([-1.0] * (n - 1), -1)
    Si, Sj = (a.astype(np.int32) for a in np.nonzero(np.triu(A)))
    Gi, Gj = (a.astype(np.int32) for a in np.nonzero(A))
    rows = []
    for dtype in (np.float64, np.complex128):
        Sx = np.triu(A)[Si, Sj].astype(dtype)
        Gx = (A + np.diag([0.5] * (n - 1), 1))[Gi, Gj].astype(dtype)
        b = np.arange(1.0, n + 1).astype(dtype)
        f = kv.cho_factor(Si, Sj, Sx, n=n)
        cases = {
            "cho_solve": (lambda: kv.cho_solve(Si, Sj, Sx, b), jax.jit(lambda x, b: kv.cho_solve(Si, Sj, x, b)),
                          (Sx, b)),
            "lu_solve": (lambda: kv.lu_solve(Gi, Gj, Gx, b), jax.jit(lambda x, b: kv.lu_solve(Gi, Gj, x, b)),
                         (Gx, b)),
            "cho_factor(...).solve": (lambda: f.solve(b), jax.jit(lambda b: f.solve(b)), (b,)),
            "_ffi.solve throw=False": (
                lambda: _ffi.solve("cholmod", Si, Sj, Sx, b, 0, throw=False),
                jax.jit(lambda x, b: _ffi.solve("cholmod", Si, Sj, x, b, 0, throw=False)), (Sx, b)),
        }
        for name, (eager, jitted, args) in cases.items():
            dev = tuple(jnp.asarray(a) for a in args)
            rows.append([name, np.dtype(dtype).name, f"{median_us(lambda: jax.block_until_ready(eager())):.1f}",
                         f"{median_us(lambda: jax.block_until_ready(jitted(*dev))):.1f}"])
    table("Call overhead, n = 4 (µs, medians of 3000 calls)", ["call", "values", "eager", "jitted"], rows)


if __name__ == "__main__":
    main()
