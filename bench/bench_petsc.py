"""korvane.mpi against PETSc + MUMPS on the same matrices and ranks.

PETSc's side is Debian's python3-petsc4py-real in the system Python
(/usr/bin/python3, outside the project's venv; bench/petsc_driver.py) with
PETSc's defaults for MUMPS: -ksp_type preonly -pc_type lu, Cholesky for the
symmetric matrices (the SPD flag on SPD ones). Both sides take the same
MUMPS release from Debian, the same blocks of rows per rank, and one BLAS
thread per rank (OPENBLAS_NUM_THREADS=1, KORVANE_MPI_THREADS=1), the same
entries in the same order (sorted, as PETSc's CSR gives them), so that a
busy machine shares its cores alike. The configurations alternate (korvane,
PETSc, korvane, ...) so that the machine's load falls on both; with
--repeat R each side runs R times, and the table gives the medians of the
runs' figures and, as ratios, the medians of each pair's ratios. korvane's
inputs (the pattern, every call's values and b) are in JAX's memory before
the clock and the peak start, as PETSc's matrix is assembled before its.

    python bench/bench_petsc.py [--matrices poisson50,poisson60,convection40,kkt200k]
                                [--ranks 1,2,4] [--repeat 3] [--petsc-options "-mat_mumps_icntl_13 1"]

Phases: first call (analysis + factorization + solve), refactor (new values:
factorization + solve), solve (new b), the fastest of BENCH_REFACTORS (3)
in each process; memory: each rank's peak resident set (VmHWM, reset just
before the first call) over its resident set then, the largest rank.
The ratios are korvane / PETSc (below 1: korvane faster or smaller).
Also printed: MUMPS's counts of PETSc's factorization (its ordering, flops,
factor entries, INFOG(21) MB used by the largest rank) against korvane's
own analysis (Context.analyse, which analyses as the solves do).
"""
import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from bench_mpi import block_entries, reset_peak, resident_mib  # noqa: E402

ORDERINGS = {0: "AMD", 2: "AMF", 3: "SCOTCH", 4: "PORD", 5: "METIS", 6: "QAMD"}
SOLVER = {"pos": "cho_solve", "sym": "ldl_solve", "gen": "lu_solve"}
KIND = {"pos": "pos", "sym": "sym", "gen": "general"}
# Refactors and solves per process, the fastest kept: the first of each in a
# process has run slower on a busy machine, on both sides.
REFACTORS = int(os.environ.get("BENCH_REFACTORS", "3"))


def korvane_worker(name):
    import jax
    jax.config.update("jax_enable_x64", True)
    from mpi4py import MPI

    import korvane.mpi as kmpi

    comm = MPI.COMM_WORLD
    rank, size = comm.Get_rank(), comm.Get_size()
    n, kind, rows, Ai, Aj, Ax = block_entries(name, rank, size)
    b = np.ones(rows.size)
    ctx = kmpi.Context()
    solve = getattr(ctx, SOLVER[kind])
    call = jax.jit(lambda Ai, Aj, Ax, b: solve(Ai, Aj, Ax, b, n=n))
    # Compiled on a diagonal matrix of the same shapes: the timed calls
    # compile nothing, and the first analyses the real pattern afresh.
    diagonal = np.resize(rows, Ai.size).astype(np.int32)
    jax.block_until_ready(call(diagonal, diagonal, np.ones_like(Ax), b))
    ctx.clear()
    # The matrices in JAX's memory before the clock and the peak start, as
    # PETSc's is assembled before its (and scaled in place): the values of
    # every call made ahead (each call's new values), b's too.
    Ai, Aj = jax.device_put(Ai), jax.device_put(Aj)
    values = [jax.device_put(Ax * (1.0001 + 1e-4 * k)) for k in range(REFACTORS + 1)]
    rhs = [jax.device_put((1 + k) * b) for k in range(REFACTORS + 1)]
    jax.block_until_ready((Ai, Aj, values, rhs))
    base = reset_peak()

    def timed(f):
        comm.Barrier()
        t = time.perf_counter()
        jax.block_until_ready(f())
        return comm.allreduce(time.perf_counter() - t, op=MPI.MAX)

    first = timed(lambda: call(Ai, Aj, values[0], rhs[0]))
    refactor = min(timed(lambda: call(Ai, Aj, values[1 + k], rhs[0])) for k in range(REFACTORS))
    solve_time = min(timed(lambda: call(Ai, Aj, values[REFACTORS], rhs[1 + k])) for k in range(REFACTORS))
    memory = comm.allreduce(resident_mib() - base, op=MPI.MAX)
    ctx.clear()
    prediction = ctx.analyse(np.asarray(Ai), np.asarray(Aj), n=n, kind=KIND[kind])
    ctx.close()
    if rank == 0:
        print("RESULT " + json.dumps(dict(first=first, refactor=refactor, solve=solve_time, memory=memory,
                                          prediction=prediction)), flush=True)


def petsc_dir():
    found = sorted(glob.glob("/usr/lib/petscdir/petsc*/x86_64-linux-gnu-real"))
    if os.environ.get("PETSC_DIR"):
        return os.environ["PETSC_DIR"]
    if not found:
        sys.exit("no Debian PETSc: apt-get install python3-petsc4py-real")
    return found[-1]


def run(side, name, ranks, petsc_options=()):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", KORVANE_MPI_THREADS="1",
               BENCH_REFACTORS=str(REFACTORS))
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    if side == "petsc":
        env["PETSC_DIR"] = petsc_dir()
        env.pop("PYTHONPATH", None)  # the system Python's own packages, not the venv's
        program = ["/usr/bin/python3", os.path.join(HERE, "petsc_driver.py"), name, *petsc_options]
    else:
        env["PYTHONPATH"] = os.pathsep.join([ROOT] + [p for p in sys.path if p])
        program = [sys.executable, os.path.abspath(__file__), "--worker", name]
    cmd = [shutil.which("mpirun"), "-n", str(ranks), "--bind-to", "none", "--oversubscribe", "--timeout", "900",
           *program]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=960, env=env)
    for line in out.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    raise RuntimeError(f"{side} {name} {ranks}: " + out.stdout[-2000:] + out.stderr[-2000:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--matrices", default="poisson50,poisson60,convection40,kkt200k")
    parser.add_argument("--ranks", default="1,2,4")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs per configuration, korvane and PETSc alternating: medians of the runs' times "
                             "and of each pair's ratios")
    parser.add_argument("--petsc-options", default="", help="PETSc's options, e.g. '-mat_mumps_icntl_13 1'")
    args = parser.parse_args()
    print(f"cores: {os.cpu_count()}, load average at start: {' '.join(f'{x:.1f}' for x in os.getloadavg())}; "
          f"one BLAS thread per rank", flush=True)
    print(f"{'matrix':>12} {'ranks':>5} | {'first s':>15} {'refactor s':>15} {'solve s':>15} "
          f"{'MiB/rank':>11} | {'first':>5} {'refac':>5} {'solve':>5} {'mem':>5} | PETSc's MUMPS: ordering, "
          f"GFLOP, factor entries, INFOG(21) MB; korvane.analyse: GFLOP, factor entries, INFOG(16) MB")
    for name in args.matrices.split(","):
        for ranks in map(int, args.ranks.split(",")):
            runs = {"korvane": [], "petsc": []}
            for _ in range(args.repeat):
                for side in ("korvane", "petsc"):  # alternate: the machine's load falls on both
                    runs[side].append(run(side, name, ranks, args.petsc_options.split()))
            phases = ("first", "refactor", "solve", "memory")
            k, p = (dict(runs[side][-1], **{f: float(np.median([r[f] for r in runs[side]])) for f in phases})
                    for side in ("korvane", "petsc"))
            q = k["prediction"]
            ratio = " ".join(f"{np.median([a[f] / b[f] for a, b in zip(runs['korvane'], runs['petsc'])]):5.2f}"
                             for f in phases)
            print(f"{name:>12} {ranks:5d} | {k['first']:6.2f} / {p['first']:6.2f} {k['refactor']:6.2f} / "
                  f"{p['refactor']:6.2f} {k['solve']:6.3f} / {p['solve']:6.3f} {k['memory']:5.0f}/{p['memory']:5.0f} | "
                  f"{ratio} | {ORDERINGS.get(p['ordering'], p['ordering'])} {p['flops'] / 1e9:6.1f} "
                  f"{p['factor_entries'] / 1e6:6.1f}M {p['used_max_mb']:5d}; {q['flops'] / 1e9:6.1f} "
                  f"{q['factor_entries'] / 1e6:6.1f}M {q['max_megabytes']:5.0f}", flush=True)
    print(f"load average at end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--worker":
        korvane_worker(sys.argv[2])
    else:
        main()
