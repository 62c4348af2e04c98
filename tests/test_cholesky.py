"""The Cholesky engine through its custom calls under jax.jit, against dense NumPy."""
import jax
import numpy as np
import pytest
import scipy.sparse as sp

import korvane_cpp as kc
from conftest import coo, ffi, laplacian_2d, load_matrix, raises_ffi, random_spd

SPD_REAL = ["494_bus", "LFAT5", "bcsstk01", "bcsstk02", "pts5ldd03"]
PATTERN_SPD = ["can___24", "jagmesh7", "bcspwr10", "dwt_992"]  # graph Laplacian + shift is SPD


def solve(Ai, Aj, Ax, b, mode=0):
    return jax.jit(lambda *a: ffi.solve("cholmod", *a, mode))(Ai, Aj, Ax, b)


def logdet(Ai, Aj, Ax, n):
    return jax.jit(lambda *a: ffi.logdet("cholmod", *a, n))(Ai, Aj, Ax)


def real_spd(name):
    A = load_matrix(name)
    if name in PATTERN_SPD:
        G = sp.csr_matrix((np.ones(A.nnz), (A.row, A.col)), shape=A.shape)
        G = ((G + G.T) > 0).astype(float)
        G.setdiag(0)
        A = sp.diags(np.asarray(G.sum(axis=1)).ravel() + 1.0) - G
    else:
        A = A + sp.triu(A, 1).T if (sp.tril(A, -1).nnz == 0) else A
    return sp.coo_matrix(A)


@pytest.fixture(scope="module")
def spd():
    A = random_spd(12, seed=1)
    return A, coo(A)


def test_solve_mode0_matches_dense_for_vector_and_matrix(spd):
    A, (Ai, Aj, Ax) = spd
    rng = np.random.default_rng(0)
    b = rng.normal(size=12)
    x = solve(Ai, Aj, Ax, b)
    np.testing.assert_allclose(A @ x, b, atol=1e-12)
    x1 = solve(Ai, Aj, Ax, b[:, None])
    assert x1.shape == (12, 1)
    np.testing.assert_array_equal(x1[:, 0], x)
    B = rng.normal(size=(12, 5))
    np.testing.assert_allclose(solve(Ai, Aj, Ax, B), np.linalg.solve(A, B), atol=1e-12)


def laplacian_3d(m, shift):
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], (m, m))
    I = sp.eye(m)
    return sp.coo_matrix(sp.kron(sp.kron(T, I), I) + sp.kron(sp.kron(I, T), I) + sp.kron(sp.kron(I, I), T)
                         + shift * sp.eye(m ** 3))


def test_many_columns_on_either_factor_kind(factor_kind):
    # Widths that take every pass of the in-place solve (8, 4, 2, 1 columns)
    # and the panel split; every column as if solved alone.
    A = laplacian_3d(9, 0.05)
    Ai, Aj, Ax = coo(sp.triu(A))
    n = A.shape[0]
    rng = np.random.default_rng(1)
    for k in (2, 7, 15, 40, 100):
        B = rng.normal(size=(n, k))
        X = np.asarray(solve(Ai, Aj, Ax, B))
        np.testing.assert_allclose(A @ X, B, atol=1e-11 * np.abs(B).max())
        np.testing.assert_allclose(X[:, 3 % k], np.asarray(solve(Ai, Aj, Ax, B[:, 3 % k])), rtol=1e-12, atol=1e-14)
    # the full system only: a partial solve of several columns is CHOLMOD's
    B = rng.normal(size=(n, 3))
    np.testing.assert_allclose(np.asarray(solve(Ai, Aj, Ax, B, mode=4))[:, 1],
                               np.asarray(solve(Ai, Aj, Ax, B[:, 1], mode=4)), rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("m, dim", [(60, 2), (12, 3), (18, 3), (26, 3), (200, 2), (34, 3)])
def test_every_ordering_the_analysis_picks_solves_and_inverts(m, dim):
    # 2-D and small 3-D meshes keep AMD; 18^3 tries both dissections (L holds
    # 20 nnz(A) or more), 26^3 nested dissection (CHOLMOD's fill test). Above
    # 10^5 stored entries a dissection is weighed against the factorization
    # time it saves at the machine's rate: 200^2 keeps AMD, 34^3 takes nested
    # dissection where half the DGEMM rate is below about 60 GFLOP/s. The
    # log-determinant is checked against the known eigenvalues, new values
    # reuse the cached ordering, and the selected inverse agrees with solves.
    t = 2.0 - 2.0 * np.cos(np.pi * np.arange(1, m + 1) / (m + 1))
    A = laplacian_3d(m, 0.1) if dim == 3 else sp.coo_matrix(laplacian_2d(m, 0.1))
    eig = sum(np.meshgrid(*[t] * dim, indexing="ij")).ravel() + 0.1
    Ai, Aj, Ax = coo(sp.triu(A))
    n = A.shape[0]
    b = np.random.default_rng(2).normal(size=n)
    for scale in (1.0, 2.0):
        x = np.asarray(solve(Ai, Aj, scale * Ax, b))
        assert np.linalg.norm(scale * (A @ x) - b) <= 1e-12 * np.linalg.norm(b)
        np.testing.assert_allclose(logdet(Ai, Aj, scale * Ax, n), np.log(scale * eig).sum(), rtol=1e-12)
    z = np.asarray(selinv(Ai, Aj, 2.0 * Ax, n))
    cols = np.array([0, n // 3, n - 1])
    at = [np.flatnonzero((Ai == c) & (Aj == c))[0] for c in cols]
    E = np.zeros((n, 3))
    E[cols, np.arange(3)] = 1.0
    np.testing.assert_allclose(z[at], np.asarray(solve(Ai, Aj, 2.0 * Ax, E))[cols, np.arange(3)], rtol=1e-11)


@pytest.mark.parametrize("meshes", [
    [(16, float), (17, complex), (18, float), (19, complex), (26, float), (27, complex)],
    [(40, float), (36, complex), (20, float)],
], ids=["small", "large"])
def test_concurrent_analyses_of_new_patterns_give_the_orderings_of_serial_ones(meshes):
    # METIS draws from the C library's one random stream: dissections of new
    # patterns run at once on several threads (real and complex values have
    # caches of their own) would each get another permutation than alone, and
    # other answers in the last bits. Meshes that take nested dissection, or
    # both dissections, analysed from threads starting together, give the
    # bits of one-at-a-time analyses; the large ones take the dissection on
    # korvane's workers, whose regions must not change the rounding of a
    # factorization running beside them.
    import threading

    problems = []
    for m, dtype in meshes:
        A = laplacian_3d(m, 0.1)
        Ai, Aj, Ax = coo(sp.triu(A))
        b = np.random.default_rng(m).normal(size=A.shape[0])
        problems.append((Ai, Aj, Ax.astype(dtype), b.astype(dtype)))
    kc.clear_cache()
    alone = [np.asarray(solve(*p)) for p in problems]
    for _ in range(3):
        kc.clear_cache()
        barrier = threading.Barrier(len(problems))
        got = [None] * len(problems)

        def worker(i):
            barrier.wait()
            got[i] = np.asarray(solve(*problems[i]))

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(problems))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        for x, ref in zip(got, alone):
            np.testing.assert_array_equal(x, ref)


# Analyses, each twice, in a child process with a given worker budget:
# the cached factor's bytes (its ordering's supernodes) and the solution's
# bits. 40^3 starts nested dissection beside AMD where a second worker
# exists and keeps it; 400^2 keeps AMD without starting it; the arrow
# (one vertex joined to all others: a wide search level, no fill) starts it
# and drops it for AMD; two 3-D meshes side by side are two components; a
# 3-D mesh with one vertex joined to all others has a dense row. The 3-D
# ones are large enough for the dissection's top levels and parts to run on
# the workers.
_ORDERINGS_CHILD = r"""
import hashlib, json, sys
import jax
jax.config.update("jax_enable_x64", True)
import numpy as np, scipy.sparse as sp
import korvane as kv, korvane_cpp as kc
sys.path.insert(0, sys.argv[1])
from test_cholesky import laplacian_3d
from conftest import laplacian_2d

n = 60000
hub = sp.coo_matrix((-np.ones(n - 1), (np.zeros(n - 1, int), np.arange(1, n))), shape=(n, n))
arrow = hub + hub.T + sp.diags(np.r_[float(n), np.full(n - 1, 2.0)])
m = 30 ** 3
joined = sp.coo_matrix((-0.01 * np.ones(m), (np.full(m, m), np.arange(m))), shape=(m + 1, m + 1))
hub_mesh = sp.block_diag([laplacian_3d(30, 0.1), sp.eye(1) * m]) + joined + joined.T
problems = [laplacian_3d(40, 0.1), sp.coo_matrix(laplacian_2d(400, 0.1)), sp.coo_matrix(arrow),
            sp.coo_matrix(sp.block_diag([laplacian_3d(30, 0.1), laplacian_3d(31, 0.2)])), sp.coo_matrix(hub_mesh)]
solve = jax.jit(lambda Ai, Aj, Ax, b: kv.cho_solve(Ai, Aj, Ax, b))
out = []
for A in problems:
    U = sp.triu(A).tocoo()
    args = (U.row.astype(np.int32), U.col.astype(np.int32), U.data, np.ones(A.shape[0]))
    for _ in range(2):
        kc.clear_cache()
        x = np.asarray(solve(*args))
        assert np.linalg.norm(A @ x - 1.0) <= 1e-10 * np.sqrt(A.shape[0])
        out.append([kv.cache_info()["cholmod"]["bytes"], hashlib.sha256(x.tobytes()).hexdigest()])
print(json.dumps(out))
"""


def _orderings_on(threads):
    import json
    import os
    import pathlib
    import subprocess
    import sys

    here = str(pathlib.Path(__file__).parent)
    # CHOLMOD's own factorization on every thread count, so that the bits
    # compared are the ordering's (the tree factorization runs from 2 threads).
    env = {**os.environ, "KORVANE_NUM_THREADS": str(threads), "OPENBLAS_NUM_THREADS": "1",
           "KORVANE_TREE_FACTOR": "0"}
    run = subprocess.run([sys.executable, "-c", _ORDERINGS_CHILD, here], env=env, capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def orderings_on_one_thread():
    return _orderings_on(1)


@pytest.mark.parametrize("threads", [2, 4])
def test_the_ordering_kept_is_the_same_on_any_number_of_threads(threads, orderings_on_one_thread):
    # With more than one worker a large pattern's nested dissection may run
    # beside AMD's ordering, started or not as the pattern suggests, finished
    # before or after AMD's: the rule still decides from AMD's counts, so
    # every analysis keeps the ordering of a one-thread analysis, to the bit.
    got = _orderings_on(threads)
    assert got == orderings_on_one_thread
    bytes_of = [b for b, _ in got]
    assert bytes_of[0::2] == bytes_of[1::2]  # each pattern's two analyses


# Analyses that call METIS, from threads starting together, in a process
# whose SIGTERM handler is Python's; then three SIGTERMs. METIS saves and
# restores SIGABRT's and SIGTERM's handlers with signal(), which made
# Python's handler one-shot (the second SIGTERM ended the process), and two
# overlapping calls could leave METIS's own handler installed.
_SIGNALS_CHILD = r"""
import os, signal, sys, threading
import jax
jax.config.update("jax_enable_x64", True)
import numpy as np, scipy.sparse as sp
import korvane as kv
sys.path.insert(0, sys.argv[1])
from test_cholesky import laplacian_3d
received = []
signal.signal(signal.SIGTERM, lambda signum, frame: received.append(signum))
problems = []
for m, dtype in [(20, float), (21, complex), (36, float), (22, float)]:
    U = sp.triu(laplacian_3d(m, 0.1)).tocoo()
    problems.append((U.row.astype(np.int32), U.col.astype(np.int32), U.data.astype(dtype), np.ones(m ** 3, dtype)))
barrier = threading.Barrier(len(problems))
def analyse(p):
    barrier.wait()
    kv.cho_solve(*p).block_until_ready()
threads = [threading.Thread(target=analyse, args=(p,)) for p in problems]
for t in threads:
    t.start()
for t in threads:
    t.join()
for _ in range(3):
    os.kill(os.getpid(), signal.SIGTERM)
for _ in range(100):
    if len(received) == 3:
        break
    threading.Event().wait(0.01)
print(len(received))
"""


def test_signal_handlers_survive_concurrent_dissections():
    import pathlib
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", _SIGNALS_CHILD, str(pathlib.Path(__file__).parent)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, (run.returncode, run.stderr[-3000:])
    assert run.stdout.strip().splitlines()[-1] == "3"


@pytest.mark.parametrize("dtype", [float, complex])
@pytest.mark.parametrize("hub", [False, True], ids=["mesh", "dense-row"])
def test_solutions_on_a_mesh_dissected_on_the_workers(dtype, hub):
    # 30^3 is large enough for the dissection's top levels and parts to run
    # on korvane's workers; a vertex joined to all others is a dense row the
    # dissection orders last. A dense solve of n = 27000 does not fit a test:
    # the reference is conjugate gradients run to rounding (the condition is
    # about 15).
    from scipy.sparse.linalg import cg

    A = sp.csr_matrix(laplacian_3d(30, 1.0))
    if dtype is complex:
        S = sp.triu(A, 1)
        A = (A + 0.05j * (S - S.T)).tocsr()  # Hermitian; its imaginary part's norm is at most 0.3
    if hub:
        n = A.shape[0]
        J = sp.coo_matrix((np.full(n, -0.01), (np.full(n, n), np.arange(n))), shape=(n + 1, n + 1))
        A = (sp.block_diag([A, sp.eye(1) * n]) + J + J.T).tocsr()
    U = sp.triu(A).tocoo()
    rng = np.random.default_rng(3)
    b = rng.normal(size=A.shape[0]) + (1j * rng.normal(size=A.shape[0]) if dtype is complex else 0)
    x = np.asarray(solve(U.row.astype(np.int32), U.col.astype(np.int32), U.data.astype(dtype), b.astype(dtype)))
    ref, info = cg(A, b, rtol=1e-15, atol=0.0, maxiter=2000)
    assert np.linalg.norm(x - ref) <= 1e-11 * np.linalg.norm(ref)
    assert np.linalg.norm(A @ x - b) <= 1e-14 * np.linalg.norm(b)


@pytest.mark.parametrize("k", [2, 3, 5, 33, 70])
def test_a_stack_of_right_hand_sides_solves_as_the_block_does(k, factor_kind):
    # vmap hands the columns over stacked, (k, n); the block is (n, k). Both
    # take the same sweeps, only the copies in and out differ, so the answers
    # agree to the bit. n = 529 is two whole tiles of rows and a partial one
    # with a partial block of rows; k leaves partial blocks of columns and panels.
    import korvane as kv

    A = sp.coo_matrix(laplacian_2d(23, 0.1))
    Ai, Aj, Ax = coo(sp.triu(A))
    B = np.random.default_rng(k).normal(size=(A.shape[0], k))
    block = np.asarray(jax.jit(lambda b: kv.cho_solve(Ai, Aj, Ax, b))(B))
    stacked = np.asarray(jax.jit(jax.vmap(lambda b: kv.cho_solve(Ai, Aj, Ax, b)))(B.T.copy()))
    np.testing.assert_array_equal(stacked.T, block)
    np.testing.assert_allclose(A @ block, B, atol=1e-12 * np.abs(B).max())


def test_upper_triangle_and_both_triangles_agree_lower_triangle_reads_diagonal(spd):
    A, full = spd
    b = np.arange(12.0)
    np.testing.assert_allclose(solve(*coo(A, upper=True), b), solve(*full, b), rtol=1e-13)
    # The lower triangle alone, read as upper: its entries have no mirror,
    # and are refused instead of dropped (which would solve the diagonal).
    lower = coo(sp.tril(A))
    raises_ffi(lambda: solve(*lower, b), "INVALID_ARGUMENT", "korvane: the entry at (")


def test_partial_modes_compose_to_the_full_solve(spd):
    A, (Ai, Aj, Ax) = spd
    b = np.random.default_rng(1).normal(size=12)
    # P then L then L' then P' solves A x = b with the LL' factor (D = I).
    y = b
    for mode in (7, 4, 5, 8):
        y = solve(Ai, Aj, Ax, y, mode)
    np.testing.assert_allclose(y, np.linalg.solve(A, b), atol=1e-12)
    np.testing.assert_allclose(solve(Ai, Aj, Ax, solve(Ai, Aj, Ax, b, 7), 8), b, atol=1e-14)
    np.testing.assert_allclose(solve(Ai, Aj, Ax, b, 6), b)  # D is the identity
    np.testing.assert_allclose(solve(Ai, Aj, Ax, b, 1), solve(Ai, Aj, Ax, solve(Ai, Aj, Ax, b, 4), 5), atol=1e-13)


def test_repeated_entries_are_summed():
    Ai = np.array([0, 0, 1, 1, 0], np.int32)
    Aj = np.array([0, 1, 1, 1, 0], np.int32)
    Ax = np.array([1.0, 1.0, 2.0, 1.0, 3.0])  # A = [[4, 1], [1, 3]]
    np.testing.assert_allclose(logdet(Ai, Aj, Ax, 2), np.log(11.0))
    np.testing.assert_allclose(solve(Ai, Aj, Ax, np.array([1.0, 2.0])), np.linalg.solve([[4, 1], [1, 3]], [1, 2]))


@pytest.mark.parametrize("value,expected", [(1.0, 0.0), (2.0, 7 * np.log(2.0))])
def test_logdet_of_scaled_identity(value, expected):
    i = np.arange(7, dtype=np.int32)
    np.testing.assert_allclose(logdet(i, i, np.full(7, value), 7), expected, atol=1e-14)


def test_empty_matrix():
    e = np.zeros(0, np.int32)
    assert float(logdet(e, e, np.zeros(0), 0)) == 0.0
    assert solve(e, e, np.zeros(0), np.zeros(0)).shape == (0,)


def test_supernodal_setting_changes_the_factor_kind_not_the_results(fresh_settings):
    A = laplacian_2d(30, shift=0.1)
    b = np.ones(A.shape[0])
    out = []
    for s in (0, 2):
        kc.set_supernodal(s)
        kc.clear_cache()
        Ai, Aj, Ax = coo(A)
        out.append((float(logdet(Ai, Aj, Ax, A.shape[0])), np.asarray(solve(Ai, Aj, Ax, b))))
    np.testing.assert_allclose(out[0][0], out[1][0], rtol=1e-12)
    np.testing.assert_allclose(out[0][1], out[1][1], rtol=1e-10)


def test_unusual_supernodal_value_is_passed_on(fresh_settings):
    kc.set_supernodal(7)
    kc.clear_cache()
    Ai, Aj, Ax = coo(laplacian_2d(5, 1.0))
    assert np.isfinite(float(logdet(Ai, Aj, Ax, 25)))


@pytest.mark.parametrize("name", SPD_REAL + PATTERN_SPD)
def test_real_spd_matrices(name):
    A = real_spd(name)
    n = A.shape[0]
    Ai, Aj, Ax = coo(A)
    b = np.random.default_rng(2).normal(size=n)
    x = np.asarray(solve(Ai, Aj, Ax, b))
    cond = np.linalg.cond(A.toarray()) if n <= 3000 else 1e8
    assert np.linalg.norm(A @ x - b) <= 1e-14 * cond * np.linalg.norm(b) * 10
    if n <= 3000:
        np.testing.assert_allclose(float(logdet(Ai, Aj, Ax, n)), np.linalg.slogdet(A.toarray())[1], rtol=1e-10)


# ---- batched solve -----------------------------------------------------------------

def solve_batched(Ai, Aj, Ax, b, mode=0):
    return jax.jit(lambda *a: ffi.solve_batched("cholmod", *a, mode))(Ai, Aj, Ax, b)


def test_batched_solve_matches_per_element_and_shapes(spd):
    A, (Ai, Aj, Ax) = spd
    Axb = np.stack([Ax, 2 * Ax, 3 * Ax])
    B = np.random.default_rng(3).normal(size=(3, 12))
    X = solve_batched(Ai, Aj, Axb, B)
    for k in range(3):
        np.testing.assert_allclose(X[k], np.linalg.solve((k + 1) * A, B[k]), atol=1e-12)
    np.testing.assert_array_equal(solve_batched(Ai, Aj, Axb, B[:, :, None])[:, :, 0], X)


def test_batched_solve_batch_zero():
    i = np.arange(3, dtype=np.int32)
    assert solve_batched(i, i, np.ones((0, 3)), np.ones((0, 3))).shape == (0, 3)


def test_batched_repeat_adds_no_factorization(spd):
    A, (Ai, Aj, Ax) = spd
    Axb = np.stack([Ax + k for k in range(4)])
    solve_batched(Ai, Aj, Axb, np.ones((4, 12)))
    before = kc.factorization_count()
    solve_batched(Ai, Aj, Axb, np.zeros((4, 12)))
    assert kc.factorization_count() == before


# ---- chained solves ----------------------------------------------------------------

def test_chains_match_separate_solves(spd):
    A, (Ai, Aj, Ax) = spd
    rng = np.random.default_rng(4)
    b1, b2, b3 = rng.normal(size=12), rng.normal(size=(12, 3)), rng.normal(size=12)
    run = jax.jit(lambda *r: ffi.factor_solve(Ai, Aj, Ax, r, [4, 5, 0], [2, 1, 0], 12, want_logdet=True))
    y1, y2, y3, ld = run(b1, b2, b3)
    np.testing.assert_allclose(y1, solve(Ai, Aj, Ax, solve(Ai, Aj, Ax, b1, 4), 5), atol=1e-14)
    np.testing.assert_allclose(y2, np.linalg.solve(A, b2), atol=1e-12)
    np.testing.assert_array_equal(y3, b3)
    np.testing.assert_allclose(ld, np.linalg.slogdet(A)[1])
    (only,) = ffi.factor_solve(Ai, Aj, Ax, (), [], [], 12, want_logdet=True)
    np.testing.assert_allclose(only, ld)


def test_batched_chains(spd):
    A, (Ai, Aj, Ax) = spd
    Axb = np.stack([Ax, 2 * Ax])
    B = np.random.default_rng(5).normal(size=(2, 12, 2))
    X, ld = ffi.factor_solve_batched(Ai, Aj, Axb, (B,), [0], [1], 12, want_logdet=True)
    for k in range(2):
        np.testing.assert_allclose(X[k], np.linalg.solve((k + 1) * A, B[k]), atol=1e-12)
        np.testing.assert_allclose(ld[k], np.linalg.slogdet((k + 1) * A)[1])
    (empty,) = ffi.factor_solve_batched(Ai, Aj, np.ones((0, len(Ai))), (), [], [], 12, want_logdet=True)
    assert empty.shape == (0,)


# ---- selected inverse ----------------------------------------------------------------

def selinv(Ai, Aj, Ax, n):
    return jax.jit(lambda *a: ffi.selinv(*a, n))(Ai, Aj, Ax)


def test_selinv_worked_example_and_diagonal():
    z = selinv(np.array([0, 0, 1], np.int32), np.array([0, 1, 1], np.int32), np.array([4.0, 1.0, 3.0]), 2)
    np.testing.assert_allclose(z, [3 / 11, -1 / 11, 4 / 11], rtol=1e-15)
    i = np.arange(5, dtype=np.int32)
    np.testing.assert_allclose(selinv(i, i, np.arange(1.0, 6.0), 5), 1 / np.arange(1.0, 6.0))


@pytest.mark.parametrize("name", ["random", "laplacian 3-D"] + SPD_REAL + ["jagmesh7", "can___24"])
def test_selinv_matches_dense_inverse_at_every_position(name, factor_kind):
    if name == "random":
        A = sp.coo_matrix(random_spd(40, density=0.08, seed=3))
    elif name == "laplacian 3-D":  # large supernodes, many descendants each
        A = laplacian_3d(10, 0.01)
    else:
        A = real_spd(name)
    Ai, Aj, Ax = coo(A)
    # both triangles and a duplicated entry
    Ai, Aj, Ax = np.r_[Ai, Ai[:3]], np.r_[Aj, Aj[:3]], np.r_[Ax, np.zeros(3)]
    z = np.asarray(selinv(Ai, Aj, Ax, A.shape[0]))
    inv = np.linalg.inv(A.toarray())
    scale = np.abs(inv).max() * np.linalg.cond(A.toarray()) * 1e-13
    np.testing.assert_allclose(z, inv[Ai, Aj], atol=scale)
    np.testing.assert_array_equal(z[-3:], z[:3])


def test_selinv_at_a_mirrored_entry_below_the_diagonal():
    # An entry below the diagonal, given with its mirror, gets the inverse's
    # entry there: the factor's pattern holds its mirror.
    Ai = np.array([0, 1, 2, 2, 0], np.int32)
    Aj = np.array([0, 1, 2, 0, 2], np.int32)
    A = np.array([[2.0, 0, 1], [0, 4, 0], [1, 0, 5]])
    z = selinv(Ai, Aj, A[Ai, Aj], 3)
    np.testing.assert_allclose(z, np.linalg.inv(A)[Ai, Aj], atol=1e-15)


def test_selinv_factorizes_once_and_checks_lengths(spd):
    A, (Ai, Aj, Ax) = spd
    Ax2 = Ax * 1.5
    before = kc.factorization_count()
    selinv(Ai, Aj, Ax2, 12)
    selinv(Ai, Aj, Ax2, 12)
    assert kc.factorization_count() == before + 1
    i = np.arange(5, dtype=np.int32)
    raises_ffi(lambda: selinv(i, i, np.ones(4), 5), "INVALID_ARGUMENT", "korvane: Ai, Aj, Ax must have the same length")


# ---- update / downdate -----------------------------------------------------------------

def updown(Ai, Aj, Ax, C, b, downdate=0, mode=0):
    return jax.jit(lambda *a: ffi.updown_solve(*a, mode, downdate))(Ai, Aj, Ax, C, b)


@pytest.mark.parametrize("downdate", [0, 5])
def test_update_and_downdate_against_dense(spd, downdate):
    A, (Ai, Aj, Ax) = spd
    rng = np.random.default_rng(6)
    C = 0.3 * rng.normal(size=(12, 3))
    B = rng.normal(size=(12, 3))
    M = A - C @ C.T if downdate else A + C @ C.T
    x, ld = updown(Ai, Aj, Ax, C, B, downdate)
    np.testing.assert_allclose(x, np.linalg.solve(M, B), atol=1e-12)
    np.testing.assert_allclose(ld, np.linalg.slogdet(M)[1], rtol=1e-12)
    # the cached factor of A is left describing A
    np.testing.assert_allclose(solve(Ai, Aj, Ax, B), np.linalg.solve(A, B), atol=1e-12)


def test_update_with_no_columns_is_the_plain_solve(spd):
    A, (Ai, Aj, Ax) = spd
    b = np.ones(12)
    x, ld = updown(Ai, Aj, Ax, np.zeros((12, 0)), b)
    np.testing.assert_allclose(x, np.linalg.solve(A, b), atol=1e-13)
    np.testing.assert_allclose(ld, np.linalg.slogdet(A)[1])


# ---- NumPy entry points ------------------------------------------------------------------

def test_numpy_entry_points_match_the_handlers(spd):
    A, (Ai, Aj, Ax) = spd
    b = np.random.default_rng(7).normal(size=(12, 2))
    np.testing.assert_array_equal(kc.solve_np(Ai, Aj, Ax, b, 0), solve(Ai, Aj, Ax, b))
    assert kc.solve_np(Ai, Aj, Ax, b[:, 0], 0).shape == (12,)
    assert kc.solve_np(Ai, Aj, Ax, b[:, :1], 0).shape == (12, 1)
    assert kc.logdet_np(Ai, Aj, Ax, 12) == float(logdet(Ai, Aj, Ax, 12))
    np.testing.assert_array_equal(kc.selinv_np(Ai, Aj, Ax, 12), selinv(Ai, Aj, Ax, 12))


def test_numpy_entry_points_share_the_caches():
    Ai, Aj, Ax = coo(random_spd(9, seed=11))
    before = kc.factorization_count()
    kc.solve_np(Ai, Aj, Ax, np.ones(9), 0)
    kc.solve_np(Ai, Aj, Ax, np.ones(9), 0)
    kc.logdet_np(Ai, Aj, Ax, 9)
    assert kc.factorization_count() == before + 1


def test_numpy_entry_point_errors():
    i = np.arange(2, dtype=np.int32)
    with pytest.raises(RuntimeError, match="^korvane: Ai, Aj, Ax must be 1D with the same length$"):
        kc.logdet_np(i, i, np.ones((2, 1)), 2)
    with pytest.raises(RuntimeError, match="^korvane: b must be 1D or 2D$"):
        kc.solve_np(i, i, np.ones(2), np.ones((2, 1, 1)), 0)
    before = kc.factorization_count()
    for mode in (9, -1):
        with pytest.raises(RuntimeError, match="^korvane: invalid solve mode$"):
            kc.solve_np(i, i, np.array([5.0, 6.0]), np.ones(2), mode)
    assert kc.factorization_count() == before
    for fn in (lambda: kc.logdet_np(i, i, np.array([1.0, -1.0]), 2),
               lambda: kc.selinv_np(i, i, np.array([1.0, -1.0]), 2),
               lambda: kc.solve_np(i, i, np.array([1.0, -1.0]), np.ones(2), 0)):
        with pytest.raises(RuntimeError, match=r"^korvane: matrix is not positive definite \(failure at column "):
            fn()
    with pytest.raises(TypeError):
        kc.logdet_np(["a", "b"], i, np.ones(2), 2)
    assert kc.logdet_np(i, i, np.ones(2), 2) == 0.0


def test_numpy_results_outlive_clear_cache():
    Ai, Aj, Ax = coo(random_spd(6, seed=12))
    x = kc.solve_np(Ai, Aj, Ax, np.ones(6), 0)
    z = kc.selinv_np(Ai, Aj, Ax, 6)
    keep = x.copy(), z.copy()
    kc.clear_cache()
    np.testing.assert_array_equal(x, keep[0])
    np.testing.assert_array_equal(z, keep[1])


def _mesh_with_hubs(m, hubs, seed=0):
    # A 2-D mesh whose last `hubs` unknowns form a dense block coupled to a
    # few mesh points each: its factor has one supernode wider than 64
    # columns among the mesh's narrow ones.
    rng = np.random.default_rng(seed)
    n0 = m * m
    B = sp.random(n0, hubs, density=4.0 / n0, random_state=rng, data_rvs=lambda k: rng.uniform(-0.2, 0.2, k))
    C = np.full((hubs, hubs), 0.01) + hubs * np.eye(hubs)
    return sp.bmat([[laplacian_2d(m, shift=1.0), B], [B.T, sp.csr_matrix(C)]]).tocoo()


@pytest.mark.parametrize("case", ["2-D mesh", "3-D mesh", "wide supernode", "bcsstk02"])
def test_repeated_one_column_solves_through_the_compact_copy(case):
    # A factor solved one column at a time again and again switches to a
    # compact copy packed by supernodes at its second solve: same answers,
    # from every thread at once, its bytes counted with the factor's. The
    # cases hold narrow supernodes, a dissection's wider ones with the
    # relaxed amalgamation's zeros (3-D), one wider than the copy's
    # 64-column split, and a dense factor (bcsstk02).
    import threading

    import korvane as kv
    A = {"2-D mesh": lambda: laplacian_2d(100, shift=0.5), "3-D mesh": lambda: laplacian_3d(16, 0.5),
         "wide supernode": lambda: _mesh_with_hubs(120, 90)}.get(case, lambda: load_matrix(case))().tocsr()
    Ai, Aj, Ax = coo(A.tocoo(), upper=True)
    solve = jax.jit(lambda x, b: kv.cho_solve(Ai, Aj, x, b))
    rng = np.random.default_rng(0)
    kc.clear_cache()
    bs = rng.normal(size=(12, A.shape[0]))
    x0 = solve(Ax, bs[0])
    before = kv.cache_info()["cholmod"]["bytes"]
    results = [None] * len(bs)
    barrier = threading.Barrier(4)

    def run(k):
        barrier.wait()
        for q in range(k, len(bs), 4):
            results[q] = np.asarray(solve(Ax, bs[q]))

    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for b, x in zip(bs, results):
        np.testing.assert_allclose(A @ x, b, atol=1e-10 * np.abs(b).max())
    np.testing.assert_allclose(results[0], x0, rtol=1e-12, atol=1e-14)
    assert kv.cache_info()["cholmod"]["bytes"] > before
    # new values: a new factorization, the copy made again for it
    x2 = solve(2 * Ax, bs[1])
    np.testing.assert_allclose(solve(2 * Ax, bs[1]), x2, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(2 * (A @ np.asarray(x2)), bs[1], atol=1e-10 * np.abs(bs[1]).max())
