"""korvane.mpi under mpirun (2 ranks): run by tests/test_mpi_stage.py as
    mpirun -n 2 python -m pytest tests/mpi
Every rank runs the same tests in the same order; each rank holds a share of
the entries and a block of rows of b."""
import faulthandler
import os
import sys

import jax
import jax.experimental
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp

jax.config.update("jax_enable_x64", True)
if not any(k in os.environ for k in ("OMPI_COMM_WORLD_SIZE", "PMI_SIZE")):  # not under mpirun: MPI stays off
    pytest.skip("run under mpirun with 2 or more ranks (tests/test_mpi_stage.py does)", allow_module_level=True)
MPI = pytest.importorskip("mpi4py.MPI")
if MPI.COMM_WORLD.Get_size() < 2:
    pytest.skip("run under mpirun with 2 or more ranks (tests/test_mpi_stage.py does)", allow_module_level=True)

import korvane as kv  # noqa: E402
import korvane.mpi as kmpi  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from test_ldl import kkt, shifted_laplacian_3d  # noqa: E402

COMM = MPI.COMM_WORLD
RANK, SIZE = COMM.Get_rank(), COMM.Get_size()


@pytest.fixture(autouse=True)
def deadline():
    """A hang (ranks waiting on each other) fails fast: the rank dumps its
    stack and exits, and mpirun stops the others."""
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module")
def ctx():
    with kmpi.Context() as c:
        yield c


def laplacian(m, shift=0.0):
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
    return (sp.kron(T, sp.identity(m)) + sp.kron(sp.identity(m), T) - shift * sp.identity(m * m)).tocsr()


def share(A, triangle, seed=0, rank=RANK, size=SIZE):
    """This rank's entries: a random split of (one triangle of) A, with some
    entries split in two halves given on different ranks (they add)."""
    A = sp.coo_matrix(sp.triu(A) if triangle else A)
    owner = np.random.default_rng(seed).integers(0, size, A.nnz)
    split = np.arange(A.nnz) % 5 == 0
    mine = owner == rank
    half = split & (owner != rank) & ((owner + 1) % size == rank)  # the other half, on the next rank
    values = np.where(split & (size > 1), A.data / 2, A.data)
    take = mine | half
    return A.row[take].astype(np.int32), A.col[take].astype(np.int32), values[take].astype(A.dtype)


def rows(n, rank=RANK, size=SIZE):
    return np.array_split(np.arange(n), size)[rank]


@pytest.fixture(scope="module")
def alone():
    """A context of this rank alone (COMM_SELF): the whole matrix on one
    rank, which MUMPS takes as one matrix (and LU with its matching)."""
    with kmpi.Context(MPI.COMM_SELF) as c:
        yield c


MATRICES = {
    "pos": lambda: laplacian(7, shift=-0.3),
    "sym": lambda: sp.csr_matrix(shifted_laplacian_3d(5, shift=2.5)),
    "sym kkt": lambda: sp.csr_matrix(kkt(36, 9, delta=0.0, seed=4)),
    "general": lambda: laplacian(7) + sp.random(49, 49, 0.05, random_state=3),
    # a zero diagonal block, unsymmetric: pivots off the diagonal (the matching's case)
    "general kkt": lambda: sp.csr_matrix(kkt(36, 9, delta=0.0, seed=6)) + sp.random(45, 45, 0.03, random_state=4),
}
SOLVE = {"pos": "cho_solve", "sym": "ldl_solve", "sym kkt": "ldl_solve", "general": "lu_solve",
         "general kkt": "lu_solve"}
# MUMPS's LDL' reads complex values as a complex symmetric matrix.
ONE_PROCESS = {"pos": lambda Ai, Aj, Ax, b: kv.cho_solve(Ai, Aj, Ax, b),
               "sym": lambda Ai, Aj, Ax, b: kv.ldl_solve(Ai, Aj, Ax, b, hermitian=False),
               "sym kkt": lambda Ai, Aj, Ax, b: kv.ldl_solve(Ai, Aj, Ax, b, hermitian=False),
               "general": lambda Ai, Aj, Ax, b: kv.lu_solve(Ai, Aj, Ax, b),
               "general kkt": lambda Ai, Aj, Ax, b: kv.lu_solve(Ai, Aj, Ax, b)}


@pytest.mark.parametrize("where", ["shares", "one rank"])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
@pytest.mark.parametrize("name", list(MATRICES))
def test_results_equal_the_one_process_engine(ctx, alone, name, dtype, where):
    if name == "pos" and dtype == np.complex128:
        pytest.skip("MUMPS has no Hermitian factorization")
    A = MATRICES[name]().astype(dtype)
    if dtype == np.complex128 and name != "pos":
        A = A + 0.5j * sp.diags(np.linspace(1, 2, A.shape[0]))  # complex symmetric
    n = A.shape[0]
    triangle = not name.startswith("general")
    rank, size = (RANK, SIZE) if where == "shares" else (0, 1)
    ctx = ctx if where == "shares" else alone
    Ai, Aj, Ax = share(A, triangle, rank=rank, size=size)
    mine = rows(n, rank, size)
    B = np.random.default_rng(1).normal(size=(n, 3)).astype(dtype)
    said = {"hermitian": False} if name.startswith("sym") else {}  # complex symmetric, said
    solve = jax.jit(lambda Ax, b: getattr(ctx, SOLVE[name])(Ai, Aj, Ax, b, n=n, **said))
    U = sp.coo_matrix(sp.triu(A) if triangle else A)
    want = np.asarray(ONE_PROCESS[name](U.row, U.col, U.data, B))
    # the first values, then new ones on the analysed pattern (a refactorization)
    for scale in (1.0, 2.5):
        x = solve(Ax * scale, B[mine])
        np.testing.assert_allclose(x, want[mine] / scale, rtol=1e-9, atol=1e-9 * np.abs(want).max())
    if name != "pos":
        det = (ctx.lu_slogdet(Ai, Aj, Ax, n=n) if name.startswith("general")
               else ctx.ldl_slogdet(Ai, Aj, Ax, n=n, **said))
        sign, logabs = np.linalg.slogdet(A.toarray())
        np.testing.assert_allclose(det[1], logabs, rtol=1e-10)
        np.testing.assert_allclose(det[0], sign, rtol=1e-8, atol=1e-8)
    else:
        np.testing.assert_allclose(ctx.cho_logdet(Ai, Aj, Ax, n=n), np.linalg.slogdet(A.toarray())[1], rtol=1e-10)
    if dtype == np.float64 and name.startswith("sym"):
        eig = np.linalg.eigvalsh(A.toarray())
        assert np.min(np.abs(eig)) > 1e-8  # a clear gap: the count is exact
        want = [np.sum(eig > 0), np.sum(eig < 0), 0]
        assert list(np.asarray(jax.jit(lambda v: ctx.ldl_inertia(Ai, Aj, v, n=n))(Ax))) == want


@pytest.mark.parametrize("where", ["shares", "one rank"])
def test_delayed_pivots_beyond_the_analysis_estimate(ctx, alone, where):
    # Every diagonal entry zero: LDL' delays its pivots until the fronts
    # outgrow the workspace the analysis planned (MUMPS's -9), and the
    # factorization is retried in a larger one.
    m = 500
    B = sp.random(m, m, 4.0 / m, random_state=1) + sp.identity(m)
    A = sp.bmat([[None, B], [B.T, None]]).tocsr()
    n = 2 * m
    rank, size = (RANK, SIZE) if where == "shares" else (0, 1)
    c = ctx if where == "shares" else alone
    Ai, Aj, Ax = share(A, True, seed=3, rank=rank, size=size)
    b = np.cos(np.arange(n))
    x = c.gather(c.ldl_solve(Ai, Aj, Ax, b[rows(n, rank, size)], n=n), n=n)
    np.testing.assert_allclose(A @ np.asarray(x), b, atol=1e-9)


def test_inertia_counts_zero_eigenvalues_and_singular_solves_raise(ctx):
    A = laplacian(6, shift=4.0)  # eigenvalues -2(cos a + cos b): six exact zeros
    Ai, Aj, Ax = share(A, True, seed=2)
    assert list(np.asarray(ctx.ldl_inertia(Ai, Aj, Ax, n=36))) == [15, 15, 6]
    assert float(ctx.ldl_slogdet(Ai, Aj, Ax, n=36)[0]) == 0.0
    with pytest.raises(Exception, match="matrix is singular"):
        jax.block_until_ready(ctx.ldl_solve(Ai, Aj, Ax, np.ones(len(rows(36))), n=36))


def test_divergent_caches_end_in_the_same_right_result(ctx):
    A = laplacian(8, shift=-0.2)
    n = A.shape[0]
    Ai, Aj, Ax = share(A, True, seed=5)
    b = np.ones(len(rows(n)))
    ctx.cho_solve(Ai, Aj, Ax, b, n=n)  # warm on every rank
    # Rank 0 passes the same share (its cache hits), rank 1 new values.
    Ax2 = Ax if RANK == 0 else Ax * np.where(Ai == Aj, 1.5, 1.0)
    x = ctx.cho_solve(Ai, Aj, Ax2, b, n=n)
    total = COMM.allgather((Ai, Aj, np.asarray(Ax2)))
    G = sp.coo_matrix((np.concatenate([t[2] for t in total]), (np.concatenate([t[0] for t in total]),
                                                                np.concatenate([t[1] for t in total]))), (n, n))
    G = G + sp.triu(G, 1).T
    np.testing.assert_allclose(x, np.linalg.solve(G.toarray(), np.ones(n))[rows(n)], rtol=1e-10)
    # and a rank whose share of the pattern changes (rank 1 hands an entry to rank 0)
    moved = (Ai[:1], Aj[:1], Ax[:1])
    got = COMM.bcast(moved if RANK == 1 else None, root=1)
    Ai3, Aj3, Ax3 = Ai, Aj, Ax  # ranks past 1 keep theirs
    if RANK == 1:
        Ai3, Aj3, Ax3 = Ai[1:], Aj[1:], Ax[1:]
    elif RANK == 0:
        Ai3, Aj3, Ax3 = (np.concatenate([Ai, got[0]]), np.concatenate([Aj, got[1]]), np.concatenate([Ax, got[2]]))
    x = ctx.cho_solve(Ai3, Aj3, Ax3, b, n=n)
    np.testing.assert_allclose(x, np.linalg.solve(A.toarray(), np.ones(n))[rows(n)], rtol=1e-10)


@pytest.mark.parametrize("m, name", [(28, "cho_solve"), (28, "ldl_solve"), (28, "lu_solve"), (32, "cho_solve"),
                                     (32, "lu_solve")])
def test_a_matrix_large_enough_to_try_two_orderings(ctx, m, name):
    # 28^3 = 21,952 unknowns: the ordering is chosen between two analyses;
    # 32^3: the graph's widest level says PORD first, AMF only if PORD's
    # flops disappoint
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
    I = sp.identity(m)
    A = (sp.kron(sp.kron(T, I), I) + sp.kron(sp.kron(I, T), I) + sp.kron(sp.kron(I, I), T)).tocsr()
    A = A - 0.3 * sp.identity(m ** 3) if name == "ldl_solve" else A
    n = A.shape[0]
    Ai, Aj, Ax = share(A, name != "lu_solve", seed=21)
    b = np.sin(np.arange(n))
    x = ctx.gather(getattr(ctx, name)(Ai, Aj, Ax, b[rows(n)], n=n), n=n)
    import scipy.sparse.linalg as spla
    want = spla.spsolve(A.tocsc(), b)
    np.testing.assert_allclose(x, want, rtol=1e-8, atol=1e-8 * np.abs(want).max())


def test_analyse_orders_as_the_solves_do(ctx):
    # The solves order on one rank (AMF or PORD, by the flop count), whatever
    # the rank count: analyse() predicts that factorization, so given the
    # same entries in the same order its counts on 2 ranks are one rank's
    # but for MUMPS's splitting of nodes among ranks (1% here; a parallel
    # ordering gave 15% fewer flops than one rank's).
    m = 28
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
    I = sp.identity(m)
    A = (sp.kron(sp.kron(T, I), I) + sp.kron(sp.kron(I, T), I) + sp.kron(sp.kron(I, I), T)).tocsr()
    n = A.shape[0]
    U = sp.triu(A).tocoo()
    Ai, Aj = U.row.astype(np.int32), U.col.astype(np.int32)
    here = ctx.analyse(Ai if RANK == 0 else Ai[:0], Aj if RANK == 0 else Aj[:0], n=n, kind="pos")
    with kmpi.Context(MPI.COMM_SELF) as alone:
        one = alone.analyse(Ai, Aj, n=n, kind="pos")
    for key in ("flops", "factor_entries"):
        assert abs(here[key] / one[key] - 1) < 0.03, (key, here, one)


@pytest.mark.skipif(any(k.startswith("MALLOC_") for k in os.environ) or not sys.platform.startswith("linux"),
                    reason="glibc's malloc as the user tuned it, or not glibc")
def test_a_large_block_freed_leaves_the_resident_set(ctx):
    # glibc's dynamic threshold, raised by the 20 MiB block's free, would
    # serve the 12 MiB one from the heap and keep it resident after its free
    # (MUMPS's blocks so kept nearly doubled a rank's peak memory). The
    # threshold is held from the process's second factorization on.
    A = sp.diags([-1.0, 2.5, -1.0], [-1, 0, 1], shape=(40, 40)).tocsr()
    Ai, Aj, Ax = share(A, True, seed=5)
    for scale in (1.0, 2.0):
        ctx.cho_solve(Ai, Aj, scale * Ax, np.ones(rows(40).size), n=40)
    page = os.sysconf("SC_PAGE_SIZE")

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * page

    first = np.ones(20 << 17)
    del first
    before = resident()
    second = np.ones(12 << 17)
    del second
    assert resident() - before < 4 << 20


def test_eviction_is_the_same_on_every_rank():
    with kmpi.Context(capacity=1) as c:
        for m in (4, 5, 4, 5):  # each pattern evicts the other
            A = laplacian(m, shift=-0.1)
            Ai, Aj, Ax = share(A, True)
            x = c.cho_solve(Ai, Aj, Ax, np.ones(len(rows(m * m))), n=m * m)
            np.testing.assert_allclose(x, np.linalg.solve(A.toarray(), np.ones(m * m))[rows(m * m)], rtol=1e-10)


BAD = {
    "order differs": (lambda c, Ai, Aj, Ax, b: c.cho_solve(Ai, Aj, Ax, b, n=25 if RANK == 0 else 26),
                      "disagree on the matrix order|blocks of b"),
    "calls differ": (lambda c, Ai, Aj, Ax, b: c.cho_solve(Ai, Aj, Ax, b, n=25) if RANK == 0
                     else c.cho_logdet(Ai, Aj, Ax, n=25), "different calls"),
    "index on one rank": (lambda c, Ai, Aj, Ax, b: c.cho_solve(np.where(RANK == 1, Ai + 40, Ai).astype(np.int32),
                                                               Aj, Ax, b, n=25), r"out of range.*on rank 1"),
    "NaN on one rank": (lambda c, Ai, Aj, Ax, b: c.cho_solve(Ai, Aj, np.where(RANK == 0, np.nan, Ax), b, n=25),
                        r"NaN or Inf \(on rank 0\)"),
    "below the diagonal": (lambda c, Ai, Aj, Ax, b: c.cho_solve(Aj, Ai, Ax, b, n=25) if RANK == 1
                           else c.cho_solve(Ai, Aj, Ax, b, n=25), "below the diagonal"),
    "not positive definite": (lambda c, Ai, Aj, Ax, b: c.cho_solve(Ai, Aj, -Ax, b, n=25),
                              "not positive definite"),
    # the target called directly with values shorter than the indices on one rank
    "lengths differ on one rank": (lambda c, Ai, Aj, Ax, b: kmpi._call(
        "mpi_solve_f64", (Ai, Aj, Ax[:-1] if RANK == 1 else Ax, b.reshape(-1, 1)), [((b.size, 1), np.float64)],
        "cho_solve", context=c.id, kind=1, n=25, op=0), r"one length.*on rank 1"),
}


@pytest.mark.parametrize("case", list(BAD))
def test_bad_input_or_mismatched_calls_raise_on_every_rank(ctx, case):
    call, message = BAD[case]
    A = laplacian(5, shift=-0.1)
    Ai, Aj, Ax = share(A, True, seed=7)
    b = np.ones(len(rows(25)))
    with pytest.raises(Exception, match=message):
        jax.block_until_ready(call(ctx, Ai, Aj, Ax, b))
    # and the context still serves both ranks afterwards
    x = ctx.cho_solve(Ai, Aj, Ax, b, n=25)
    np.testing.assert_allclose(x, np.linalg.solve(A.toarray(), np.ones(25))[rows(25)], rtol=1e-10)


# A check that fails on one rank only, in Python while tracing or in the
# call's arguments: every rank raises the same error naming the rank, and the
# next call pairs with the right call on every rank.
ONE_RANK = {
    "complex values on rank 1": (
        lambda c, Ai, Aj, Ax, b: c.cho_solve(Ai, Aj, Ax.astype(complex) if RANK == 1 else Ax, b, n=25),
        r"no Hermitian factorization.*\(on rank 1\)"),
    "complex b on rank 0": (
        lambda c, Ai, Aj, Ax, b: c.cho_solve(Ai, Aj, Ax, b * (1 + 1j) if RANK == 0 else b, n=25),
        r"different calls: rank 1 calls cho_solve\(Ax float64, b float64.* where rank 0 calls "
        r"cho_solve\(Ax float64, b complex128"),
    "b of three dimensions on rank 1": (
        lambda c, Ai, Aj, Ax, b: c.cho_solve(Ai, Aj, Ax, b[:, None, None] if RANK == 1 else b, n=25),
        r"b must have shape.*\(on rank 1\)"),
    "lengths differ on rank 0": (
        lambda c, Ai, Aj, Ax, b: c.cho_solve(Ai, Aj, Ax[:-1] if RANK == 0 else Ax, b, n=25),
        r"same length.*\(on rank 0\)"),
    "lower differs": (
        lambda c, Ai, Aj, Ax, b: c.ldl_solve(Aj, Ai, Ax, b, n=25, lower=True) if RANK == 1
        else c.ldl_solve(Ai, Aj, Ax, b, n=25), r"rank 1 calls ldl_solve\(.*lower=True"),
    "complex values on rank 1, logdet": (
        lambda c, Ai, Aj, Ax, b: c.cho_logdet(Ai, Aj, Ax.astype(complex) if RANK == 1 else Ax, n=25),
        r"no Hermitian factorization.*\(on rank 1\)"),
    "gather of a 0-d block on rank 1": (
        lambda c, Ai, Aj, Ax, b: c.gather(b[0] if RANK == 1 else b, n=25), r"shape \(m, \.\.\.\).*\(on rank 1\)"),
    "complex triangle without hermitian= on rank 1": (
        lambda c, Ai, Aj, Ax, b: c.ldl_solve(Ai, Aj, Ax.astype(complex) if RANK == 1 else Ax, b, n=25),
        r"complex symmetric matrix \(A == A\^T\); pass hermitian=False.*\(on rank 1\)"),
    "hermitian=True on rank 0, logdet": (
        lambda c, Ai, Aj, Ax, b: c.ldl_slogdet(Ai, Aj, Ax.astype(complex), n=25, hermitian=RANK == 0 or None),
        r"no Hermitian LDL'.*\(on rank 0\)"),
    "inertia of complex values on rank 0": (
        lambda c, Ai, Aj, Ax, b: c.ldl_inertia(Ai, Aj, Ax.astype(complex) if RANK == 0 else Ax, n=25),
        r"inertia is defined for real.*\(on rank 0\)"),
}


@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
@pytest.mark.parametrize("case", list(ONE_RANK))
def test_a_check_failing_on_one_rank_raises_on_every_rank(ctx, case, jit):
    call, message = ONE_RANK[case]
    A = laplacian(5, shift=-0.1)
    Ai, Aj, Ax = share(A, True, seed=7)
    b = np.ones(len(rows(25)))
    run = jax.jit(lambda Ax, b: call(ctx, Ai, Aj, Ax, b)) if jit else (lambda Ax, b: call(ctx, Ai, Aj, Ax, b))
    with pytest.raises(Exception, match=message):
        jax.block_until_ready(run(Ax, b))
    # the next call pairs with the next call on every rank: a scaled matrix
    x = ctx.cho_solve(Ai, Aj, 1.1 * Ax, b, n=25)
    np.testing.assert_allclose(x, np.linalg.solve(1.1 * A.toarray(), np.ones(25))[rows(25)], rtol=1e-10)


def test_complex_b_with_a_real_matrix_is_one_call(ctx):
    A = laplacian(5, shift=-0.1)
    Ai, Aj, Ax = share(A, True, seed=7)
    B = np.linspace(1, 2, 25) * (1 + 2j)
    x = jax.jit(lambda Ax, b: ctx.cho_solve(Ai, Aj, Ax, b, n=25))(Ax, B[rows(25)])
    np.testing.assert_allclose(x, np.linalg.solve(A.toarray(), B)[rows(25)], rtol=1e-10)
    # and its gradients, against one process's (a loss replicated on every rank)
    gA, gb = jax.grad(lambda v, b: jnp.sum(jnp.abs(ctx.gather(ctx.cho_solve(Ai, Aj, v, b, n=25), n=25)) ** 2),
                      argnums=(0, 1))(Ax, B[rows(25)])
    U = sp.coo_matrix(sp.triu(A))
    wA, wb = jax.grad(lambda v, b: jnp.sum(jnp.abs(kv.cho_solve(U.row, U.col, v, b)) ** 2), argnums=(0, 1))(U.data, B)
    np.testing.assert_allclose(gb, np.asarray(wb)[rows(25)], rtol=1e-9)
    whole = sp.coo_matrix((np.asarray(wA), (U.row, U.col)), (25, 25)).toarray()
    np.testing.assert_allclose(gA, whole[Ai, Aj], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("capacity, message", [
    (lambda: 2 if RANK == 1 else 4, r"disagree on capacity: rank 1 has capacity=2 where rank 0 has capacity=4"),
    (lambda: 0 if RANK == 0 else 4, r"capacity must be a positive int, got 0 \(on rank 0\)"),
])
def test_context_arguments_agree(capacity, message):
    with pytest.raises(ValueError, match=message):
        kmpi.Context(capacity=capacity())
    with kmpi.Context(capacity=2) as c:  # and the next context pairs
        A = laplacian(4, shift=-0.1)
        Ai, Aj, Ax = share(A, True)
        x = c.cho_solve(Ai, Aj, Ax, np.ones(len(rows(16))), n=16)
        np.testing.assert_allclose(x, np.linalg.solve(A.toarray(), np.ones(16))[rows(16)], rtol=1e-10)


def test_a_close_meeting_another_call_raises_on_both():
    A = laplacian(4, shift=-0.1)
    Ai, Aj, Ax = share(A, True)
    c = kmpi.Context()
    with pytest.raises(Exception, match=r"rank 1 calls cho_solve\(.* where rank 0 calls close\(\)|rank 1 calls "
                                        r"close\(\) where rank 0 calls cho_solve"):
        if RANK == 0:
            c.close()
        else:
            jax.block_until_ready(c.cho_solve(Ai, Aj, Ax, np.ones(len(rows(16))), n=16))
    c.comm.Barrier()


@pytest.mark.parametrize("where", ["shares", "one rank"])
@pytest.mark.parametrize("name", ["pos", "sym", "general"])
def test_gradients_match_dense(ctx, alone, name, where):
    A = MATRICES[name]()
    n = A.shape[0]
    triangle = name != "general"
    rank, size = (RANK, SIZE) if where == "shares" else (0, 1)
    ctx = ctx if where == "shares" else alone
    Ai, Aj, Ax = share(A, triangle, seed=9, rank=rank, size=size)
    b = np.linspace(1, 2, n)
    solve = getattr(ctx, SOLVE[name])
    mine = rows(n, rank, size)

    @jax.jit
    def loss(Ax, b_block):
        x = solve(Ai, Aj, Ax, b_block, n=n)
        logdet = ctx.lu_slogdet(Ai, Aj, Ax, n=n)[1] if name == "general" else ctx.ldl_slogdet(Ai, Aj, Ax, n=n)[1]
        return COMM_SUM(jnp.sum(x ** 2)) + logdet

    gA, gb = jax.grad(loss, argnums=(0, 1))(Ax, b[mine])
    D = A.toarray()
    x = np.linalg.solve(D, b)
    lam = np.linalg.solve(D.T, 2 * x)
    inv = np.linalg.inv(D)
    want = -lam[Ai] * x[Aj] + inv[Aj, Ai]
    if triangle:
        want = want + np.where(Ai != Aj, -lam[Aj] * x[Ai] + inv[Ai, Aj], 0)
    np.testing.assert_allclose(gA, want, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(gb, lam[mine], rtol=1e-8)


@pytest.mark.parametrize("name", ["pos", "sym", "general"])
def test_a_replicated_loss_gets_one_process_gradient(ctx, name):
    # Every rank computes the same loss from gathered values and ln|det A|:
    # the gradient of one copy, whatever the number of ranks.
    A = MATRICES[name]()
    n = A.shape[0]
    triangle = name != "general"
    Ai, Aj, Ax = share(A, triangle, seed=13)
    b = np.linspace(1, 2, n)
    w = np.cos(np.arange(n))
    solve = getattr(ctx, SOLVE[name])
    logdet = {"pos": lambda v: ctx.cho_logdet(Ai, Aj, v, n=n), "sym": lambda v: ctx.ldl_slogdet(Ai, Aj, v, n=n)[1],
              "general": lambda v: ctx.lu_slogdet(Ai, Aj, v, n=n)[1]}[name]

    @jax.jit
    def loss(Ax, b_block):
        x = ctx.gather(solve(Ai, Aj, Ax, b_block, n=n), n=n)
        return logdet(Ax) + w @ x + 0.5 * jnp.sum(x ** 2)

    gA, gb = jax.grad(loss, argnums=(0, 1))(Ax, b[rows(n)])
    D = A.toarray()
    x = np.linalg.solve(D, b)
    lam = np.linalg.solve(D.T, w + x)
    inv = np.linalg.inv(D)
    want = -lam[Ai] * x[Aj] + inv[Aj, Ai]
    if triangle:
        want = want + np.where(Ai != Aj, -lam[Aj] * x[Ai] + inv[Ai, Aj], 0)
    np.testing.assert_allclose(gA, want, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(gb, lam[rows(n)], rtol=1e-8)


def COMM_SUM(v):
    """This rank's term of a sum over ranks (the loss's other terms are the
    same on every rank; each rank differentiates its own share)."""
    return v


def test_gather_and_refusals(ctx):
    n = 10
    block = jnp.arange(len(rows(n)), dtype=jnp.float64) + 100 * RANK
    whole = jax.jit(lambda v: ctx.gather(v, n=n))(block)
    assert whole.shape == (n,)
    np.testing.assert_allclose(whole[rows(n)], block)
    A = laplacian(3, shift=-0.1)
    Ai, Aj, Ax = share(A, True)
    with pytest.raises(ValueError, match="korvane.mpi.cho_solve does not support vmap"):
        jax.vmap(lambda v: ctx.cho_solve(Ai, Aj, v, np.ones(len(rows(9))), n=9))(jnp.stack([Ax, Ax]))
    with pytest.raises(TypeError, match="no Hermitian factorization"):
        ctx.cho_solve(Ai, Aj, Ax.astype(complex), np.ones(len(rows(9))), n=9)


@pytest.mark.parametrize("dtype", [np.float32, np.complex64])
def test_single_precision_without_64_bit_mode(ctx, dtype):
    A = MATRICES["sym"]().astype(dtype)
    if dtype == np.complex64:
        A = A + 0.5j * sp.diags(np.linspace(1, 2, A.shape[0]))  # complex symmetric
    n = A.shape[0]
    Ai, Aj, Ax = share(A, True, seed=3)
    b = np.linspace(1, 2, n).astype(dtype)
    D = A.toarray().astype(np.complex128 if dtype == np.complex64 else np.float64)
    # jax.enable_x64 from JAX 0.6; before it, jax.experimental's context.
    without_x64 = jax.enable_x64(False) if hasattr(jax, "enable_x64") else jax.experimental.disable_x64()
    with without_x64:
        x = jax.jit(lambda v, b: ctx.ldl_solve(Ai, Aj, v, b, n=n, hermitian=False))(Ax, b[rows(n)])
        sign, logabs = ctx.ldl_slogdet(Ai, Aj, Ax, n=n, hermitian=False)
        whole = ctx.gather(x, n=n)
        assert x.dtype == dtype and whole.dtype == dtype and logabs.dtype == np.float32
        np.testing.assert_allclose(whole, np.linalg.solve(D, b), rtol=2e-5, atol=2e-5 * np.abs(whole).max())
        np.testing.assert_allclose(logabs, np.linalg.slogdet(D)[1], rtol=2e-6)
        if dtype == np.float32:
            eig = np.linalg.eigvalsh(D)
            assert list(np.asarray(ctx.ldl_inertia(Ai, Aj, Ax, n=n))) == [np.sum(eig > 0), np.sum(eig < 0), 0]
            g = jax.grad(lambda v: ctx.ldl_slogdet(Ai, Aj, v, n=n)[1] + jnp.sum(
                ctx.gather(ctx.ldl_solve(Ai, Aj, v, b[rows(n)], n=n), n=n)))(Ax)
            assert g.dtype == np.float32
            xs = np.linalg.solve(D, b)
            lam = np.linalg.solve(D.T, np.ones(n))
            inv = np.linalg.inv(D)
            want = -lam[Ai] * xs[Aj] + inv[Aj, Ai] + np.where(Ai != Aj, -lam[Aj] * xs[Ai] + inv[Ai, Aj], 0)
            np.testing.assert_allclose(g, want, rtol=1e-4, atol=1e-4 * np.abs(want).max())


def test_clear_and_close_wait_for_calls_still_running():
    # JAX dispatches asynchronously: freeing (collective) must not overtake a
    # solve still running on some rank.
    A = laplacian(12, shift=-0.1)
    n = A.shape[0]
    Ai, Aj, Ax = share(A, True, seed=11)
    with kmpi.Context() as c:
        solve = jax.jit(lambda v, b: c.cho_solve(Ai, Aj, v, b, n=n))
        x = solve(Ax, np.ones(len(rows(n))))  # not waited for
        c.clear()
        y = solve(Ax * 2, np.ones(len(rows(n))))
    np.testing.assert_allclose(2 * np.asarray(y), np.asarray(x), rtol=1e-10)


def test_ahead_of_time_compiled_calls_run_every_time(ctx):
    A = laplacian(4, shift=-0.1)
    Ai, Aj, Ax = share(A, True, seed=12)
    b = np.ones(len(rows(16)))
    compiled = jax.jit(lambda v, b: ctx.cho_solve(Ai, Aj, v, b, n=16)).lower(Ax, b).compile()
    for scale in (1.0, 2.0, 4.0):
        x = compiled(Ax * scale, b)
        np.testing.assert_allclose(x, np.linalg.solve(scale * A.toarray(), np.ones(16))[rows(16)], rtol=1e-10)
