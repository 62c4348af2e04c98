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


ORDERS = {
    "mpi module first": "import korvane_mpi_cpp\nimport korvane as kv\n",
    "one-process engine first": "import korvane as kv\nimport korvane_mpi_cpp\n",
}
BOTH = """
import numpy as np, jax
jax.config.update("jax_enable_x64", True)
Ai, Aj = np.array([0, 0, 1], np.int32), np.array([0, 1, 1], np.int32)
Ax, b = np.array([1.0, 2.0, -1.0]), np.array([1.0, 1.0])   # [[1, 2], [2, -1]]: indefinite
want = np.linalg.solve([[1, 2], [2, -1]], b)
x1 = kv.ldl_solve(Ai, Aj, Ax, b)                            # the one-process MUMPS
from mpi4py import MPI                                      # a one-rank MPI job
import korvane.mpi as kmpi
with kmpi.Context() as ctx:
    x2 = ctx.ldl_solve(Ai, Aj, Ax, b, n=2)
x3 = kv.ldl_solve(Ai, Aj, 2 * Ax, b)
assert np.allclose(x1, want) and np.allclose(x2, want) and np.allclose(x3, want / 2), (x1, x2, x3)
print("both engines ok")
"""


@pytest.mark.parametrize("order", list(ORDERS))
def test_both_mumps_builds_in_one_process(order):
    if os.environ.get("KORVANE_SANITIZE"):
        pytest.skip("the MPI stage runs against the plain build (make test)")
    pytest.importorskip("mpi4py")
    pytest.importorskip("korvane_mpi_cpp")
    import korvane_cpp
    if not korvane_cpp.has_mumps:
        pytest.skip("built without the one-process MUMPS engine")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-c", ORDERS[order] + BOTH], capture_output=True, text=True, timeout=300,
                         env=env)
    assert run.returncode == 0 and "both engines ok" in run.stdout, (run.stdout + run.stderr)[-4000:]
