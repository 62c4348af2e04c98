"""The MPI stage: tests/mpi under `mpirun -n 2`, bounded in time, with a
clean exit status required of every rank."""
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def test_distributed_suite_under_mpirun():
    if os.environ.get("KORVANE_SANITIZE"):
        pytest.skip("the MPI stage runs against the plain build (make test)")
    pytest.importorskip("mpi4py")
    pytest.importorskip("korvane_mpi_cpp")
    mpirun = shutil.which("mpirun")
    if mpirun is None:
        pytest.skip("no mpirun (Debian: apt-get install openmpi-bin)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), OPENBLAS_NUM_THREADS="1",
               OMP_NUM_THREADS="1")
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    run = subprocess.run([mpirun, "-n", "2", "--bind-to", "none", "--timeout", "540", sys.executable, "-m", "pytest",
                          "-q", "-p", "no:cacheprovider", "--color=no", os.path.join(HERE, "mpi")],
                         capture_output=True, text=True, timeout=600, env=env, cwd=os.path.dirname(HERE))
    assert run.returncode == 0, (run.stdout + run.stderr)[-6000:]
    assert run.stdout.count(" passed") == 2, run.stdout[-3000:]  # both ranks report
