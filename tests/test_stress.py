"""Eight threads over every engine and call kind while another storms
clear_cache and the setters; and a fuzz run over every target in a subprocess.

KORVANE_STRESS_SECONDS and KORVANE_FUZZ_PROBES lengthen both (make tsan and
make sanitize set them)."""
import os
import pathlib
import subprocess
import sys
import threading
import time

import jax
import numpy as np

import korvane_cpp as kc
from conftest import coo, ffi, random_general, random_spd

HERE = pathlib.Path(__file__).resolve().parent
SECONDS = float(os.environ.get("KORVANE_STRESS_SECONDS", "3"))
PROBES = int(os.environ.get("KORVANE_FUZZ_PROBES", "600"))


def _problems():
    """(name, call, reference, tolerance) tuples; calls are jitted once here."""
    out = []
    rng = np.random.default_rng(5)
    shared_spd = random_spd(24, density=0.15, seed=1)
    shared_gen = random_general(24, density=0.15, seed=2)
    def add(k):  # a function per k, so that each closure keeps its own arrays
        s = 1.0 + k % 2  # shared pattern, two value sets
        own_spd = random_spd(16 + k, density=0.2, seed=10 + k)  # a pattern of this thread's own
        b = rng.normal(size=(24, 1 + 65 * (k % 2)))  # some calls use panels
        Ai, Aj, Ax = coo(shared_spd)
        Gi, Gj, Gx = coo(shared_gen)
        Oi, Oj, Ox = coo(own_spd)
        bo = rng.normal(size=own_spd.shape[0])
        C = rng.normal(size=(24, 2)) * 0.3
        out.extend([
            ("cholmod", jax.jit(lambda x, b: ffi.solve("cholmod", Ai, Aj, x, b, 0)), (Ax * s, b),
             np.linalg.solve(shared_spd * s, b)),
            ("klu", jax.jit(lambda x, b: ffi.solve("klu", Gi, Gj, x, b, 1)), (Gx * s, b),
             np.linalg.solve((shared_gen * s).T, b)),
            ("umfpack", jax.jit(lambda x, b: ffi.solve("umfpack", Gi, Gj, x, b, 0)), (Gx * s, b),
             np.linalg.solve(shared_gen * s, b)),
            ("own", jax.jit(lambda x, b: ffi.solve("cholmod", Oi, Oj, x, b, 0)), (Ox, bo),
             np.linalg.solve(own_spd, bo)),
            ("selinv", jax.jit(lambda x: ffi.selinv(Ai, Aj, x, 24)), (Ax * s,),
             np.linalg.inv(shared_spd * s)[Ai, Aj]),
            ("updown", jax.jit(lambda x, C, b: ffi.updown_solve(Ai, Aj, x, C, b, 0, False)[0]), (Ax * s, C, b),
             np.linalg.solve(shared_spd * s + C @ C.T, b)),
            ("logdet", jax.jit(lambda x: ffi.logdet_batched("umfpack", Gi, Gj, x, 24)), (np.stack([Gx, Gx * s]),),
             np.array([np.linalg.slogdet(shared_gen)[1], np.linalg.slogdet(shared_gen * s)[1]])),
            ("batched", jax.jit(lambda x, b: ffi.solve_batched("cholmod", Ai, Aj, x, b, 0)),
             (np.stack([Ax, Ax * s, Ax * (s + 1)]), np.stack([b, b, b])),
             np.stack([np.linalg.solve(shared_spd * f, b) for f in (1.0, s, s + 1)])),
        ])
        for e, (i, j, x, M) in {"cholmod": (Ai, Aj, Ax, shared_spd), "klu": (Gi, Gj, Gx, shared_gen),
                                "umfpack": (Gi, Gj, Gx, shared_gen)}.items():
            out.append((f"token-{e}", jax.jit(
                lambda x, b, e=e, i=i, j=j: ffi.solve_factor(e, ffi.factor(e, i, j, x, 24), b, 0)), (x * s, b),
                np.linalg.solve(M * s, b)))

    for k in range(4):
        add(k)
    return out


def test_threads_over_every_engine_with_clear_cache_and_setter_storm(fresh_settings):
    problems = _problems()
    for _, call, args, _ in problems:  # compile outside the timed region
        jax.block_until_ready(call(*args))
    barrier = threading.Barrier(9)
    stop = threading.Event()
    errors, counts = [], [0] * 8

    def worker(w):
        rng = np.random.default_rng(w)
        barrier.wait()
        deadline = time.monotonic() + SECONDS
        while time.monotonic() < deadline and len(errors) < 5:
            name, call, args, ref = problems[rng.integers(len(problems))]
            try:
                got = np.asarray(call(*args))
            except Exception as exc:  # a token made stale by the storm is the only acceptable failure
                if not (name.startswith("token") and "stale factor token" in str(exc)):
                    errors.append(f"{name}: {exc}")
                continue
            if not np.allclose(got, ref, rtol=1e-8, atol=1e-10):
                errors.append(f"{name}: wrong result")
            counts[w] += 1

    def storm():
        rng = np.random.default_rng(99)
        barrier.wait()
        while not stop.is_set():
            kc.clear_cache()
            kc.set_num_cache_size(int(rng.integers(0, 4)))
            kc.set_lu_cache_size(int(rng.integers(0, 4)))
            kc.set_umf_cache_size(int(rng.integers(0, 4)))
            kc.set_token_cache_size(int(rng.integers(0, 4)))
            kc.set_supernodal(int(rng.integers(0, 3)))
            time.sleep(0.001)

    threads = [threading.Thread(target=worker, args=(w,)) for w in range(8)]
    ctl = threading.Thread(target=storm)
    ctl.start()
    [t.start() for t in threads]
    [t.join() for t in threads]
    stop.set()
    ctl.join()
    assert not errors, errors
    assert min(counts) > 0


def test_fuzz_every_target_in_a_subprocess():
    # A crash, hang or sanitizer abort in the child is a failure here, not a lost run.
    env = dict(os.environ, KORVANE_FUZZ_PROBES=str(PROBES))
    out = subprocess.run([sys.executable, str(HERE / "fuzz_targets.py")], capture_output=True, text=True,
                         timeout=120 + PROBES, env=env)
    assert out.returncode == 0, (out.returncode, out.stdout[-2000:], out.stderr[-4000:])
    assert f"probes {PROBES}" in out.stdout, out.stdout[-2000:]
