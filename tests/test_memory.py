"""The byte budget of the cached factorizations and cache_info."""
import ctypes
import json
import os
import pathlib
import subprocess
import sys
import threading

import jax
import numpy as np
import pytest

import korvane as kv
import korvane_cpp as kc
from conftest import coo, convection_diffusion_2d, ffi, laplacian_2d, random_general

MiB = 2 ** 20


def _rss_mib():
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / MiB


def test_defaults_and_cache_info_fields(fresh_settings):
    half = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2
    assert kv.cache_memory_limit() == half
    kv.clear_cache()
    A = random_general(10, seed=1)
    Ai, Aj, Ax = coo(A)
    before = kv.cache_info()
    ffi.solve("umfpack", Ai, Aj, Ax, np.ones(10), 0).block_until_ready()
    info = kv.cache_info()
    assert set(info) == {"cholmod", "klu", "umfpack", "spqr"} | ({"mumps"} if kc.has_mumps else set())
    u = info["umfpack"]
    assert u["patterns"] == 1 and u["factorizations"] == 1 and u["bytes"] > 0
    assert u["factorization_count"] == before["umfpack"]["factorization_count"] + 1
    kv.clear_cache()
    assert kv.cache_info()["umfpack"] == {"patterns": 0, "factorizations": 0, "bytes": 0,
                                          "factorization_count": u["factorization_count"]}


def test_optimiser_loop_stays_within_the_budget(fresh_settings):
    """New values at every call on one large pattern: the default counts would
    keep 8 factorizations; the budget keeps what fits."""
    kv.clear_cache()
    Ai, Aj, Ax = coo(laplacian_2d(200, shift=0.1))  # n = 40,000
    b = np.ones(200 * 200)
    ffi.solve("cholmod", Ai, Aj, Ax, b, 0).block_until_ready()
    one = kv.cache_info()["cholmod"]["bytes"]
    budget = int(2.5 * one)
    kv.set_cache_memory_limit(budget)
    start = _rss_mib()
    peak = 0
    for s in range(12):
        ffi.solve("cholmod", Ai, Aj, Ax * (1.0 + 0.01 * s), b, 0).block_until_ready()
        info = kv.cache_info()["cholmod"]
        assert info["bytes"] <= budget, (s, info)
        peak = max(peak, _rss_mib() - start)
    assert kv.cache_info()["cholmod"]["factorizations"] == 2  # what fits, not the count's 8
    # Working set: the factor being made and CHOLMOD's workspace on top of the budget
    # (not under a sanitizer, whose allocator keeps freed memory in quarantine).
    if "KORVANE_SANITIZE" not in os.environ:
        assert peak < (budget + 2 * one) / MiB + 50, peak


def test_victim_order_and_counts_unchanged_below_the_budget(fresh_settings):
    kv.clear_cache()
    kc.set_lu_cache_size(2)
    A = random_general(12, seed=2)
    Ai, Aj, Ax = coo(A)
    b = np.ones(12)
    count = kc.factorization_count()
    for s in (1.0, 2.0, 3.0, 1.0, 2.0):  # 3 replaces 1 (round robin), then 1 again replaces 2
        ffi.solve("klu", Ai, Aj, Ax * s, b, 0).block_until_ready()
    assert kc.factorization_count() == count + 5
    ffi.solve("klu", Ai, Aj, Ax * 1.0, b, 0).block_until_ready()
    assert kc.factorization_count() == count + 5  # 1 is cached
    assert kv.cache_info()["klu"]["factorizations"] == 2


def test_factor_larger_than_the_budget_serves_its_call_only(fresh_settings):
    kv.clear_cache()
    kv.set_cache_memory_limit(1)
    A = random_general(15, seed=3)
    Ai, Aj, Ax = coo(A)
    b = np.arange(15.0)
    count = kc.factorization_count()
    for engine in ("klu", "umfpack"):
        for _ in range(2):
            x = np.asarray(ffi.solve(engine, Ai, Aj, Ax, b, 0))
            np.testing.assert_allclose(A @ x, b, atol=1e-10)
        assert kv.cache_info()[engine]["factorizations"] == 0
    assert kc.factorization_count() == count + 4


@pytest.mark.parametrize("engine", ["cholmod", "klu", "umfpack"])
def test_held_factors_survive_the_budget(fresh_settings, engine):
    kv.clear_cache()
    A = random_general(9, seed=4) if engine != "cholmod" else laplacian_2d(3, 1.0).toarray()
    Ai, Aj, Ax = coo(A)
    token = np.asarray(ffi.factor(engine, Ai, Aj, Ax, 9))
    ffi.solve(engine, Ai, Aj, 2 * Ax, np.ones(9), 0).block_until_ready()  # cached, held by nobody
    assert kv.cache_info()[engine]["factorizations"] == 2
    kv.set_cache_memory_limit(0)  # evicts every unheld entry
    assert kv.cache_info()[engine]["factorizations"] == 1  # the token's
    assert kv.cache_info()[engine]["bytes"] > 0
    x = np.asarray(ffi.solve_factor(engine, token, np.ones(9), 0))
    np.testing.assert_allclose(A @ x, np.ones(9), atol=1e-10)


def test_budget_evicts_oldest_across_engines(fresh_settings):
    kv.clear_cache()
    G = random_general(30, seed=5)
    Gi, Gj, Gx = coo(G)
    b = np.ones(30)
    ffi.solve("klu", Gi, Gj, Gx, b, 0).block_until_ready()        # oldest
    ffi.solve("umfpack", Gi, Gj, Gx, b, 0).block_until_ready()
    info = kv.cache_info()
    kv.set_cache_memory_limit(info["umfpack"]["bytes"] + info["klu"]["bytes"] - 1)
    after = kv.cache_info()
    assert after["klu"]["factorizations"] == 0 and after["umfpack"]["factorizations"] == 1


REFACTOR_SCRIPT = """
import json, sys
import numpy as np, scipy.sparse as sp
import jax
jax.config.update("jax_enable_x64", True)
import korvane as kv
from korvane import _ffi
engine, m = sys.argv[1], int(sys.argv[2])
def peak_mib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM")) / 1024
T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m)); I = sp.identity(m)
A = sp.kron(sp.kron(T, I), I) + sp.kron(sp.kron(I, T), I) + sp.kron(sp.kron(I, I), T)
if engine in ("klu", "umfpack", "mumps_lu"):  # unsymmetric: the LU engines' own case
    A = A + 0.1 * sp.diags(np.arange(m ** 3) % 3 - 1.0, 1, shape=A.shape)
A = A.tocoo()
Ai, Aj, Ax = A.row.astype(np.int32), A.col.astype(np.int32), A.data
b = np.ones(m ** 3)
_ffi.solve(engine, Ai, Aj, Ax, b, 0).block_until_ready()
cold = peak_mib()
name = "mumps" if engine.startswith("mumps") else engine
factor = kv.cache_info()[name]["bytes"]
kv.set_cache_memory_limit(int(1.5 * factor))  # room for one factor, not two
for s in range(1, 4):
    _ffi.solve(engine, Ai, Aj, Ax * (1 + 0.01 * s), b, 0).block_until_ready()
print(json.dumps({"cold": cold, "loop": peak_mib(), "factor": factor / 2 ** 20, "info": kv.cache_info()[name],
                  "limit": kv.cache_memory_limit()}))
"""


# A 3-D Laplacian's factor (24-151 MiB), and the engine's workspace beyond one
# factor as a fraction of it (KLU copies L out to check a refactorization's multipliers).
@pytest.mark.skipif("KORVANE_SANITIZE" in os.environ, reason="a sanitizer's allocator keeps freed memory")
@pytest.mark.parametrize("engine, m, workspace", [
    ("cholmod", 40, 0.4), ("klu", 24, 0.75), ("umfpack", 24, 0.4), ("mumps", 24, 0.4), ("mumps_lu", 24, 0.4)])
def test_refactor_loop_peaks_at_one_factor_under_the_budget(engine, m, workspace):
    """New values on one pattern under a budget of 1.5 factors: each
    refactorization reuses or frees the factor it replaces before allocating,
    so the loop peaks where the first call did, not one factor higher."""
    if engine.startswith("mumps") and not kc.has_mumps:
        pytest.skip("korvane built without MUMPS")
    # One BLAS thread (the peak does not depend on it, the time on a busy machine
    # does); large blocks mapped and unmapped at once, so that the peak is the bytes in use;
    # one malloc arena, since on a busy machine successive calls run on different
    # threads of JAX's pool, and a block freed in one thread's arena is not reused from another's.
    path = os.pathsep.join([str(pathlib.Path(kv.__file__).parents[1]), os.environ.get("PYTHONPATH", "")])
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", MALLOC_MMAP_THRESHOLD_=str(MiB), MALLOC_ARENA_MAX="1",
               PYTHONPATH=path)
    out = subprocess.run([sys.executable, "-c", REFACTOR_SCRIPT, engine, str(m)], capture_output=True, text=True,
                         env=env, timeout=240)
    assert out.returncode == 0, out.stderr[-3000:]
    r = json.loads(out.stdout.strip().splitlines()[-1])
    assert r["info"]["factorizations"] == 1 and r["info"]["bytes"] <= r["limit"], r
    assert r["loop"] < r["cold"] + workspace * r["factor"], r


REFACTOR_UNDER_LIMIT = """
import resource, sys
import numpy as np, scipy.sparse as sp
import jax
jax.config.update("jax_enable_x64", True)
import korvane as kv, korvane_cpp as kc
m = int(sys.argv[1])
T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m)); I = sp.identity(m)
A = sp.triu(sp.kron(sp.kron(T, I), I) + sp.kron(sp.kron(I, T), I) + sp.kron(sp.kron(I, I), T)).tocoo()
Ai, Aj, Ax = A.row.astype(np.int32), A.col.astype(np.int32), A.data
b = np.ones(m ** 3)
solve = jax.jit(lambda Ax: kv.cho_solve(Ai, Aj, Ax, b))
kc.set_num_cache_size(1)  # a new value set takes the old factor's storage
solve(Ax).block_until_ready()
factor = kv.cache_info()["cholmod"]["bytes"]
pages = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (pages + factor // 2 + (128 << 20), resource.RLIM_INFINITY))
for s in range(1, 3):
    x = np.asarray(solve(Ax * (1 + 0.01 * s)))
    assert np.abs(x - np.asarray(solve(Ax * (1 + 0.01 * s)))).max() == 0
print(kv.cache_info()["cholmod"]["factorizations"])
"""


@pytest.mark.skipif("KORVANE_SANITIZE" in os.environ, reason="a sanitizer's allocator keeps freed memory")
def test_a_refactorization_into_the_old_factors_storage_needs_no_room_for_a_second_factor():
    """Under an address-space limit with room for half a factor beside the
    one held, new values on the pattern refactorize into the evicted
    factor's storage: the memory check counts that storage as room."""
    path = os.pathsep.join([str(pathlib.Path(kv.__file__).parents[1]), os.environ.get("PYTHONPATH", "")])
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", MALLOC_MMAP_THRESHOLD_=str(MiB), PYTHONPATH=path)
    out = subprocess.run([sys.executable, "-c", REFACTOR_UNDER_LIMIT, "40"], capture_output=True, text=True, env=env,
                         timeout=240)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.split()[-1] == "1"


@pytest.mark.parametrize("engine", ["cholmod", "klu", "umfpack"] + (["mumps", "mumps_lu"] if kc.has_mumps else []))
def test_concurrent_refactorizations_under_the_budget_leave_held_factors_alone(fresh_settings, engine):
    """Threads refactorize one pattern with new values under a budget of 1.5
    factors while each holds a token: the storage taken over is never one a
    token or a running solve holds, and every solve is right."""
    kv.clear_cache()
    A = laplacian_2d(30, 0.5) if engine in ("cholmod", "mumps") else convection_diffusion_2d(30)
    Ai, Aj, Ax = coo(A)
    A = A.toarray()
    n = A.shape[0]
    b = np.arange(1.0, n + 1)
    solve = jax.jit(lambda x: ffi.solve(engine, Ai, Aj, x, b, 0))
    factor = jax.jit(lambda x: ffi.factor(engine, Ai, Aj, x, n))
    solve(Ax).block_until_ready()
    kv.set_cache_memory_limit(int(1.5 * kv.cache_info()["mumps" if engine.startswith("mumps") else engine]["bytes"]))
    threads, rounds = 4, 12
    barrier = threading.Barrier(threads)
    errors = []

    def run(k):
        token = factor(Ax * (1 + k))  # held throughout, as values that others' misses pass over
        barrier.wait()
        for r in range(rounds):
            s = 2.0 + k + threads * r
            x = np.asarray(solve(Ax * s))
            errors.append(np.abs(s * (A @ x) - b).max())
            y = np.asarray(ffi.solve_factor(engine, token, b, 0))
            errors.append(np.abs((1 + k) * (A @ y) - b).max())

    workers = [threading.Thread(target=run, args=(k,)) for k in range(threads)]
    [t.start() for t in workers]
    [t.join() for t in workers]
    assert len(errors) == 2 * threads * rounds and max(errors) < 1e-8 * np.abs(b).max()
