"""One matrix over MPI ranks against one process.

3-D Laplacians (SPD) and the same shifted into the spectrum (indefinite):
korvane's one-process engines (CHOLMOD for the SPD matrix, MUMPS's LDL' for
both) against korvane.mpi on 1 and 2 ranks (MUMPS's MPI build). Each
configuration runs in its own processes, so peak memory is its own: the
growth of the peak resident set over the process's state before the first
call, the largest over the ranks.

    python bench/bench_mpi.py [m ...]      (default: 40 60, n = 64,000 and 216,000)

Columns: first call (analysis + factorization + solve), new values
(factorization + solve), new b (solve), their difference as the analysis
alone, and peak memory per rank.
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def laplacian_upper(m, shift, rows):
    """Upper-triangle entries of the 7-point Laplacian (scaled to unit
    spacing), minus shift on the diagonal, in the given rows."""
    i, j, k = np.unravel_index(rows, (m, m, m))
    Ai, Aj, Ax = [rows], [rows], [np.full(rows.size, 6.0 - shift)]
    for axis, coord in enumerate((i, j, k)):
        has = coord < m - 1
        Ai.append(rows[has]), Aj.append(rows[has] + m ** (2 - axis)), Ax.append(np.full(has.sum(), -1.0))
    return (np.concatenate(Ai).astype(np.int32), np.concatenate(Aj).astype(np.int32), np.concatenate(Ax))


SHIFT = {"spd": 0.0, "indefinite": 0.5}


def convection_rows(m, rows, wind=50.0):
    """Whole rows of -Laplacian + wind . grad on the unit cube (7 points,
    first-order upwind, the wind along every axis), times h^2: unsymmetric."""
    h = 1.0 / (m + 1)
    i, j, k = np.unravel_index(rows, (m, m, m))
    Ai, Aj, Ax = [rows], [rows], [np.full(rows.size, 6.0 + 3 * h * wind)]
    for axis, coord in enumerate((i, j, k)):
        step = m ** (2 - axis)
        up, down = coord > 0, coord < m - 1  # upstream (minus side) and downstream neighbours
        Ai += [rows[up], rows[down]]
        Aj += [rows[up] - step, rows[down] + step]
        Ax += [np.full(up.sum(), -1.0 - h * wind), np.full(down.sum(), -1.0)]
    return (np.concatenate(Ai).astype(np.int32), np.concatenate(Aj).astype(np.int32), np.concatenate(Ax))


def kkt_order(g):
    return g * g + g * g // 2


def kkt_upper(g, rows):
    """Upper triangle of [[H, B'], [B, 0]]: H the 5-point Laplacian on a g x g
    grid plus 0.1 I, B one constraint x[2r] = x[2r+1] per pair of unknowns;
    the constraints' diagonal as explicit zeros."""
    n1 = g * g
    primal, dual = rows[rows < n1], rows[rows >= n1]
    i, j = np.unravel_index(primal, (g, g))
    right, down = j < g - 1, i < g - 1
    bound = primal // 2 < n1 // 2
    Ai = [primal, primal[right], primal[down], primal[bound], dual]
    Aj = [primal, primal[right] + 1, primal[down] + g, n1 + primal[bound] // 2, dual]
    Ax = [np.full(primal.size, 4.1), np.full(right.sum(), -1.0), np.full(down.sum(), -1.0),
          np.where(primal[bound] % 2 == 0, 1.0, -1.0), np.zeros(dual.size)]
    return (np.concatenate(Ai).astype(np.int32), np.concatenate(Aj).astype(np.int32), np.concatenate(Ax))


# The benchmark's matrices by name: order, kind ("pos": SPD, "sym":
# symmetric indefinite, both as upper triangles; "gen": whole rows) and the
# entries of a block of rows.
MATRICES = {
    "poisson50": (50 ** 3, "pos", lambda rows: laplacian_upper(50, 0.0, rows)),
    "poisson60": (60 ** 3, "pos", lambda rows: laplacian_upper(60, 0.0, rows)),
    "convection40": (40 ** 3, "gen", lambda rows: convection_rows(40, rows)),
    "kkt200k": (kkt_order(365), "sym", lambda rows: kkt_upper(365, rows)),
}


def reset_peak():
    """The peak resident set (VmHWM) brought down to the present one (Linux
    >= 4.0), so that an earlier peak (JAX's compilation) hides nothing; the
    base it returns is the present resident set, in MiB."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return resident_mib("VmRSS")


def resident_mib(field="VmHWM"):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(field + " not in /proc/self/status")


def row_block(n, rank, size):
    return np.arange(n * rank // size, n * (rank + 1) // size)


def block_entries(name, rank, size):
    """Order, kind, this rank's rows and its entries sorted by row, then
    column: the order a CSR matrix (PETSc's) gives them to MUMPS, whose
    orderings (PORD's tie-breaking) depend on it. At 60^3 on 4 ranks, the
    generators' own order made a factorization of 169 GFLOP and 374 MB on
    the largest rank, the sorted one 182 GFLOP and 312 MB."""
    n, kind, entries = MATRICES[name]
    rows = row_block(n, rank, size)
    Ai, Aj, Ax = entries(rows)
    order = np.lexsort((Aj, Ai))
    return n, kind, rows, Ai[order], Aj[order], Ax[order]


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def timed(call):
    t = time.perf_counter()
    out = call()
    out.block_until_ready() if hasattr(out, "block_until_ready") else None
    return time.perf_counter() - t


def worker(mode, engine, kind, m):
    import jax
    jax.config.update("jax_enable_x64", True)
    n = m ** 3
    if mode == "mpi":
        from mpi4py import MPI
        import korvane.mpi as kmpi
        comm = MPI.COMM_WORLD
        rank, size = comm.Get_rank(), comm.Get_size()
    else:
        import korvane as kv
        rank, size = 0, 1
    rows = np.arange(n * rank // size, n * (rank + 1) // size)
    Ai, Aj, Ax = laplacian_upper(m, SHIFT[kind], rows)
    b = np.ones(rows.size)
    if mode == "mpi":
        ctx = kmpi.Context()
        solve = ctx.cho_solve if engine == "cholesky" else ctx.ldl_solve
        call = jax.jit(lambda Ai, Aj, Ax, b: solve(Ai, Aj, Ax, b, n=n))
    else:
        kv.set_mumps_cache_size(1)  # one factorization held, as korvane.mpi holds one per pattern
        kv.set_num_cache_size(1)
        solve = kv.cho_solve if engine == "cholmod" else kv.ldl_solve
        call = jax.jit(lambda Ai, Aj, Ax, b: solve(Ai, Aj, Ax, b))
    # Compiled on a diagonal matrix of the same shapes (its entries repeat the
    # rank's rows, and add): the timed calls then compile nothing, and the
    # first one analyses the real pattern afresh.
    diagonal = np.resize(rows, Ai.size).astype(np.int32)
    jax.block_until_ready(call(diagonal, diagonal, np.ones_like(Ax), b))
    base = peak_mib()
    first = timed(lambda: call(Ai, Aj, Ax * 1.0001, b))
    refactor = timed(lambda: call(Ai, Aj, Ax * 1.0002, b))
    solve_time = timed(lambda: call(Ai, Aj, Ax * 1.0002, 2 * b))
    memory = peak_mib() - base
    result = {"first": first, "refactor": refactor, "solve": solve_time, "memory": memory}
    if mode == "mpi":
        gathered = comm.gather(result, root=0)
        ctx.close()
        if rank == 0:
            result = {k: max(g[k] for g in gathered) for k in result}
            print("RESULT " + json.dumps(result), flush=True)
    else:
        print("RESULT " + json.dumps(result), flush=True)


def run(args, ranks=None):
    threads = str(max(1, (os.cpu_count() or 2) // (ranks or 1)))  # every configuration uses every core
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT] + [p for p in sys.path if p]),
               OPENBLAS_NUM_THREADS=threads, OMP_NUM_THREADS=threads)
    cmd = [sys.executable, os.path.abspath(__file__), "--worker"] + args
    if ranks:
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
        cmd = [shutil.which("mpirun"), "-n", str(ranks), "--bind-to", "none", "--timeout", "3000"] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=3600, env=env)
    for line in out.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    raise RuntimeError(out.stdout[-2000:] + out.stderr[-2000:])


def main(sizes):
    print(f"{'matrix':>22} {'engine':>24} {'first s':>8} {'refactor':>9} {'solve':>7} {'analysis':>9} "
          f"{'MiB/rank':>9} {'vs 1 proc':>10}")
    for m in sizes:
        for kind in ("spd", "indefinite"):
            configs = [("one process CHOLMOD", ["one", "cholmod"], None)] if kind == "spd" else []
            configs += [("one process MUMPS", ["one", "ldl"], None),
                        ("korvane.mpi, 1 rank", ["mpi", "cholesky" if kind == "spd" else "ldl"], 1),
                        ("korvane.mpi, 2 ranks", ["mpi", "cholesky" if kind == "spd" else "ldl"], 2)]
            reference = None
            for label, (mode, engine), ranks in configs:
                r = run([mode, engine, kind, str(m)], ranks)
                if label == "one process MUMPS":
                    reference = r
                ratio = (f"{r['refactor'] / reference['refactor']:.2f}x/{r['memory'] / reference['memory']:.2f}m"
                         if reference and label != "one process MUMPS" else "")
                print(f"{f'3-D {kind} n={m ** 3:,}':>22} {label:>24} {r['first']:8.2f} {r['refactor']:9.2f} "
                      f"{r['solve']:7.3f} {max(r['first'] - r['refactor'], 0):9.2f} {r['memory']:9.0f} {ratio:>10}",
                      flush=True)
    print("vs 1 proc: refactor time and peak memory per rank over the one-process MUMPS engine's; every "
          "configuration uses every core (BLAS threads = cores / ranks)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    else:
        main([int(a) for a in sys.argv[1:]] or [40, 60])
