"""A batch of 64 GMRF log-likelihoods and their gradients, split over two
processes on this machine with jax.distributed (collectives through gloo on
127.0.0.1), combined with a psum.

    python examples/distributed_batch.py               # starts both processes, prints the result
    python examples/distributed_batch.py --single      # the same batch in one process
    python examples/distributed_batch.py --process-id 0 --port 12355   # one of the two

Each process holds half of the batch of precision parameters kappa and
evaluates, for its half, the log-likelihood of y under x ~ N(0, Q^-1) with
Q = L + kappa I (L a 2-D grid Laplacian) and y = x + noise:
    ll(kappa) = 0.5 ln det Q - 0.5 ln det(Q + I) - 0.5 y' (I - (Q + I)^-1) y + const,
and its derivative in kappa, through korvane's cho_logdet and cho_solve."""
import argparse
import json
import os
import socket
import subprocess
import sys
import time

BATCH = 64
M = 24  # grid side: n = 576


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def problem():
    import numpy as np
    import scipy.sparse as sp
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(M, M))
    L = sp.triu(sp.kron(T, sp.identity(M)) + sp.kron(sp.identity(M), T)).tocoo()
    y = np.random.default_rng(0).normal(size=M * M)
    kappas = np.linspace(0.05, 2.0, BATCH)
    return L.row.astype(np.int32), L.col.astype(np.int32), L.data, y, kappas


def per_kappa(Ai, Aj, Lx, y):
    import jax
    import jax.numpy as jnp
    import korvane as kv
    n = M * M
    diag = jnp.asarray(Ai == Aj, dtype=jnp.float64)

    def ll(kappa):
        Q = Lx + kappa * diag
        return (0.5 * kv.cho_logdet(Ai, Aj, Q, n=n) - 0.5 * kv.cho_logdet(Ai, Aj, Q + diag, n=n)
                - 0.5 * (y @ y - y @ kv.cho_solve(Ai, Aj, Q + diag, y)))

    return jax.value_and_grad(ll)


def run(process_id=None, port=None, single=False):
    import jax
    if not single:
        jax.config.update("jax_cpu_collectives_implementation", "gloo")
        jax.distributed.initialize(coordinator_address=f"127.0.0.1:{port}", num_processes=2,
                                   process_id=process_id, initialization_timeout=60)
    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp
    import numpy as np
    from jax.sharding import NamedSharding, PartitionSpec as P

    Ai, Aj, Lx, y, kappas = problem()
    f = jax.vmap(per_kappa(Ai, Aj, Lx, y))
    mesh = jax.make_mesh((jax.device_count(),), ("p",), axis_types=(jax.sharding.AxisType.Explicit,))

    def shard(values, grads_local):
        # Sums over this process's half of the batch, then over the processes.
        return jax.lax.psum(jnp.stack([values.sum(), grads_local.sum()]), "p")

    @jax.jit
    def total(k):
        def body(k_local):
            v, g = f(k_local)
            return v, g, shard(v, g)
        return jax.shard_map(body, mesh=mesh, in_specs=P("p"), out_specs=(P("p"), P("p"), P()))(k)

    sharding = NamedSharding(mesh, P("p"))
    per_process = BATCH // jax.process_count()
    lo = jax.process_index() * per_process
    def batch(shift):
        return jax.make_array_from_process_local_data(sharding, kappas[lo:lo + per_process] + shift, (BATCH,))

    jax.block_until_ready(total(batch(1e-3)))  # compiles; other values, so the timed call factorizes afresh
    k = batch(0.0)
    t0 = time.perf_counter()
    values, grads, sums = jax.block_until_ready(total(k))
    seconds = time.perf_counter() - t0
    out = {"process": jax.process_index(), "processes": jax.process_count(), "sum_ll": float(sums[0]),
           "sum_grad": float(sums[1]), "seconds": seconds,
           "local_first": [float(values.addressable_shards[0].data[0]), float(grads.addressable_shards[0].data[0])]}
    if not single:
        jax.distributed.shutdown()
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--process-id", type=int)
    parser.add_argument("--port", type=int)
    parser.add_argument("--single", action="store_true")
    parser.add_argument("--json", action="store_true", help="print the result as one JSON line")
    args = parser.parse_args()
    if args.single or args.process_id is not None:
        if args.process_id is not None and args.port is None:
            parser.error("--process-id needs --port (the coordinator's, on 127.0.0.1)")
        out = run(args.process_id, args.port, single=args.single)
        print(json.dumps(out) if args.json else out, flush=True)
        return
    port = free_port()
    env = dict(os.environ, KORVANE_NUM_THREADS=os.environ.get("KORVANE_NUM_THREADS", "1"))
    procs = [subprocess.Popen([sys.executable, __file__, "--process-id", str(i), "--port", str(port), "--json"],
                              stdout=subprocess.PIPE, text=True, env=env) for i in range(2)]
    outs = []
    for p in procs:
        stdout, _ = p.communicate(timeout=300)
        if p.returncode != 0:
            sys.exit(f"process failed with code {p.returncode}")
        outs.append(json.loads(stdout.strip().splitlines()[-1]))
    both = outs[0]
    assert all(abs(o["sum_ll"] - both["sum_ll"]) < 1e-9 * abs(both["sum_ll"]) for o in outs)
    print(f"2 processes, {BATCH} GMRF log-likelihoods of n = {M * M}: sum of ll = {both['sum_ll']:.10f}, "
          f"sum of d ll / d kappa = {both['sum_grad']:.10f}, "
          f"{max(o['seconds'] for o in outs) * 1e3:.1f} ms per evaluation")
    print(json.dumps({"sum_ll": both["sum_ll"], "sum_grad": both["sum_grad"],
                      "seconds": max(o["seconds"] for o in outs)}))


if __name__ == "__main__":
    main()
