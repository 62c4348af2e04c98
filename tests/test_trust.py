"""Inputs that once gave a plausible wrong answer or a hang: each now gives
the right answer or a clear error, under jit too."""
import ctypes
import os
import subprocess
import sys
import textwrap

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.experimental import sparse as jsparse

import korvane as kv
import korvane_cpp as kc
from conftest import ENGINES, PREFIX, coo, ffi, laplacian_2d, matrix_for

HERE = os.path.dirname(__file__)
ERRORS = (jax.errors.JaxRuntimeError, ValueError)


def _pair(i, j, x):
    return np.array(i, np.int32), np.array(j, np.int32), np.array(x)


# ---- Cholesky reads one triangle: the other must mirror it, checked where the values are --------

def _grid_helmholtz(m=5, shift=0.5j):
    A = sp.triu(laplacian_2d(m).astype(complex) + shift * sp.eye(m * m)).tocoo()
    return A.row.astype(np.int32), A.col.astype(np.int32), A.data


CHOLESKY_INPUTS = {
    # the lower triangle of [[4, 1], [1, 3]] with the default lower=False
    "lower triangle": (_pair([0, 1, 1], [0, 0, 1], [4.0, 1.0, 3.0]), "lies in the triangle that is not read"),
    # both triangles, a_01 != a_10
    "unsymmetric": (_pair([0, 0, 1, 1], [0, 1, 0, 1], [4.0, 1.0, -2.0, 3.0]), "the matrix is not symmetric"),
    # complex symmetric, not Hermitian: -Laplacian + 0.5i I
    "complex symmetric": (_grid_helmholtz(), "the matrix is not Hermitian: its diagonal entry"),
}


@pytest.mark.parametrize("call", ["cho_solve", "cho_logdet", "spsolve", "cho_factor"])
@pytest.mark.parametrize("case", list(CHOLESKY_INPUTS))
def test_cholesky_refuses_what_it_would_misread_under_jit(case, call):
    (Ai, Aj, Ax), message = CHOLESKY_INPUTS[case]
    n = int(max(Ai.max(), Aj.max())) + 1
    b = jnp.ones(n, Ax.dtype)
    run = {
        "cho_solve": lambda i, j, x: kv.cho_solve(i, j, x, b),
        "cho_logdet": lambda i, j, x: kv.cho_logdet(i, j, x, n=n),
        "spsolve": lambda i, j, x: kv.spsolve(jsparse.BCOO((x, jnp.stack([i, j], 1)), shape=(n, n)), b,
                                              assume_a="pos"),
        "cho_factor": lambda i, j, x: kv.cho_factor(i, j, x, n=n).solve(b),
    }[call]
    if call == "spsolve" and case == "lower triangle":
        message = "the matrix is not symmetric"  # spsolve reads the matrix given, whole: a triangle is not symmetric
    with pytest.raises(ERRORS, match=message):
        jax.block_until_ready(jax.jit(run)(Ai, Aj, Ax))  # indices traced: only the run-time check sees them


def test_mirrors_within_rounding_pass_and_both_triangles_agree_with_one():
    A = laplacian_2d(6, shift=0.1).toarray()
    Ai, Aj = np.nonzero(A)
    Ax = A[Ai, Aj] * (1 + 4e-15 * np.where(Ai > Aj, 1, 0))  # a few ulps off: an assembly's rounding
    b = np.arange(36.0)
    x = jax.jit(kv.cho_solve)(Ai.astype(np.int32), Aj.astype(np.int32), Ax, b)
    np.testing.assert_allclose(x, np.linalg.solve(A, b), rtol=1e-12)
    # a float32 matrix is judged in float32's rounding
    x32 = kv.cho_solve(Ai, Aj, (A[Ai, Aj] * (1 + 2e-7 * (Ai > Aj))).astype(np.float32), b.astype(np.float32))
    np.testing.assert_allclose(x32, np.linalg.solve(A, b), rtol=1e-4)


def test_failing_column_in_the_callers_numbering():
    # Negative only at column 17 of 36; CHOLMOD's fill-reducing order would call it something else.
    A = laplacian_2d(6).toarray()
    A[17, 17] = -1.0
    Ai, Aj, Ax = coo(sp.csr_matrix(A), upper=True)
    with pytest.raises(ERRORS, match=r"not positive definite \(failure at column 17\)"):
        jax.block_until_ready(kv.cho_logdet(Ai, Aj, Ax, n=36))


# ---- non-finite values: one message, every engine and value type ---------------------------------

@pytest.mark.parametrize("dtype", ["float64", "float32", "complex128", "complex64"])
@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_non_finite_values_are_refused(engine, dtype, bad):
    A, (Ai, Aj, Ax) = matrix_for(engine, 6, seed=3)
    Ax = Ax.astype(dtype)
    Ax[np.flatnonzero(Ai == Aj)[2]] = bad
    b = np.ones(6, dtype)
    message = PREFIX[engine] + "matrix values contain NaN or Inf"
    calls = [lambda: kv.cho_solve(Ai, Aj, Ax, b), lambda: kv.cho_logdet(Ai, Aj, Ax, n=6)] if engine == "cholmod" \
        else [lambda: kv.lu_solve(Ai, Aj, Ax, b, solver=engine), lambda: kv.lu_slogdet(Ai, Aj, Ax, n=6, solver=engine)]
    for call in calls:
        with pytest.raises(ERRORS, match=message.replace("(", r"\(").replace(")", r"\)")):
            jax.block_until_ready(call())


# ---- KLU: singular to working precision, as the other engines say ----------------------------------

def _rank_deficient(n, dtype, seed):
    rng = np.random.default_rng(seed)
    A = rng.normal(size=(n, n)) + (1j * rng.normal(size=(n, n)) if np.dtype(dtype).kind == "c" else 0)
    A = A.astype(dtype)
    if n == 5:
        A[4] = A[0] + A[1]
        A[3] = A[2] - A[1]  # rank 3 in exact arithmetic, rounding leaves tiny pivots
    else:
        A[-1] = A[0]
    return A


@pytest.mark.parametrize("n, dtype, seed", [(5, "float64", 0), (40, "float64", 1), (40, "complex64", 2)])
def test_klu_reports_a_matrix_singular_to_working_precision(n, dtype, seed):
    A = _rank_deficient(n, dtype, seed)
    Ai, Aj = np.nonzero(np.ones((n, n)))
    Ax = A[Ai, Aj]
    sign, logabs = kv.lu_slogdet(Ai, Aj, Ax, n=n, solver="klu")
    assert sign == 0 and logabs == -np.inf
    with pytest.raises(ERRORS, match=r"korvane\(klu\): klu_factor failed \(status 1; matrix may be singular\)"):
        jax.block_until_ready(kv.lu_solve(Ai, Aj, Ax, np.ones(n, dtype), solver="klu"))
    # a badly scaled but nonsingular matrix (condition 1e10) still solves
    B = (np.eye(n) + 0.1 * np.random.default_rng(seed).normal(size=(n, n))) * np.logspace(0, -10, n)[:, None]
    B = B.astype(dtype)
    Bi, Bj = np.nonzero(B)
    x = kv.lu_solve(Bi, Bj, B[Bi, Bj], np.ones(n, dtype), solver="klu")
    assert np.all(np.isfinite(np.asarray(x)))


# ---- tokens name their process -------------------------------------------------------------------------

def test_a_token_from_another_process_is_refused():
    A, (Ai, Aj, Ax) = matrix_for("cholmod", 4)
    token = np.asarray(kv.cho_factor(Ai, Aj, Ax, n=4).token)
    script = textwrap.dedent(f"""
        import sys, numpy as np, jax
        jax.config.update("jax_enable_x64", True)
        sys.path.insert(0, {HERE!r})
        import korvane as kv
        from conftest import coo, ffi, random_spd
        Ai, Aj, Ax = coo(random_spd(4, seed=9))
        own = kv.cho_factor(Ai, Aj, Ax, n=4)  # this process's first factor: also id 1
        foreign = kv.CholFactor(np.array({token.tolist()!r}), Ai, Aj, Ax, 4, "cholmod")
        try:
            foreign.solve(np.ones(4)).block_until_ready()
        except Exception as e:
            print(str(e))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert "korvane: factor token from another process" in out.stdout, out.stderr[-2000:]


# ---- fork: the child works after the parent's supernodal factorization ---------------------------------

FORK_CHILD = textwrap.dedent("""
    import ctypes, multiprocessing, os, sys, numpy as np, scipy.sparse as sp
    import korvane_cpp as kc

    def lap3(m):
        T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m)); I = sp.eye(m)
        A = sp.kron(sp.kron(T, I), I) + sp.kron(sp.kron(I, T), I) + sp.kron(sp.kron(I, I), T)
        U = sp.triu(A).tocoo()
        return U.row.astype(np.int32), U.col.astype(np.int32), U.data, A.shape[0]

    Ai, Aj, Ax, n = lap3(16)  # supernodal: CHOLMOD opens OpenMP regions
    b = np.ones(n)
    # The parent's libgomp starts its thread pool, which the child inherits stale.
    gomp = ctypes.CDLL("libgomp.so.1")
    body = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(lambda _: None)
    gomp.GOMP_parallel(body, None, 2, 0)

    def child_solve(scale):
        return float(kc.solve_np(Ai, Aj, Ax * scale, b, 0).sum())

    if __name__ == "__main__":
        first = child_solve(1.0)
        pid = os.fork()
        if pid == 0:
            ok = abs(child_solve(2.0) * 2 - first) < 1e-8 * abs(first)
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        print("fork", os.waitstatus_to_exitcode(status))
        with multiprocessing.get_context("fork").Pool(1) as pool:
            print("pool", abs(pool.apply(child_solve, (4.0,)) * 4 - first) < 1e-8 * abs(first))
""")


def test_a_forked_child_factorizes(tmp_path):
    script = tmp_path / "fork_child.py"
    script.write_text(FORK_CHILD)
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert out.stdout.split() == ["fork", "0", "pool", "True"], out.stderr[-2000:]


def test_the_callers_openmp_setting_survives_a_factorization():
    gomp = ctypes.CDLL("libgomp.so.1")
    before = gomp.omp_get_max_active_levels()
    gomp.omp_set_max_active_levels(3)
    try:
        Ai, Aj, Ax = coo(laplacian_2d(40, shift=0.1), upper=True)
        kc.solve_np(Ai, Aj, Ax * 1.5, np.ones(1600), 0)
        assert gomp.omp_get_max_active_levels() == 3
    finally:
        gomp.omp_set_max_active_levels(before)


# ---- out of memory: a clear error in bounded time -------------------------------------------------------

OOM_CHILD = textwrap.dedent("""
    import resource, sys, numpy as np, scipy.sparse as sp
    import korvane_cpp as kc
    m = 45
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m)); I = sp.eye(m)
    A = (sp.kron(sp.kron(T, I), I) + sp.kron(sp.kron(I, T), I) + sp.kron(sp.kron(I, I), T)).tocoo()
    U = sp.triu(A).tocoo()
    pages = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (pages + (300 << 20), resource.RLIM_INFINITY))
    try:
        kc.solve_np(U.row.astype(np.int32), U.col.astype(np.int32), U.data, np.ones(A.shape[0]), 0)
        print("solved")
    except Exception as e:
        print(e)
""")


def test_out_of_memory_is_a_clear_error(tmp_path):
    script = tmp_path / "oom_child.py"
    script.write_text(OOM_CHILD)
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert "korvane: out of memory: the factorization needs about" in out.stdout, (out.stdout, out.stderr[-2000:])


# ---- the memory budget and the cache-size setters ------------------------------------------------------

def test_budget_holds_after_a_derived_copy(fresh_settings):
    A = laplacian_2d(12, shift=0.5)
    Ai, Aj, Ax = coo(A, upper=True)
    kc.set_supernodal(0)  # simplicial: the selected inverse makes an LDL' copy
    kc.clear_cache()
    jax.block_until_ready(kv.cho_logdet(Ai, Aj, Ax, n=144))
    one = kc.cache_info()["cholmod"]["bytes"]
    kc.set_cache_memory_limit(int(1.5 * one))  # room for one factor, not for it and its copy
    for k in range(3):
        jax.block_until_ready(kv.cho_selinv(Ai, Aj, Ax * (1 + k), n=144))
        assert kc.cache_info()["cholmod"]["bytes"] <= kc.cache_memory_limit()


@pytest.mark.parametrize("engine, setter", [("klu", "set_lu_cache_size"), ("umfpack", "set_umf_cache_size")])
def test_lu_cache_size_setters_trim_at_once(fresh_settings, engine, setter):
    A, (Ai, Aj, Ax) = matrix_for(engine, 6, seed=11)
    kc.clear_cache()
    for k in range(4):
        jax.block_until_ready(kv.lu_solve(Ai, Aj, Ax * (1 + k), np.ones(6), solver=engine))
    assert kc.cache_info()[engine]["factorizations"] == 4
    getattr(kc, setter)(1)
    assert kc.cache_info()[engine]["factorizations"] == 1


@pytest.mark.parametrize("engine", ["klu", "umfpack"])
@pytest.mark.parametrize("trans", [-1, 3, 99])
def test_real_lu_targets_refuse_an_unknown_trans(engine, trans):
    A, (Ai, Aj, Ax) = matrix_for(engine, 5)
    with pytest.raises(ERRORS, match=r"invalid solve mode"):
        jax.block_until_ready(ffi.solve(engine, Ai, Aj, Ax, np.ones(5), trans))


# ---- the reciprocal condition number ---------------------------------------------------------------------

@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("dtype", ["float64", "complex128", "float32"])
def test_rcond_matches_dense_lapack(engine, dtype):
    rng = np.random.default_rng(5)
    A, _ = matrix_for(engine, 30, seed=4)
    A = np.asarray(A.toarray() if sp.issparse(A) else A).astype(dtype)
    if np.dtype(dtype).kind == "c":
        A = A + (0.3j * (A + A.T) / 2 if engine == "cholmod" else 0.3j * rng.normal(size=A.shape) * (A != 0))
        if engine == "cholmod":
            A = (A + A.conj().T) / 2 + 30 * np.eye(30)
    A[:, 0] *= 1e-3 if engine != "cholmod" else 1
    wide = A.astype(np.complex128 if np.dtype(dtype).kind == "c" else np.float64)
    want = 1 / (np.linalg.norm(wide, 1) * np.linalg.norm(np.linalg.inv(wide), 1))
    if engine == "cholmod":
        Ai, Aj = np.nonzero(np.triu(A))
        Ax = A[Ai, Aj]
        got = kv.cho_rcond(Ai, Aj, Ax, n=30)
        via = kv.cho_factor(Ai, Aj, Ax, n=30).rcond()
    else:
        Ai, Aj = np.nonzero(A)
        Ax = A[Ai, Aj]
        got = jax.jit(lambda x: kv.lu_rcond(Ai, Aj, x, n=30, solver=engine))(Ax)
        via = kv.lu_factor(Ai, Aj, Ax, n=30, solver=engine).rcond()
    # Hager's estimate is a lower bound on ||inv(A)||_1, nearly always exact at this size
    assert want * (1 - 1e-5) <= got <= 3 * want * (1 + 1e-5) and got.dtype == np.finfo(dtype).dtype
    assert np.asarray(via) == pytest.approx(float(got), rel=1e-6)
    with pytest.raises(ValueError, match="rcond is not differentiable"):
        if engine == "cholmod":
            jax.grad(lambda x: kv.cho_rcond(Ai, Aj, x, n=30).real)(Ax)
        else:
            jax.grad(lambda x: kv.lu_rcond(Ai, Aj, x, n=30, solver=engine).real)(Ax)


def test_lu_functions_default_to_umfpack():
    A, (Ai, Aj, Ax) = matrix_for("umfpack", 6, seed=21)
    Ax = Ax * 1.7181
    before = kc.cache_info()["umfpack"]["factorization_count"]
    kv.lu_solve(Ai, Aj, Ax, np.ones(6)).block_until_ready()
    assert kc.cache_info()["umfpack"]["factorization_count"] == before + 1
    assert kv.lu_factor(Ai, Aj, Ax, n=6).engine == "umfpack"


# ---- jax.export ------------------------------------------------------------------------------------------

def test_exported_function_runs_after_deserialisation():
    from jax import export
    A = laplacian_2d(4, shift=0.5)
    Ai, Aj, Ax = coo(A, upper=True)
    Gi, Gj, Gx = coo(A)

    def f(x, b):
        return kv.cho_solve(Ai, Aj, x, b) + kv.lu_solve(Gi, Gj, jnp.tile(x, 1)[:0].sum() + Gx, b), kv.cho_logdet(
            Ai, Aj, x, n=16)

    b = np.arange(16.0)
    with pytest.raises(ValueError, match="custom calls whose targets have no compatibility guarantees"):
        export.export(jax.jit(f))(Ax, b)
    exported = export.export(jax.jit(f), disabled_checks=kv.export_safety_checks())(Ax, b)
    restored = export.deserialize(exported.serialize())
    for got, want in zip(restored.call(Ax, b), jax.jit(f)(Ax, b)):
        np.testing.assert_allclose(got, want, rtol=1e-14)


def test_without_mumps_the_ldl_functions_say_what_to_install(monkeypatch):
    monkeypatch.setattr(kc, "has_mumps", False)
    A, (Ai, Aj, Ax) = matrix_for("cholmod", 4)
    for call in (lambda: kv.ldl_solve(Ai, Aj, Ax, np.ones(4)), lambda: kv.lu_slogdet(Ai, Aj, Ax, n=4, solver="mumps")):
        with pytest.raises(RuntimeError, match="apt-get install libmumps-seq-dev"):
            call()
    # spsolve's symmetric default falls back to LU
    np.testing.assert_allclose(kv.spsolve(sp.csr_matrix(A), np.ones(4), assume_a="sym"), np.linalg.solve(A, np.ones(4)),
                               rtol=1e-10)


def test_updown_columns_and_spsolve_mumps_lu():
    A, (Ai, Aj, Ax) = matrix_for("cholmod", 4)
    C = np.ones((4, 1))
    C[2, 0] = np.nan
    with pytest.raises(ERRORS, match="korvane: matrix values contain NaN or Inf"):
        jax.block_until_ready(kv.cho_updown_solve(Ai, Aj, Ax, C, np.ones(4)))
    if kc.has_mumps:  # solver="mumps" on a general matrix is MUMPS's LU, not its LDL'
        G, _ = matrix_for("klu", 6, seed=2)
        np.testing.assert_allclose(kv.spsolve(sp.csr_matrix(G), np.ones(6), solver="mumps"),
                                   np.linalg.solve(G, np.ones(6)), rtol=1e-10)
