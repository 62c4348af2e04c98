"""Runs every benchmark in turn."""
import os
import runpy

HERE = os.path.dirname(__file__)
for name in ("bench_reuse.py", "bench_cholesky.py", "bench_lu.py", "bench_eager.py", "bench_scale_out.py",
             "bench_value_types.py", "bench_derivatives.py", "bench_checks.py", "bench_threads.py",
             "bench_orderings.py", "bench_warm.py", "bench_vmap_b.py", "bench_batched_derivatives.py",
             "bench_call_overhead.py"):
    runpy.run_path(os.path.join(HERE, name), run_name="__main__")
