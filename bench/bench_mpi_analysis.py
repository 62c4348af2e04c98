"""Beyond this machine, from MUMPS's analysis alone: for 3-D Laplacians (SPD,
7-point) of growing size, MUMPS's predictions of a factorization's memory per
rank and in all, and of its flops, on 1 to 16 ranks. Only the analysis runs
(JOB=1, ordered as the solves order: on one rank, AMF or PORD by the flop
count), so ranks may outnumber cores (mpirun --oversubscribe); rank 0 holds
the whole graph while it orders.

    python bench/bench_mpi_analysis.py [--sizes 46,100,216] [--ranks 1,2,4,8,16]
"""
import argparse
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


def worker(m):
    from bench_mpi import laplacian_upper
    from mpi4py import MPI

    import korvane.mpi as kmpi

    comm = MPI.COMM_WORLD
    rank, size = comm.Get_rank(), comm.Get_size()
    n = m ** 3
    rows = np.arange(n * rank // size, n * (rank + 1) // size)
    Ai, Aj, _ = laplacian_upper(m, 0.0, rows)
    with kmpi.Context() as ctx:
        t = time.perf_counter()
        prediction = ctx.analyse(Ai, Aj, n=n, kind="pos")
        prediction["seconds"] = time.perf_counter() - t
    if rank == 0:
        print("RESULT " + json.dumps(prediction), flush=True)


def run(m, ranks):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT] + [p for p in sys.path if p]),
               OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    cmd = [shutil.which("mpirun"), "-n", str(ranks), "--oversubscribe", "--bind-to", "none", "--timeout", "7000",
           sys.executable, os.path.abspath(__file__), "--worker", str(m)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=7200, env=env)
    for line in out.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    raise RuntimeError(out.stdout[-2000:] + out.stderr[-2000:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="46,100,216")
    parser.add_argument("--ranks", default="1,2,4,8,16")
    args = parser.parse_args()
    print(f"{'n':>12} {'ranks':>5} {'MiB/rank (max)':>15} {'MiB in all':>11} {'GFLOP':>9} {'factor entries':>15} "
          f"{'analysis s':>11}")
    for m in map(int, args.sizes.split(",")):
        for ranks in map(int, args.ranks.split(",")):
            r = run(m, ranks)
            print(f"{m ** 3:12,} {ranks:5d} {r['max_megabytes']:15,.0f} {r['total_megabytes']:11,.0f} "
                  f"{r['flops'] / 1e9:9,.0f} {r['factor_entries']:15,.0f} {r['seconds']:11.1f}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--worker":
        worker(int(sys.argv[2]))
    else:
        main()
