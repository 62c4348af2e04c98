"""The MPI stage: tests/mpi under `mpirun -n 2`, bounded in time, with a
clean exit status required of every rank."""
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def mpirun_env():
    """mpirun and the environment of its ranks, or a skip."""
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
    return mpirun, env


def test_distributed_suite_under_mpirun():
    mpirun, env = mpirun_env()
    run = subprocess.run([mpirun, "-n", "2", "--bind-to", "none", "--oversubscribe", "--timeout", "540",
                          sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--color=no",
                          os.path.join(HERE, "mpi")],
                         capture_output=True, text=True, timeout=600, env=env, cwd=os.path.dirname(HERE))
    assert run.returncode == 0, (run.stdout + run.stderr)[-6000:]
    assert run.stdout.count(" passed") == 2, run.stdout[-3000:]  # both ranks report


SETUP = """
import jax, jax.numpy as jnp, numpy as np
from mpi4py import MPI
jax.config.update("jax_enable_x64", True)
import korvane.mpi as kmpi
RANK, SIZE = MPI.COMM_WORLD.Get_rank(), MPI.COMM_WORLD.Get_size()
n = 16
Ai = np.arange(n, dtype=np.int32)[RANK::SIZE]
Ax, b = np.full(Ai.size, 2.0), np.ones(len(np.array_split(np.arange(n), SIZE)[RANK]))
def solve(ctx):
    return jax.block_until_ready(ctx.cho_solve(Ai, Ai, Ax, b, n=n))
"""
# A rank that leaves on an uncaught error (or early) while the other waits in
# its next call: the job must end, with a failure, well before mpirun's limit.
UNCAUGHT = {
    "an error in a with block": ("""
with kmpi.Context() as ctx:
    solve(ctx)
    if RANK == 1:
        raise RuntimeError("rank 1 fails")
    solve(ctx)
""", []),
    "an error while tracing under jit": ("""
ctx = kmpi.Context()
solve(ctx)
jax.jit(lambda v: ctx.cho_solve(Ai, Ai, v, b, n=n) + (jnp.ones(3) if RANK == 1 else 0))(Ax).block_until_ready()
""", []),
    "a rank that returns early": ("""
ctx = kmpi.Context()
solve(ctx)
if RANK == 0:
    solve(ctx)
""", []),
    "under python -m mpi4py": ("""
with kmpi.Context() as ctx:
    solve(ctx)
    if RANK == 0:
        raise RuntimeError("rank 0 fails")
    solve(ctx)
""", ["-m", "mpi4py"]),
}


@pytest.mark.parametrize("case", list(UNCAUGHT))
def test_a_rank_leaving_ends_the_job(case, tmp_path):
    mpirun, env = mpirun_env()
    body, launcher = UNCAUGHT[case]
    script = tmp_path / "leave.py"
    script.write_text(SETUP + body)
    run = subprocess.run([mpirun, "-n", "2", "--bind-to", "none", "--oversubscribe", "--timeout", "100",
                          sys.executable, *launcher, str(script)],
                         capture_output=True, text=True, timeout=150, env=env)
    out = run.stdout + run.stderr
    assert "time limit" not in out, out[-4000:]
    assert run.returncode != 0, out[-4000:]


ALONE = SETUP + """
import sys
ctx = kmpi.Context()
try:
    raise RuntimeError("a typo at the prompt")
except RuntimeError:
    sys.excepthook(*sys.exc_info())  # as the interactive prompt reports an uncaught error
print("solved", ctx.cho_solve(np.arange(4, dtype=np.int32), np.arange(4, dtype=np.int32), np.full(4, 2.0),
                              np.ones(4), n=4))
ctx.close()
"""


def test_one_process_alone_goes_on_after_an_uncaught_error(tmp_path):
    # Nobody waits on a lone process: its contexts stay open, as an
    # interactive session needs after a mistake.
    _, env = mpirun_env()
    script = tmp_path / "alone.py"
    script.write_text(ALONE)
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=150, env=env)
    assert run.returncode == 0 and "solved [0.5 0.5 0.5 0.5]" in run.stdout, (run.stdout + run.stderr)[-4000:]


THREADS = """
import ctypes, os
from mpi4py import MPI
import korvane.mpi as kmpi
with kmpi.Context() as ctx:
    blas = ctypes.CDLL("libblas.so.3", mode=ctypes.RTLD_GLOBAL | os.RTLD_NOLOAD).openblas_get_num_threads()
    every = MPI.COMM_WORLD.gather((ctx.blas_threads, blas, len(os.sched_getaffinity(0))))
if MPI.COMM_WORLD.Get_rank() == 0:
    for rank, row in enumerate(every):
        print("threads", rank, *row, flush=True)
"""


@pytest.mark.parametrize("variable, want", [(None, "share"), ("KORVANE_MPI_THREADS=1", 1),
                                            ("OPENBLAS_NUM_THREADS=1", None)])
def test_each_rank_gets_its_share_of_the_cores(variable, want):
    # 2 ranks unbound on one node: each gets half the cores, not all of them.
    mpirun, env = mpirun_env()
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "GOTO_NUM_THREADS", "KORVANE_MPI_THREADS"):
        env.pop(name, None)
    if variable:
        env.update([variable.split("=")])
    run = subprocess.run([mpirun, "-n", "2", "--bind-to", "none", "--oversubscribe", "--timeout", "100",
                          sys.executable, "-c", THREADS], capture_output=True, text=True, timeout=150, env=env)
    assert run.returncode == 0, (run.stdout + run.stderr)[-4000:]
    lines = [line.split() for line in run.stdout.splitlines() if line.startswith("threads")]
    assert len(lines) == 2, run.stdout
    for _, _, chosen, blas, cores in lines:
        expected = max(1, int(cores) // 2) if want == "share" else want
        assert chosen == str(expected), lines
        if expected is not None:
            assert int(blas) == expected, lines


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
