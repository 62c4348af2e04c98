"""Reuse and parallelism: repeated solves against a bare cholmod_solve2, the
panel executor on 2 cores, and resident memory over 10,000 cached calls."""
import os
import subprocess
import sys

import jax
import jax.numpy as jnp
import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import build_bare, coo, laplacian_2d, rss_mib, table, timeit  # noqa: E402

import korvane_cpp as kc  # noqa: E402
from korvane import _ffi  # noqa: E402

M = 500


def repeated_vs_bare():
    A = laplacian_2d(M)
    # The same upper-triangle entries the bare program factorizes.
    Ai, Aj, Ax = coo(A)
    Ax = np.where(Ai == Aj, 4.0, Ax)
    n = M * M
    b = jnp.ones(n)
    Ai_d, Aj_d, Ax_d = jnp.asarray(Ai), jnp.asarray(Aj), jnp.asarray(Ax)
    f = jax.jit(lambda *a: _ffi.solve("cholmod", *a, 0))
    f.lower(Ai_d, Aj_d, Ax_d, b).compile()
    kc.clear_cache()
    first = timeit(lambda: f(Ai_d, Aj_d, Ax_d, b).block_until_ready(), reps=1)
    repeated = timeit(lambda: f(Ai_d, Aj_d, Ax_d, b).block_until_ready(), reps=30, warmup=3)
    exe = build_bare("bare_cholmod", ["cholmod"])
    bare = float(subprocess.run([str(exe), str(M), "50"], capture_output=True, text=True, check=True).stdout)
    table(f"Repeated solve_f64, 2-D Laplacian n = {n:,} (one thread, one column)",
          ["call", "time [ms]", "ratio"],
          [["bare cholmod_solve2", f"{bare * 1e3:.2f}", "1.00"],
           ["solve_f64 repeated", f"{repeated * 1e3:.2f}", f"{repeated / bare:.2f} x bare"],
           ["solve_f64 first", f"{first * 1e3:.2f}", f"{first / repeated:.1f} x repeated"]])


PANEL_SCRIPT = """
import sys, time, jax, jax.numpy as jnp, numpy as np
jax.config.update("jax_enable_x64", True)
sys.path.insert(0, {here!r})
from common import coo, laplacian_2d
from korvane import _ffi
A = laplacian_2d({m}); Ai, Aj, Ax = (jnp.asarray(a) for a in coo(A))
B = jnp.asarray(np.random.default_rng(0).normal(size=(A.shape[0], 1024)))
f = jax.jit(lambda *a: _ffi.solve("cholmod", *a, 0))
x = f(Ai, Aj, Ax, B).block_until_ready()
ts = []
for _ in range(5):
    t0 = time.perf_counter(); f(Ai, Aj, Ax, B).block_until_ready(); ts.append(time.perf_counter() - t0)
np.save(sys.argv[1], np.asarray(x))
print(sorted(ts)[2])
"""


def panels():
    m = 300
    times = {}
    outs = {}
    for threads in ("1", "2"):
        env = dict(os.environ, KORVANE_NUM_THREADS=threads, OPENBLAS_NUM_THREADS="1")
        path = f"/tmp/korvane_panel_{threads}.npy"
        out = subprocess.run([sys.executable, "-c", PANEL_SCRIPT.format(here=os.path.dirname(__file__), m=m), path],
                             env=env, capture_output=True, text=True, check=True).stdout
        times[threads] = float(out.split()[-1])
        outs[threads] = np.load(path)
    equal = np.array_equal(outs["1"], outs["2"])
    table(f"solve_f64 with 1024 right-hand sides, 2-D Laplacian n = {m * m:,}",
          ["KORVANE_NUM_THREADS", "time [ms]", "speed-up", "bit-for-bit equal"],
          [["1", f"{times['1'] * 1e3:.1f}", "1.00", ""],
           ["2", f"{times['2'] * 1e3:.1f}", f"{times['1'] / times['2']:.2f}", str(equal)]])


def memory():
    A = laplacian_2d(100)
    Ai, Aj, Ax = (jnp.asarray(a) for a in coo(A))
    b = jnp.ones(A.shape[0])
    f = jax.jit(lambda *a: _ffi.solve("cholmod", *a, 0))
    f(Ai, Aj, Ax, b).block_until_ready()
    start = rss_mib()
    for k in range(10_000):
        f(Ai, Aj, Ax, b).block_until_ready()
        if k == 999:
            after_1000 = rss_mib()
    end = rss_mib()
    table("Resident memory over 10,000 cached solve_f64 calls (n = 10,000)",
          ["after first call [MiB]", "after 1,000 [MiB]", "after 10,000 [MiB]", "growth [MiB]"],
          [[f"{start:.1f}", f"{after_1000:.1f}", f"{end:.1f}", f"{end - start:.2f}"]])


if __name__ == "__main__":
    repeated_vs_bare()
    panels()
    memory()
