"""Hostile and boundary input to the extension: index types, huge orders,
empty systems, memory after clear_cache, and the accuracy of reused KLU factors."""
import ctypes
import os
import subprocess
import sys
import textwrap
import threading

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp

import korvane as kv
import korvane_cpp as kc
from conftest import FAILURE, PREFIX, coo, ffi, laplacian_2d, load_matrix, raises_ffi, random_spd
from test_lu import SYMMETRIC_NONSINGULAR, UNSYMMETRIC, full


# ---- NumPy entry points take int32 indices only ------------------------------------------

@pytest.mark.parametrize("bad", [
    lambda i: i.astype(np.int64) + 2 ** 32,       # would wrap to i
    lambda i: i.astype(np.int64),                 # even when it fits: no silent conversion
    lambda i: i.astype(np.float64) + 0.9,         # would truncate to i
    lambda i: i.astype(np.uint32),
])
def test_numpy_entry_points_refuse_non_int32_indices(bad):
    Ai, Aj, Ax = coo(random_spd(5, seed=1))
    for call in (lambda a, b: kc.solve_np(a, b, Ax, np.ones(5), 0), lambda a, b: kc.logdet_np(a, b, Ax, 5),
                 lambda a, b: kc.selinv_np(a, b, Ax, 5)):
        with pytest.raises(TypeError):
            call(bad(Ai), Aj)
        with pytest.raises(TypeError):
            call(Ai, bad(Aj))
        call(Ai, Aj)


def test_numpy_entry_points_carry_the_engine_message():
    i = np.array([0, 5], np.int32)
    with pytest.raises(RuntimeError, match=r"^korvane: COO index out of range for matrix dimension 2$"):
        kc.solve_np(i, i, np.ones(2), np.ones(2), 0)


# ---- huge orders with few entries -----------------------------------------------------------

def test_huge_order_with_one_entry_fails_before_allocating():
    code = textwrap.dedent("""
        import resource, jax, numpy as np
        jax.config.update("jax_enable_x64", True)
        import korvane
        from korvane import _ffi
        one = np.zeros(1, np.int32)
        n = 50_000_000
        def peak():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        for engine in ("cholmod", "klu", "umfpack"):
            _ffi.logdet(engine, one, one, np.ones(1), 1).block_until_ready()  # warm up compilation
        before = peak()
        for engine in ("cholmod", "klu", "umfpack"):
            for call in (lambda: _ffi.logdet(engine, one, one, np.ones(1), n),
                         lambda: _ffi.factor(engine, one, one, np.ones(1), n)):
                try:
                    call().block_until_ready()
                    print("NO ERROR", engine)
                except Exception as e:
                    print(str(e).splitlines()[0][:200])
        try:
            import korvane_cpp
            korvane_cpp.logdet_np(one, one, np.ones(1), n)
        except RuntimeError as e:
            print("np:", e)
        print("growth MiB", peak() - before)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert "NO ERROR" not in out.stdout
    for engine in ("cholmod", "klu", "umfpack"):
        assert sum(FAILURE[engine] in line and "INTERNAL" in line for line in lines) == 2, out.stdout
    assert f"np: {FAILURE['cholmod']}" in lines
    assert float(lines[-1].split()[-1]) < 100, out.stdout


@pytest.mark.parametrize("engine", ["cholmod", "klu", "umfpack"])
def test_few_entries_keep_index_messages_first(engine):
    i = np.array([0, 7], np.int32)
    raises_ffi(lambda: ffi.logdet(engine, i, i, np.ones(2), 5), "INVALID_ARGUMENT",
               PREFIX[engine] + "COO index out of range for matrix dimension 5")
    raises_ffi(lambda: ffi.logdet(engine, i[:1], i[:1], np.ones(1), 3), "INTERNAL", FAILURE[engine])
    # Duplicates do not count twice: 3 entries, 2 distinct, order 3 -> the engine's own failure.
    d = np.array([0, 0, 1], np.int32)
    raises_ffi(lambda: ffi.logdet(engine, d, d, np.ones(3), 3), "INTERNAL", PREFIX[engine])


# ---- empty systems -------------------------------------------------------------------------

E0 = np.zeros(0, np.int32)
X0 = np.zeros(0)


def _empty_calls(engine):
    op = 0
    calls = {
        "solve": lambda: ffi.solve(engine, E0, E0, X0, np.zeros((0, 2)), op),
        "solve_batched": lambda: ffi.solve_batched(engine, E0, E0, np.zeros((2, 0)), np.zeros((2, 0, 1)), op),
        "logdet": lambda: ffi.logdet(engine, E0, E0, X0, 0),
        "logdet_batched": lambda: ffi.logdet_batched(engine, E0, E0, np.zeros((3, 0)), 0),
        "token": lambda: ffi.logdet_factor(engine, ffi.factor(engine, E0, E0, X0, 0)),
        "token_batched": lambda: ffi.logdet_factor_batched(
            engine, jnp.stack([ffi.factor(engine, E0, E0, X0, 0)] * 2)),
        "token_solve": lambda: ffi.solve_factor(engine, ffi.factor(engine, E0, E0, X0, 0), np.zeros((0, 3)), op),
        "token_solve_batched": lambda: ffi.solve_factor_batched(
            engine, ffi.factor(engine, E0, E0, X0, 0), np.zeros((2, 0, 1)), op),
    }
    if engine == "cholmod":
        calls["selinv"] = lambda: ffi.selinv(E0, E0, X0, 0)
        calls["updown"] = lambda: ffi.updown_solve(E0, E0, X0, np.zeros((0, 2)), np.zeros((0, 1)), 0, False)[1]
        calls["chained"] = lambda: ffi.factor_solve(E0, E0, X0, [np.zeros((0, 1))], [0, 4], [2], 0, True)[1]
    return calls


@pytest.mark.parametrize("engine", ["cholmod", "klu", "umfpack"])
def test_empty_system_succeeds_for_every_target(engine):
    for name, call in _empty_calls(engine).items():
        out = np.asarray(jax.jit(call)())
        if "logdet" in name or "token" == name or name in ("updown", "chained", "token_batched"):
            assert np.all(out == 0.0), (name, out)
        else:
            assert out.size == 0, name


# ---- clear_cache releases memory held only by an idle thread's memo ------------------------

def _rss_mib():
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 2 ** 20


@pytest.mark.skipif("KORVANE_SANITIZE" in os.environ, reason="a sanitizer's allocator keeps freed memory")
def test_clear_cache_frees_patterns_last_used_by_an_idle_thread(fresh_settings):
    kc.clear_cache()
    Ai, Aj, Ax = coo(laplacian_2d(160, shift=0.1), upper=True)
    n = 160 * 160
    done, finish = threading.Event(), threading.Event()

    def worker():
        for s in range(8):  # eight cached factorizations under one pattern
            kc.solve_np(Ai, Aj, Ax * (1 + s), np.ones(n), 0)
        done.set()
        finish.wait(60)  # stays alive, idle, with its memo

    t = threading.Thread(target=worker)
    t.start()
    try:
        assert done.wait(120)
        cached = kv.cache_info()["cholmod"]["bytes"] / 2 ** 20
        held = _rss_mib()
        kc.clear_cache()
        freed = held - _rss_mib()
    finally:
        finish.set()
        t.join()
    # A memo that kept the pattern alive would free nearly nothing; the allocator's own
    # fragmentation after a long run keeps part of what is freed, so the bar is a share.
    assert cached > 40 and freed > 0.25 * cached, f"only {freed:.1f} of {cached:.1f} MiB freed"


# ---- reused KLU factorizations are as accurate as fresh ones --------------------------------

def _backward_error(A, x, b):
    A = sp.csr_matrix(A)
    r = np.abs(A @ x - b)
    return np.max(r / (abs(A) @ np.abs(x) + np.abs(b) + 1e-300))


def _fresh_and_reused(A, first_values, b):
    """Backward errors of a solve through a fresh klu_factor and through the
    refactorization of a factor made for first_values (lu_cache_size 1)."""
    Ai, Aj, Ax = coo(A)
    kc.set_lu_cache_size(1)
    kc.clear_cache()
    fresh = np.asarray(ffi.solve("klu", Ai, Aj, Ax, b, 0))
    kc.clear_cache()
    ffi.solve("klu", Ai, Aj, first_values(Ax), b, 0).block_until_ready()
    reused = np.asarray(ffi.solve("klu", Ai, Aj, Ax, b, 0))
    return _backward_error(A, fresh, b), _backward_error(A, reused, b)


ADVERSARIAL = {
    "2x2 tiny pivot": (np.array([[1e-7, 1.0], [1.0, 1.0]]), lambda Ax: np.array([1.0, 1.0, 1.0, 2.0])),
    "2x2 sign flip": (np.array([[1e-9, 1.0], [1.0, 1.0]]), lambda Ax: np.array([3.0, 1.0, 1.0, 3.0])),
    "3x3 cancelling": (np.array([[1e-6, 2.0, 0.0], [1.0, 1.0, 1.0], [0.0, 1.0, 3.0]]),
                       lambda Ax: np.abs(Ax) + 5.0),
    "tridiagonal weak diagonal": (np.diag(np.full(30, 1e-8)) + np.diag(np.ones(29), 1) + np.diag(np.ones(29), -1),
                                  lambda Ax: Ax + 10.0),
}


@pytest.mark.parametrize("name", list(ADVERSARIAL))
def test_klu_reuse_as_accurate_as_fresh_on_adversarial_matrices(fresh_settings, name):
    M, first = ADVERSARIAL[name]
    b = np.random.default_rng(0).normal(size=M.shape[0])
    fresh, reused = _fresh_and_reused(sp.coo_matrix(M), first, b)
    assert reused <= 10 * max(fresh, 1e-16), (fresh, reused)


@pytest.mark.parametrize("name", UNSYMMETRIC + SYMMETRIC_NONSINGULAR)
def test_klu_reuse_as_accurate_as_fresh_on_real_matrices(fresh_settings, name):
    A = full(load_matrix(name))
    rng = np.random.default_rng(1)
    b = rng.normal(size=A.shape[0])
    scale = rng.uniform(0.1, 10.0, size=A.nnz)
    if name == "nnc1374":
        # Scaled so, it has condition 3.5e16 (dense NumPy): singular to working
        # precision, which KLU now reports; milder scaling keeps the test's point.
        scale = rng.uniform(0.5, 2.0, size=A.nnz)
    fresh, reused = _fresh_and_reused(A, lambda Ax: Ax * scale, b)
    assert reused <= 10 * max(fresh, 1e-16), (fresh, reused)


# ---- UMFPACK under an address-space limit: a clear error in bounded time -------------------------

UMF_OOM_CHILD = textwrap.dedent("""
    import resource, sys
    import jax, numpy as np, scipy.sparse as sp
    jax.config.update("jax_enable_x64", True)
    import korvane as kv
    margin, dtype = int(sys.argv[1]), sys.argv[2]
    m = 30
    T = sp.diags([-1.0, 2.1, -1.3], [-1, 0, 1], shape=(m, m)); I = sp.eye(m)
    A = (sp.kron(sp.kron(T, I), I) + sp.kron(sp.kron(I, T), I) + sp.kron(sp.kron(I, I), T)).tocoo()
    Ai, Aj, Ax = A.row.astype(np.int32), A.col.astype(np.int32), A.data.astype(dtype)
    b = np.ones(A.shape[0], dtype)
    # compiled before the limit, so that only the factorization meets it
    solve = jax.jit(lambda *a: kv.lu_solve(*a, solver="umfpack")).lower(Ai, Aj, Ax, b).compile()
    pages = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (pages + (margin << 20), resource.RLIM_INFINITY))
    try:
        x = np.asarray(solve(Ai, Aj, Ax, b))
        print("solved", np.linalg.norm(A @ x - b) / np.linalg.norm(b))
    except Exception as e:
        print(str(e).splitlines()[0])
""")


@pytest.mark.skipif("KORVANE_SANITIZE" in os.environ, reason="a sanitizer's shadow memory and quarantine "
                    "do not fit an address-space limit")
@pytest.mark.parametrize("dtype", ["float64", "complex128"])
@pytest.mark.parametrize("margin_mib", [50, 250])
def test_umfpack_under_an_address_space_limit_refuses_in_bounded_time(tmp_path, dtype, margin_mib):
    # OpenBLAS retried its buffer's allocation forever inside umfpack_*_numeric
    script = tmp_path / "umf_oom_child.py"
    script.write_text(UMF_OOM_CHILD)
    out = subprocess.run([sys.executable, str(script), str(margin_mib), dtype], capture_output=True, text=True,
                         timeout=120)
    line = out.stdout.strip()
    if line.startswith("solved"):
        assert margin_mib > 50 and float(line.split()[1]) < 1e-10, line
    else:
        assert "korvane(umfpack): out of memory: " in line or "korvane: out of memory: " in line, (
            line, out.stderr[-2000:])
