"""Cores, devices and processes: batches on the workers (bit-identical to one
worker), sharded jit and shard_map on 2 host devices, and 2 processes with
jax.distributed on 127.0.0.1. Each runs in its own process, bounded in time."""
import json
import os
import pathlib
import shutil
import subprocess
import sys

import jax
import numpy as np
import pytest

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLE = HERE.parent / "examples" / "distributed_batch.py"

BATCH_SCRIPT = """
import sys, jax, jax.numpy as jnp, numpy as np
jax.config.update("jax_enable_x64", True)
sys.path.insert(0, {here!r})
import korvane as kv
from conftest import coo, laplacian_2d, random_general
from korvane import _ffi
S = laplacian_2d(12, 0.3); Si, Sj, Sx = coo(S)
G = random_general(40, seed=1); Gi, Gj, Gx = coo(G)
Sxs = np.stack([Sx * (1 + 0.05 * k) for k in range(7)]); Gxs = np.stack([Gx * (1 + 0.05 * k) for k in range(7)])
B = np.random.default_rng(0).normal(size=(7, 144, 3)); Bg = np.random.default_rng(1).normal(size=(7, 40))
out = {{
  "cholmod": jax.vmap(lambda x, b: kv.cho_solve(Si, Sj, x, b))(Sxs, B),
  "cholmod logdet": jax.vmap(lambda x: kv.cho_logdet(Si, Sj, x, n=144))(Sxs),
  "klu": jax.vmap(lambda x, b: kv.lu_solve(Gi, Gj, x, b))(Gxs, Bg),
  "umfpack logdet": jax.vmap(lambda x: kv.lu_logdet(Gi, Gj, x, n=40, solver="umfpack"))(Gxs),
  "tokens": jax.vmap(lambda x, b: kv.lu_factor(Gi, Gj, x, n=40, solver="umfpack").solve(b))(Gxs, Bg),
}}
np.savez(sys.argv[1], **{{k: np.asarray(v) for k, v in out.items()}})
"""


THREADS_SCRIPT = """
import json, os, sys, threading, time
os.sched_setaffinity(0, {cpus!r})  # before anything starts a thread, as taskset would
import jax, jax.numpy as jnp, numpy as np
jax.config.update("jax_enable_x64", True)
sys.path.insert(0, {here!r})
import korvane as kv
from conftest import coo, laplacian_2d
S = laplacian_2d(48, 0.3); Si, Sj, Sx = coo(S)
Xs = np.stack([Sx * (1 + 0.01 * k) for k in range(48)])
solve = jax.jit(jax.vmap(lambda x: kv.cho_solve(Si, Sj, x, jnp.ones(48 * 48))))
def threads():
    return len(os.listdir("/proc/self/task"))
peak, done = [0], threading.Event()
def watch():
    while not done.is_set():
        peak[0] = max(peak[0], threads())
        time.sleep(0.0002)
watcher = threading.Thread(target=watch); watcher.start()
solve(Xs).block_until_ready()  # compiles, and starts the host's own threads
kv.clear_cache(); time.sleep(0.05)
before, peak[0] = threads(), 0
solve(Xs * 2).block_until_ready()
done.set(); watcher.join()
count = getattr(kv.controls, "num_threads", lambda: None)()
print(json.dumps({{"started": peak[0] - before, "num_threads": count}}))
"""


def _quota_file():
    """This process's cgroup CPU quota file and a text for it allowing 2 CPUs
    (v2's cpu.max, v1's cpu.cfs_quota_us), or None."""
    with open("/proc/self/cgroup") as f:
        lines = [line.rstrip("\n").split(":", 2) for line in f]
    for _, controllers, path in lines:
        v2 = controllers == ""
        if not v2 and "cpu" not in controllers.split(","):
            continue
        mounts = ("/sys/fs/cgroup", "/sys/fs/cgroup/unified") if v2 else ("/sys/fs/cgroup/cpu",
                                                                          "/sys/fs/cgroup/cpu,cpuacct")
        for mount in map(pathlib.Path, mounts):
            for d in (mount / path.lstrip("/"), mount):
                if v2 and (d / "cpu.max").exists():
                    period = (d / "cpu.max").read_text().split()[1]
                    return d / "cpu.max", f"{2 * int(period)} {period}\n"
                if not v2 and (d / "cpu.cfs_quota_us").exists():
                    return d / "cpu.cfs_quota_us", f"{2 * int((d / 'cpu.cfs_period_us').read_text())}\n"
    return None


@pytest.mark.parametrize("limit", ["affinity", "quota"])
def test_default_threads_follow_the_cpus_the_process_may_use(tmp_path, limit):
    """Pinned to 2 CPUs (taskset, a container's cpuset), or given a quota of 2
    CPUs (a container's --cpus, seen through a private mount of the quota
    file), a batched call starts at most 2 workers, whatever the machine's
    core count."""
    cpus = sorted(os.sched_getaffinity(0))
    env = {k: v for k, v in os.environ.items()
           if k not in ("KORVANE_NUM_THREADS", "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "GOTO_NUM_THREADS")}
    cmd = [sys.executable, "-c", THREADS_SCRIPT.format(here=str(HERE), cpus=cpus[:2] if limit == "affinity" else cpus)]
    if len(cpus) < 3:
        pytest.skip("needs 3 CPUs")
    if limit == "quota":
        found, unshare = _quota_file(), shutil.which("unshare")
        if found is None or unshare is None:
            pytest.skip("no cgroup CPU quota file, or no unshare")
        fake = tmp_path / "quota"
        fake.write_text(found[1])
        # A user and mount namespace of its own: the bind mount is seen by the child alone.
        mount = 'mount --bind "$0" "$1" || exit 97; shift; exec "$@"'
        # A sanitizer's preloaded runtime serves the Python child only (the shell would not run under it).
        preload = env.pop("LD_PRELOAD", None)
        cmd = [unshare, "-rm", "sh", "-c", mount, str(fake), str(found[0]), "env",
               *([f"LD_PRELOAD={preload}"] if preload else []), *cmd]
    out = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=300)
    if limit == "quota" and out.returncode in (1, 97) and not out.stdout:
        pytest.skip("cannot mount in a private namespace here: " + out.stderr[-300:])
    assert out.returncode == 0, out.stderr[-3000:]
    r = json.loads(out.stdout.strip().splitlines()[-1])
    assert r["started"] <= 2 + 1, r  # the workers beside the calling thread, and a little slack
    assert r["num_threads"] is not None and 1 <= r["num_threads"] <= 2, r


def test_batches_on_workers_are_bit_identical_to_one_worker(tmp_path):
    results = {}
    for threads in ("1", "2"):
        path = tmp_path / f"t{threads}.npz"
        env = dict(os.environ, KORVANE_NUM_THREADS=threads)
        subprocess.run([sys.executable, "-c", BATCH_SCRIPT.format(here=str(HERE)), str(path)], check=True, env=env,
                       timeout=300)
        results[threads] = np.load(path)
    for key in results["1"].files:
        np.testing.assert_array_equal(results["1"][key], results["2"][key], err_msg=key)


# Mesh axis types and jax.shard_map arrived after the oldest JAX korvane supports.
needs_modern_sharding = pytest.mark.skipif(
    not (hasattr(jax, "shard_map") and hasattr(jax.sharding, "AxisType")),
    reason="needs jax.shard_map and mesh axis types")


@needs_modern_sharding
def test_sharded_jit_and_shard_map_on_two_devices():
    out = subprocess.run([sys.executable, str(HERE / "scaling_checks.py")], capture_output=True, text=True,
                         timeout=600)
    assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-3000:]
    assert "all scaling checks passed" in out.stdout


@needs_modern_sharding
def test_two_processes_with_jax_distributed_match_one():
    two = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=300)
    assert two.returncode == 0, two.stdout[-2000:] + two.stderr[-3000:]
    combined = json.loads(two.stdout.strip().splitlines()[-1])
    one = subprocess.run([sys.executable, str(EXAMPLE), "--single", "--json"], capture_output=True, text=True,
                         timeout=300)
    assert one.returncode == 0, one.stderr[-3000:]
    single = json.loads(one.stdout.strip().splitlines()[-1])
    np.testing.assert_allclose(combined["sum_ll"], single["sum_ll"], rtol=1e-12)
    np.testing.assert_allclose(combined["sum_grad"], single["sum_grad"], rtol=1e-10)
