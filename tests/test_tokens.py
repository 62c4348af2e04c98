"""Factor tokens of the three engines and the cache controls."""
import functools
import os
import subprocess
import sys
import threading

import jax
import numpy as np
import pytest

import korvane_cpp as kc
from conftest import ENGINES, PREFIX, STALE, ffi, matrix_for, raises_ffi

HERE = os.path.dirname(__file__)


matrix = matrix_for


def factor(engine, Ai, Aj, Ax, n):
    return np.asarray(ffi.factor(engine, Ai, Aj, Ax, n))


def test_ids_start_at_one_per_engine_in_a_fresh_process():
    engines = ("cholmod", "klu", "cholmod", "umfpack", "klu")
    script = f"""
import sys, jax, numpy as np
jax.config.update("jax_enable_x64", True)
sys.path.insert(0, {HERE!r})
from conftest import coo, ffi, random_spd
Ai, Aj, Ax = coo(random_spd(4))
for e in {engines!r}:
    print(*np.asarray(ffi.factor(e, Ai, Aj, Ax, 4)))
"""
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout
    tokens = [line.split() for line in out.split("\n")[:5]]
    assert [t[0] for t in tokens] == ["1", "1", "2", "1", "2"]
    # word 1 names the process and the engine: one positive value per engine, and not this process's
    words = {(e, t[1]) for e, t in zip(engines, tokens)}
    assert len(words) == len({w for _, w in words}) == 3 and all(int(w) > 0 for _, w in words)
    assert int(tokens[0][1]) != factor("cholmod", *matrix("cholmod", 4)[1], 4)[1]


# Every (engine, value type) with a factor target, and its solve target (which
# takes a token with source 1), from the module's table; each target's own
# attributes beyond source, layout and throw from its row too (spqr's m x n
# shape and tolerance among them).
_LAYOUT = {(e, kind, d): name for (name, e, kind, d), form in zip(kc._targets, kc._target_calls) if form}
_FACTOR_TARGET = {(e, d): name for (e, kind, d), name in _LAYOUT.items() if kind == "factor"}
_SOLVE_TARGET = {(e, d): name for (e, kind, d), name in _LAYOUT.items() if kind == "solve"}
_OWN_ATTRS = {name: form[2][3:] for (name, *_), form in zip(kc._targets, kc._target_calls) if form}
_PREFIX = {**PREFIX, "mumps": "korvane(mumps): ", "mumps_lu": "korvane(mumps): ", "spqr": "korvane(spqr): "}
# An SPD matrix every engine reads alike (both triangles given, real values).
_SPD = np.array([[4.0, 1.0, 0.0], [1.0, 3.0, 1.0], [0.0, 1.0, 2.0]])
_STATUS = jax.ShapeDtypeStruct((), np.int32)
_ONE = dict(layout=np.int64(0), throw=np.int64(1))


def _own(name):
    """A target's own attributes for the 3 x 3 matrix: its order (or shape),
    the system A itself, SPQR's default tolerance."""
    value = {"n": np.int64(3), "m": np.int64(3), "tol": np.float64(-1.0)}
    return {a: value.get(a, np.int64(0)) for a in _OWN_ATTRS[name]}


@functools.lru_cache(maxsize=None)
def _jitted_factor(name):
    return jax.jit(lambda Ai, Aj, Ax: jax.ffi.ffi_call(name, (jax.ShapeDtypeStruct((2,), np.int64), _STATUS))(
        Ai, Aj, Ax, source=np.int64(0), **_ONE, **_own(name))[0])


@functools.lru_cache(maxsize=None)
def _jitted_solve(name):
    return jax.jit(lambda token, b: jax.ffi.ffi_call(name, (jax.ShapeDtypeStruct(b.shape, b.dtype), _STATUS))(
        token, b, source=np.int64(1), **_ONE, **_own(name))[0])


@pytest.mark.parametrize("maker, consumer", [(m, c) for m in _FACTOR_TARGET for c in _SOLVE_TARGET],
                         ids=lambda key: "-".join(key))
def test_a_token_serves_only_its_own_engine_and_value_type(maker, consumer):
    Ai, Aj = (a.astype(np.int32) for a in np.nonzero(_SPD))
    token = _jitted_factor(_FACTOR_TARGET[maker])(Ai, Aj, _SPD[Ai, Aj].astype(maker[1]))
    (engine, dtype) = consumer
    b = np.array([1 + 1j, 2, 3 - 1j]) if np.dtype(dtype).kind == "c" else np.array([1.0, 2.0, 3.0])
    solve = _jitted_solve(_SOLVE_TARGET[consumer])
    if engine == maker[0] and np.dtype(dtype).kind == np.dtype(maker[1]).kind:
        # A narrower value type's factor is held in the wider one's precision,
        # so either type's solve serves it.
        x = np.asarray(solve(token, b.astype(dtype)))
        rtol = 1e-5 if np.finfo(dtype).bits == 32 else 1e-12
        np.testing.assert_allclose(x, np.linalg.solve(_SPD, b), rtol=rtol)
    else:
        raises_ffi(lambda: solve(token, b.astype(dtype)), "INVALID_ARGUMENT",
                   f"{_PREFIX[engine]}factor token of another engine or value type (made by {maker[0]} "
                   f"{maker[1]}, expected {engine} {dtype}) -- pass it to the functions of the engine and value "
                   f"type that made it")


@pytest.mark.parametrize("engine", ENGINES)
def test_token_solves_like_the_direct_target(engine):
    A, (Ai, Aj, Ax) = matrix(engine, 8, seed=1)
    token = factor(engine, Ai, Aj, Ax, 8)
    assert token[1] > 0
    b = np.random.default_rng(0).normal(size=(8, 2))
    np.testing.assert_array_equal(ffi.solve_factor(engine, token, b, 0), ffi.solve(engine, Ai, Aj, Ax, b, 0))
    np.testing.assert_array_equal(ffi.logdet_factor(engine, token), ffi.logdet(engine, Ai, Aj, Ax, 8))
    # a (1, 2) token is accepted
    np.testing.assert_array_equal(ffi.logdet_factor(engine, token[None]), ffi.logdet(engine, Ai, Aj, Ax, 8))


@pytest.mark.parametrize("engine", ENGINES)
def test_same_input_twice_gives_two_tokens_one_factorization(engine):
    A, (Ai, Aj, Ax) = matrix(engine, 7, seed=2)
    Ax = Ax * 1.25
    count = kc.factorization_count()
    t1, t2 = factor(engine, Ai, Aj, Ax, 7), factor(engine, Ai, Aj, Ax, 7)
    assert t2[0] == t1[0] + 1
    assert kc.factorization_count() == count + 1


@pytest.mark.parametrize("engine", ENGINES)
def test_batched_token_targets(engine):
    A, (Ai, Aj, Ax) = matrix(engine, 6, seed=3)
    t1, t2 = factor(engine, Ai, Aj, Ax, 6), factor(engine, Ai, Aj, 2 * Ax, 6)
    B = np.random.default_rng(1).normal(size=(2, 6))
    X = np.asarray(ffi.solve_factor_batched(engine, np.stack([t1, t2]), B, 0))
    np.testing.assert_allclose(X[0], np.linalg.solve(A, B[0]), atol=1e-12)
    np.testing.assert_allclose(X[1], np.linalg.solve(2 * A, B[1]), atol=1e-12)
    X = np.asarray(ffi.solve_factor_batched(engine, t1, np.stack([B[0], B[1], B[0]]), 0))
    np.testing.assert_allclose(X[2], X[0])
    lds = np.asarray(ffi.logdet_factor_batched(engine, np.stack([t1, t2])))
    np.testing.assert_allclose(lds, [np.linalg.slogdet(A)[1], np.linalg.slogdet(2 * A)[1]])
    # Tokens for a batch of value rows from one call; a row that fails issues none.
    T = np.asarray(ffi.factor_batched(engine, Ai, Aj, np.stack([Ax, 2 * Ax]), 6))
    assert T.shape == (2, 2) and T[1, 0] == T[0, 0] + 1
    X = np.asarray(ffi.solve_factor_batched(engine, T, B, 0))
    np.testing.assert_allclose(X[1], np.linalg.solve(2 * A, B[1]), atol=1e-12)
    with pytest.raises(Exception):
        jax.block_until_ready(ffi.factor_batched(engine, Ai, Aj, np.stack([3 * Ax, np.zeros_like(Ax)]), 6))
    assert np.asarray(ffi.factor_batched(engine, Ai, Aj, (4 * Ax)[None], 6))[0, 0] == T[1, 0] + 1


def test_stale_tokens_by_age_per_engine(fresh_settings):
    kc.set_token_cache_size(3)
    toks = {e: [] for e in ENGINES}
    mats = {e: matrix(e, 5, seed=5)[1] for e in ENGINES}
    for k in range(4):
        for e in ENGINES:
            Ai, Aj, Ax = mats[e]
            toks[e].append(factor(e, Ai, Aj, Ax * (1 + k), 5))
            ffi.logdet_factor(e, toks[e][0]) if k < 3 else None  # use does not refresh
    for e in ENGINES:
        raises_ffi(lambda: ffi.logdet_factor(e, toks[e][0]), "INVALID_ARGUMENT", PREFIX[e] + STALE)
        for t in toks[e][1:]:
            ffi.logdet_factor(e, t)


def test_token_cache_size_zero_acts_as_one(fresh_settings):
    kc.set_token_cache_size(0)
    Ai, Aj, Ax = matrix("klu", 5, seed=6)[1]
    t1 = factor("klu", Ai, Aj, Ax, 5)
    t2 = factor("klu", Ai, Aj, Ax, 5)
    raises_ffi(lambda: ffi.logdet_factor("klu", t1), "INVALID_ARGUMENT", "korvane(klu): " + STALE)
    ffi.logdet_factor("klu", t2)


def test_lowered_bound_applies_at_the_next_issue(fresh_settings):
    Ai, Aj, Ax = matrix("cholmod", 5, seed=7)[1]
    toks = [factor("cholmod", Ai, Aj, Ax, 5) for _ in range(10)]
    kc.set_token_cache_size(2)
    for t in toks:
        ffi.logdet_factor("cholmod", t)
    toks.append(factor("cholmod", Ai, Aj, Ax, 5))
    valid = []
    for t in toks:
        try:
            ffi.logdet_factor("cholmod", t).block_until_ready()
            valid.append(int(t[0]))
        except Exception:
            pass
    assert valid == [int(toks[-2][0]), int(toks[-1][0])]


def test_clear_cache_makes_every_token_stale_and_ids_continue():
    toks = {}
    for e in ENGINES:
        Ai, Aj, Ax = matrix(e, 5, seed=8)[1]
        toks[e] = factor(e, Ai, Aj, Ax, 5)
    count = kc.factorization_count()
    kc.clear_cache()
    assert kc.cache_size() == 0 and kc.factorization_count() == count
    for e in ENGINES:
        raises_ffi(lambda: ffi.logdet_factor(e, toks[e]), "INVALID_ARGUMENT", PREFIX[e] + STALE)
        Ai, Aj, Ax = matrix(e, 5, seed=8)[1]
        assert factor(e, Ai, Aj, Ax, 5)[0] == toks[e][0] + 1


def test_token_survives_numeric_cache_eviction(fresh_settings):
    kc.set_num_cache_size(1)
    A, (Ai, Aj, Ax) = matrix("cholmod", 6, seed=9)
    token = factor("cholmod", Ai, Aj, Ax, 6)
    ld = float(ffi.logdet_factor("cholmod", token))
    for s in (2.0, 3.0):
        ffi.logdet("cholmod", Ai, Aj, Ax * s, 6)
    assert float(ffi.logdet_factor("cholmod", token)) == ld
    np.testing.assert_allclose(ffi.solve_factor("cholmod", token, np.ones(6), 0), np.linalg.solve(A, np.ones(6)))


def test_setters_reject_unconvertible_arguments_without_change(fresh_settings):
    kc.set_token_cache_size(1)
    for setter in (kc.set_lu_cache_size, kc.set_umf_cache_size, kc.set_token_cache_size, kc.set_num_cache_size):
        for bad in (-1, 2 ** 64, "3", 1.5):
            with pytest.raises(TypeError):
                setter(bad)
    for bad in (2 ** 31, -2 ** 31 - 1):
        with pytest.raises(TypeError):
            kc.set_supernodal(bad)
    Ai, Aj, Ax = matrix("umfpack", 5, seed=10)[1]
    t1 = factor("umfpack", Ai, Aj, Ax, 5)
    factor("umfpack", Ai, Aj, Ax, 5)
    with pytest.raises(Exception, match="stale"):
        ffi.logdet_factor("umfpack", t1).block_until_ready()  # the bound 1 is still in force


def test_stress_tokens_with_clear_cache_and_setters(fresh_settings):
    problems = {}
    for e in ENGINES:
        A, (Ai, Aj, Ax) = matrix(e, 20, seed=11)
        b = np.random.default_rng(0).normal(size=(20, 3))
        problems[e] = (Ai, Aj, Ax, b, np.linalg.solve(A, b), np.linalg.slogdet(A)[1])
    stop = threading.Event()
    barrier = threading.Barrier(7)
    errors = []

    def worker(e):
        Ai, Aj, Ax, b, ref, ld = problems[e]
        barrier.wait()
        for _ in range(60):
            try:
                token = np.asarray(ffi.factor(e, Ai, Aj, Ax, 20))
                x = np.asarray(ffi.solve_factor(e, token, b, 0))
                l = float(ffi.logdet_factor(e, token))
                if not (np.allclose(x, ref, atol=1e-10) and abs(l - ld) < 1e-10):
                    errors.append(f"{e}: wrong result")
            except Exception as exc:  # only staleness is an acceptable failure
                if "stale factor token" not in str(exc):
                    errors.append(f"{e}: {exc}")

    def controller():
        barrier.wait()
        k = 0
        while not stop.is_set():
            kc.clear_cache()
            kc.set_token_cache_size(1 + k % 3)
            kc.set_num_cache_size(1 + k % 2)
            kc.set_lu_cache_size(1 + k % 2)
            kc.set_umf_cache_size(1 + k % 2)
            k += 1

    threads = [threading.Thread(target=worker, args=(e,)) for e in ENGINES * 2]
    ctl = threading.Thread(target=controller)
    ctl.start()
    [t.start() for t in threads]
    [t.join() for t in threads]
    stop.set()
    ctl.join()
    assert not errors, errors[:5]
