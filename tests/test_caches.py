"""Pattern cache, numeric factor cache and panel executor, seen through the
module's counters and results."""
import os
import subprocess
import sys
import threading

import jax
import numpy as np
import pytest

import korvane_cpp as kc
from conftest import coo, ffi, laplacian_2d, random_spd

HERE = os.path.dirname(__file__)


def logdet(Ai, Aj, Ax, n):
    return float(ffi.logdet("cholmod", Ai, Aj, Ax, n))


def solve(Ai, Aj, Ax, b, engine="cholmod", op=0):
    return np.asarray(ffi.solve(engine, Ai, Aj, Ax, b, op))


def test_pattern_is_built_once_per_exact_index_arrays_and_order():
    kc.clear_cache()
    Ai, Aj, Ax = coo(random_spd(8, seed=20))
    solve(Ai, Aj, Ax, np.ones(8))
    solve(Ai, Aj, Ax * 2, np.ones(8))
    assert kc.cache_size() == 1
    with pytest.raises(Exception, match="not positive definite"):
        logdet(Ai, Aj, Ax, 9)  # same arrays, another order (row 8 is empty)
    assert kc.cache_size() == 2
    perm = np.arange(len(Ai))[::-1]
    logdet(Ai[perm], Aj[perm], Ax[perm], 8)  # same positions listed in another order
    assert kc.cache_size() == 3


def test_clear_cache_forces_a_new_analysis_and_keeps_the_counter():
    Ai, Aj, Ax = coo(random_spd(8, seed=21))
    logdet(Ai, Aj, Ax, 8)
    count = kc.factorization_count()
    kc.clear_cache()
    assert kc.cache_size() == 0
    assert kc.factorization_count() == count
    logdet(Ai, Aj, Ax, 8)  # the thread's memo is from an older generation
    assert kc.cache_size() == 1
    assert kc.factorization_count() == count + 1


def test_failed_build_caches_nothing_and_keeps_the_memo():
    kc.clear_cache()
    Ai, Aj, Ax = coo(random_spd(5, seed=22))
    logdet(Ai, Aj, Ax, 5)
    for _ in range(2):
        with pytest.raises(Exception, match="out of range"):
            logdet(Ai + 5, Aj, Ax, 5)
    assert kc.cache_size() == 1
    count = kc.factorization_count()
    logdet(Ai, Aj, Ax, 5)
    assert kc.factorization_count() == count


def test_same_values_factorize_once_sign_of_zero_is_a_new_key():
    Ai, Aj, Ax = coo(random_spd(6, seed=23))
    Ai, Aj, Ax = np.r_[Ai, 0], np.r_[Aj, 0], np.r_[Ax, 0.0]
    count = kc.factorization_count()
    logdet(Ai, Aj, Ax, 6)
    logdet(Ai, Aj, Ax.copy(), 6)
    assert kc.factorization_count() == count + 1
    negzero = Ax.copy()
    negzero[-1] = -0.0
    logdet(Ai, Aj, negzero, 6)
    assert kc.factorization_count() == count + 2


@pytest.mark.parametrize("capacity,expected", [(2, 4), (3, 3)])
def test_round_robin_replacement(fresh_settings, capacity, expected):
    kc.clear_cache()
    kc.set_num_cache_size(capacity)
    Ai, Aj, Ax = coo(random_spd(6, seed=24))
    count = kc.factorization_count()
    for scale in (1.0, 2.0, 3.0, 1.0):  # A, B, C, A
        logdet(Ai, Aj, Ax * scale, 6)
    assert kc.factorization_count() == count + expected


def test_replacement_order_with_capacity_two(fresh_settings):
    kc.set_num_cache_size(2)
    Ai, Aj, Ax = coo(random_spd(6, seed=25))
    vals = {k: Ax * (1 + i) for i, k in enumerate("ABCDE")}
    for k in "ABCDE":
        logdet(Ai, Aj, vals[k], 6)
    # A, B appended; C replaced A; D replaced B; E replaced C: D and E remain
    count = kc.factorization_count()
    logdet(Ai, Aj, vals["D"], 6)
    logdet(Ai, Aj, vals["E"], 6)
    assert kc.factorization_count() == count


def test_set_num_cache_size_trims_lists_and_resets_next_victim(fresh_settings):
    Ai, Aj, Ax = coo(random_spd(6, seed=26))
    vals = [Ax * (1 + k) for k in range(11)]
    for v in vals:  # 8 appended, then 8, 9, 10 replace positions 0, 1, 2
        logdet(Ai, Aj, v, 6)
    kc.set_num_cache_size(2)  # keeps positions 0, 1 (values 8, 9); next_victim 3 -> 0
    count = kc.factorization_count()
    logdet(Ai, Aj, vals[8], 6)
    logdet(Ai, Aj, vals[9], 6)
    assert kc.factorization_count() == count
    logdet(Ai, Aj, Ax * 50, 6)  # replaces position 0
    logdet(Ai, Aj, vals[9], 6)
    assert kc.factorization_count() == count + 1
    logdet(Ai, Aj, vals[8], 6)
    assert kc.factorization_count() == count + 2


def test_factor_held_by_a_token_is_never_recycled(fresh_settings):
    kc.set_num_cache_size(1)
    A = random_spd(7, seed=27)
    Ai, Aj, Ax = coo(A)
    token = ffi.factor("cholmod", Ai, Aj, Ax, 7)
    for scale in (2.0, 3.0, 4.0):
        logdet(Ai, Aj, Ax * scale, 7)
    b = np.arange(7.0)
    np.testing.assert_allclose(ffi.solve_factor("cholmod", token, b, 0), np.linalg.solve(A, b), atol=1e-12)
    np.testing.assert_allclose(float(ffi.logdet_factor("cholmod", token)), np.linalg.slogdet(A)[1])


def test_concurrent_first_calls_build_one_pattern():
    kc.clear_cache()
    A = laplacian_2d(25, 0.5)
    Ai, Aj, Ax = coo(A)
    b = np.ones(A.shape[0])
    expected = solve(Ai, Aj, Ax, b)
    kc.clear_cache()
    f = jax.jit(lambda *a: ffi.solve("cholmod", *a, 0))
    f.lower(Ai, Aj, Ax, b).compile()
    barrier = threading.Barrier(6)
    out = [None] * 6

    def run(k):
        barrier.wait()
        out[k] = np.asarray(f(Ai, Aj, Ax, b))

    threads = [threading.Thread(target=run, args=(k,)) for k in range(6)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    assert kc.cache_size() == 1
    for x in out:
        np.testing.assert_array_equal(x, expected)


@pytest.mark.parametrize("engine", ["cholmod", "klu", "umfpack"])
def test_concurrent_misses_on_the_same_values_factorize_once(engine):
    # A forward and a backward pass on new values (a solve and cho_logdet of
    # one likelihood) miss the cache at the same time: one factorizes, the
    # others wait for it.
    A = laplacian_2d(60, 0.5)
    Ai, Aj, Ax = coo(A)
    b = np.ones(A.shape[0])
    f = jax.jit(lambda *a: ffi.solve(engine, *a, 0))
    f.lower(Ai, Aj, Ax, b).compile()
    solve(Ai, Aj, Ax, b, engine)  # the pattern analysed once beforehand
    threads, rounds = 4, 6
    barrier = threading.Barrier(threads)
    out = {}

    def run(k):
        for r in range(rounds):
            barrier.wait()
            out[k, r] = np.asarray(f(Ai, Aj, Ax * (2.0 + r), b))

    before = kc.factorization_count()
    workers = [threading.Thread(target=run, args=(k,)) for k in range(threads)]
    [t.start() for t in workers]
    [t.join() for t in workers]
    assert kc.factorization_count() - before == rounds
    for r in range(rounds):
        for k in range(threads):
            np.testing.assert_array_equal(out[k, r], out[0, r])


def test_many_threads_on_shared_and_distinct_patterns():
    mats = [random_spd(30, density=0.1, seed=s) for s in range(3)]
    problems = []
    for k in range(8):
        A = mats[k % 3]
        Ai, Aj, Ax = coo(A)
        scale = 1.0 + (k % 2)
        B = np.random.default_rng(k).normal(size=(30, 1 + 70 * (k % 3)))  # some use panels
        problems.append((Ai, Aj, Ax * scale, B, np.linalg.solve(A * scale, B)))
    barrier = threading.Barrier(len(problems))
    errors = []

    def run(p):
        Ai, Aj, Ax, B, ref = p
        barrier.wait()
        for _ in range(5):
            x = solve(Ai, Aj, Ax, B)
            if not np.allclose(x, ref, atol=1e-10):
                errors.append("wrong result")

    threads = [threading.Thread(target=run, args=(p,)) for p in problems]
    [t.start() for t in threads]
    [t.join() for t in threads]
    assert not errors


@pytest.mark.parametrize("engine", ["cholmod", "klu", "umfpack"])
@pytest.mark.parametrize("ncols", [127, 128, 130, 200])
def test_panel_boundaries_equal_column_by_column(engine, ncols):
    A = laplacian_2d(12, 0.3)
    Ai, Aj, Ax = coo(A)
    B = np.random.default_rng(ncols).normal(size=(A.shape[0], ncols))
    op = 0 if engine == "cholmod" else 1
    X = solve(Ai, Aj, Ax, B, engine, op)
    for c in sorted({0, 63, 64, 127, ncols - 1} & set(range(ncols))):
        np.testing.assert_allclose(X[:, c], solve(Ai, Aj, Ax, B[:, c], engine, op), rtol=1e-13, atol=1e-14)


SCRIPT = """
import sys, jax, numpy as np
jax.config.update("jax_enable_x64", True)
sys.path.insert(0, {here!r})
from conftest import coo, ffi, laplacian_2d
A = laplacian_2d(15, 0.3); Ai, Aj, Ax = coo(A)
B = np.random.default_rng(0).normal(size=(A.shape[0], 200))
for e in ("cholmod", "klu", "umfpack"):
    np.save(sys.argv[1] + e + ".npy", np.asarray(ffi.solve(e, Ai, Aj, Ax, B, 0)))
    np.save(sys.argv[1] + e + "40.npy", np.asarray(ffi.solve(e, Ai, Aj, Ax, B[:, :40], 0)))  # split in two halves
"""


def test_panel_results_bit_for_bit_equal_to_one_worker(tmp_path):
    script = SCRIPT.format(here=HERE)
    outs = {}
    for threads in ("1", "2"):
        env = dict(os.environ, KORVANE_NUM_THREADS=threads)
        prefix = str(tmp_path / f"t{threads}_")
        subprocess.run([sys.executable, "-c", script, prefix], check=True, env=env)
        outs[threads] = prefix
    for e in ("cholmod", "klu", "umfpack", "cholmod40"):
        np.testing.assert_array_equal(np.load(outs["1"] + e + ".npy"), np.load(outs["2"] + e + ".npy"))
