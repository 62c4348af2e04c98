"""One configuration of bench_scale_out.py's batch benchmark, in its own
process: vmap over 32 value sets of a 10,000-unknown 2-D Laplacian (solve
and log-determinant, fresh factorizations every repetition).

    batch_run.py local            one device, KORVANE_NUM_THREADS as set
    batch_run.py devices          2 host devices, the batch sharded over them
    batch_run.py process ID PORT  one of 2 processes (jax.distributed, gloo)
Prints the median seconds per batch."""
import os
import statistics
import sys
import time

mode = sys.argv[1]
if mode == "devices":
    os.environ["XLA_FLAGS"] = os.environ.get("XLA_FLAGS", "") + " --xla_force_host_platform_device_count=2"
import jax  # noqa: E402

if mode == "process":
    jax.config.update("jax_cpu_collectives_implementation", "gloo")
    jax.distributed.initialize(coordinator_address=f"127.0.0.1:{sys.argv[3]}", num_processes=2,
                               process_id=int(sys.argv[2]), initialization_timeout=60)
jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from jax.sharding import NamedSharding, PartitionSpec as P  # noqa: E402

import korvane as kv  # noqa: E402

M, BATCH, REPS = 100, 32, 5
T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(M, M))
A = sp.triu(sp.kron(T, sp.identity(M)) + sp.kron(sp.identity(M), T)).tocoo()
Ai, Aj, Ax = A.row.astype(np.int32), A.col.astype(np.int32), A.data
b = np.ones(M * M)


def one(x):
    return kv.cho_solve(Ai, Aj, x, b).sum() + kv.cho_logdet(Ai, Aj, x, n=M * M)


def values(rep):
    return np.stack([Ax + (0.01 + 1e-3 * rep + 1e-5 * k) * (Ai == Aj) for k in range(BATCH)])


if mode == "local":
    f = jax.jit(jax.vmap(one))
    put = jnp.asarray
else:
    mesh = jax.make_mesh((jax.device_count(),), ("p",), axis_types=(jax.sharding.AxisType.Explicit,))
    sharding = NamedSharding(mesh, P("p"))
    f = jax.jit(jax.shard_map(jax.vmap(one), mesh=mesh, in_specs=P("p"), out_specs=P("p")))
    if mode == "devices":
        def put(v):
            return jax.device_put(v, sharding)
    else:
        def put(v):
            half = BATCH // 2
            lo = jax.process_index() * half
            return jax.make_array_from_process_local_data(sharding, v[lo:lo + half], v.shape)

jax.block_until_ready(f(put(values(-1))))
times = []
for rep in range(REPS):
    v = put(values(rep))
    t0 = time.perf_counter()
    jax.block_until_ready(f(v))
    times.append(time.perf_counter() - t0)
print(statistics.median(times), flush=True)
if mode == "process":
    jax.distributed.shutdown()
