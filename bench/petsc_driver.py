"""PETSc + MUMPS's side of bench/bench_petsc.py, run by the system Python
(Debian's python3-petsc4py-real) under mpirun, never by the project's venv:

    PETSC_DIR=/usr/lib/petscdir/petsc3.18/x86_64-linux-gnu-real \\
        mpirun -n R /usr/bin/python3 bench/petsc_driver.py MATRIX [PETSc options]

MATRIX names one of bench_mpi.MATRICES; each rank assembles its block of
rows. PETSc's defaults for MUMPS (-ksp_type preonly -pc_type lu, Cholesky
for symmetric matrices, the SPD flag for SPD ones) unless the options say
otherwise (e.g. -mat_mumps_icntl_7 4). Prints one RESULT line on rank 0:
the phases' seconds (the slowest rank; of BENCH_REFACTORS refactors and
solves, the fastest), peak RSS growth per rank (MiB, the
largest) and MUMPS's own counts of the factorization.
"""
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import petsc4py  # noqa: E402

petsc4py.init(sys.argv[:1] + sys.argv[2:])
from petsc4py import PETSc  # noqa: E402

from bench_mpi import block_entries, reset_peak, resident_mib  # noqa: E402


def main(name):
    comm = PETSc.COMM_WORLD
    rank, size = comm.getRank(), comm.getSize()
    n, kind, rows, Ai, Aj, Ax = block_entries(name, rank, size)
    indptr = np.searchsorted(Ai, np.arange(rows[0] if rows.size else 0, (rows[-1] + 2) if rows.size else 1))
    indptr = indptr.astype(PETSc.IntType)
    csr = (indptr, Aj.astype(PETSc.IntType), Ax)
    sizes = ((rows.size, n), (rows.size, n))
    if kind == "gen":
        A = PETSc.Mat().createAIJ(sizes, csr=csr, comm=comm)
    else:  # the upper triangle, as korvane is given it
        A = PETSc.Mat().createSBAIJ(sizes, 1, csr=csr, comm=comm)
        if kind == "pos":
            A.setOption(PETSc.Mat.Option.SPD, True)
    A.assemble()
    b = A.createVecLeft()
    b.set(1.0)
    x = A.createVecRight()
    ksp = PETSc.KSP().create(comm)
    ksp.setOperators(A)
    ksp.setType("preonly")
    pc = ksp.getPC()
    pc.setType("lu" if kind == "gen" else "cholesky")
    pc.setFactorSolverType("mumps")
    ksp.setFromOptions()
    base = reset_peak()

    one_each = PETSc.Vec().createMPI((1, size), comm=comm)  # the largest over the ranks, without mpi4py

    def largest(value):
        one_each.setArray([value])
        return one_each.max()[1]

    def timed(call):
        comm.barrier()
        t = time.perf_counter()
        call()
        return largest(time.perf_counter() - t)

    A.scale(1.0001)
    first = timed(lambda: ksp.solve(b, x))
    refactors = []
    for _ in range(int(os.environ.get("BENCH_REFACTORS", "1"))):
        A.scale(1.0001)  # new values, the same pattern: PCSetUp factorizes again, numerically only
        refactors.append(timed(lambda: ksp.solve(b, x)))
    refactor = min(refactors)
    solves = []
    for _ in range(int(os.environ.get("BENCH_REFACTORS", "1"))):
        b.scale(2.0)
        solves.append(timed(lambda: ksp.solve(b, x)))
    solve = min(solves)
    memory = largest(resident_mib() - base)
    F = pc.getFactorMatrix()
    result = {"first": first, "refactor": refactor, "refactors": refactors, "solve": solve, "memory": memory,
              "ordering": F.getMumpsInfog(7), "flops": F.getMumpsRinfog(3), "predicted_flops": F.getMumpsRinfog(1),
              "factor_entries": F.getMumpsInfog(29), "predicted_entries": F.getMumpsInfog(20),
              "predicted_max_mb": F.getMumpsInfog(16), "allocated_max_mb": F.getMumpsInfog(18),
              "used_max_mb": F.getMumpsInfog(21), "used_total_mb": F.getMumpsInfog(22),
              "icntl13": F.getMumpsIcntl(13), "icntl14": F.getMumpsIcntl(14)}
    if rank == 0:
        print("RESULT " + json.dumps(result), flush=True)


if __name__ == "__main__":
    main(sys.argv[1])
