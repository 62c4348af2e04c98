"""The JAX-native API: jit, vmap and grad."""
import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.experimental import sparse as jsparse
from jax.test_util import check_grads

import korvane as kv
import korvane_cpp
from korvane._engines import ENGINES
from conftest import calls_with, coo, hermitian_part, laplacian_2d, random_general, random_spd

SOLVERS = ["klu", "umfpack"]


@pytest.fixture(scope="module")
def spd():
    A = random_spd(8, density=0.4, seed=30)
    return A, coo(A)


@pytest.fixture(scope="module")
def gen():
    A = random_general(8, density=0.4, seed=31)
    return A, coo(A)


def rhs(n, k=None, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n,) if k is None else (n, k))


# ---- gradients -----------------------------------------------------------------------

@pytest.mark.parametrize("k", [None, 3])
def test_cho_solve_gradients(spd, k):
    A, (Ai, Aj, Ax) = spd
    b = rhs(8, k)
    sym = hermitian_part(Ai, Aj)
    check_grads(lambda Ax, b: kv.cho_solve(Ai, Aj, sym(Ax), b), (Ax, b), order=1, modes=["fwd", "rev"])


def test_cho_solve_gradient_against_dense(spd):
    A, _ = spd
    Ai, Aj, Ax = coo(A, upper=True)
    b = rhs(8)
    w = rhs(8, seed=1)

    def dense(Ax, b):
        U = jnp.zeros((8, 8)).at[Ai, Aj].add(Ax)
        M = U + U.T - jnp.diag(jnp.diag(U))
        return jnp.dot(w, jnp.linalg.solve(M, b))

    got = jax.grad(lambda Ax, b: jnp.dot(w, kv.cho_solve(Ai, Aj, Ax, b)), argnums=(0, 1))(Ax, b)
    want = jax.grad(dense, argnums=(0, 1))(Ax, b)
    for g, h in zip(got, want):
        np.testing.assert_allclose(g, h, rtol=1e-10, atol=1e-12)


def test_cho_logdet_gradient_counts_both_triangles_and_ignores_lower(spd):
    A, (Ai, Aj, Ax) = spd
    sym = hermitian_part(Ai, Aj)
    check_grads(lambda Ax: kv.cho_logdet(Ai, Aj, sym(Ax), n=8), (Ax,), order=1, modes=["fwd", "rev"])
    g = jax.grad(lambda Ax: kv.cho_logdet(Ai, Aj, Ax, n=8))(Ax)
    inv = np.linalg.inv(A)
    want = np.where(Ai < Aj, 2.0, np.where(Ai == Aj, 1.0, 0.0)) * inv[Ai, Aj]
    np.testing.assert_allclose(g, want, rtol=1e-10, atol=1e-14)


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("trans", [False, True])
def test_lu_solve_gradients(gen, solver, trans):
    A, (Ai, Aj, Ax) = gen
    b = rhs(8, 2)
    check_grads(lambda Ax, b: kv.lu_solve(Ai, Aj, Ax, b, trans=trans, solver=solver), (Ax, b), order=1,
                modes=["fwd", "rev"])
    w = rhs(8, 2, seed=2)

    def dense(Ax):
        M = jnp.zeros((8, 8)).at[Ai, Aj].add(Ax)
        return jnp.sum(w * jnp.linalg.solve(M.T if trans else M, b))

    np.testing.assert_allclose(jax.grad(lambda Ax: jnp.sum(w * kv.lu_solve(Ai, Aj, Ax, b, trans=trans,
                                                                          solver=solver)))(Ax),
                               jax.grad(dense)(Ax), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("solver", ["cholmod", "klu", "umfpack"])
def test_spsolve_gradient_through_bcoo_data(spd, solver):
    A, _ = spd
    M = jsparse.BCOO.fromdense(A)
    b = rhs(8)
    sym = hermitian_part(M.indices[:, 0], M.indices[:, 1])
    check_grads(lambda data, b: kv.spsolve(jsparse.BCOO((sym(data), M.indices), shape=M.shape), b, solver=solver),
                (M.data, b), order=1, modes=["fwd", "rev"])


@pytest.mark.parametrize("engine", ["cholmod", "klu", "umfpack"])
def test_factor_objects_under_jit_and_grad(spd, engine):
    A, (Ai, Aj, Ax) = spd
    f = jax.jit(lambda Ax: kv.cho_factor(Ai, Aj, Ax, n=8) if engine == "cholmod"
                else kv.lu_factor(Ai, Aj, Ax, n=8, solver=engine))(Ax)
    b = rhs(8)
    np.testing.assert_allclose(jax.jit(lambda f, b: f.solve(b))(f, b), np.linalg.solve(A, b), atol=1e-12)
    np.testing.assert_allclose(f.logdet(), np.linalg.slogdet(A)[1])
    check_grads(lambda b: f.solve(b), (b,), order=1, modes=["fwd", "rev"])
    if engine != "cholmod":
        check_grads(lambda b: f.solve(b, trans=True), (b,), order=1, modes=["fwd", "rev"])


def test_non_differentiable_functions_raise_naming_the_function(spd, gen):
    A, (Ai, Aj, Ax) = spd
    b = rhs(8)
    cases = [
        ("cho_solve", lambda Ax: kv.cho_solve(Ai, Aj, Ax, b, mode=4).sum()),
        ("lu_logdet", lambda Ax: jax.hessian(lambda v: kv.lu_logdet(Ai, Aj, v, n=8))(Ax).sum()),  # third order
        ("cho_selinv", lambda Ax: jax.grad(lambda v: kv.cho_selinv(Ai, Aj, v, n=8).sum())(Ax).sum()),  # 2nd order
        ("cho_updown_solve", lambda Ax: kv.cho_updown_solve(Ai, Aj, Ax, np.ones((8, 1)), b, mode=5)[0].sum()),
        # a held factor's partial solve, differentiated in the values it was made from
        ("CholFactor.solve", lambda Ax: kv.cho_factor(Ai, Aj, Ax, n=8).solve(b, mode=5).sum()),
    ]
    for name, fn in cases:
        with pytest.raises(ValueError, match=f"korvane.{name} is not differentiable"):
            jax.grad(fn)(Ax)
        with pytest.raises(ValueError, match=f"korvane.{name} is not differentiable"):
            jax.jvp(fn, (Ax,), (Ax,))


def test_gaussian_log_likelihood_gradient_against_dense():
    Q = laplacian_2d(4, shift=0.5).toarray()
    Ai, Aj, Qx = coo(Q, upper=True)
    y = rhs(16, seed=5)

    def loglik(Qx, sparse):
        if sparse:
            ld = kv.cho_logdet(Ai, Aj, Qx, n=16)
            quad = jnp.dot(y, kv.cho_solve(Ai, Aj, Qx, y))
        else:
            U = jnp.zeros((16, 16)).at[Ai, Aj].add(Qx)
            M = U + U.T - jnp.diag(jnp.diag(U))
            ld = jnp.linalg.slogdet(M)[1]
            quad = jnp.dot(y, jnp.linalg.solve(M, y))
        return -0.5 * quad - 0.5 * ld

    g = jax.jit(jax.grad(lambda q: loglik(q, True)))(Qx)
    np.testing.assert_allclose(g, jax.grad(lambda q: loglik(q, False))(Qx), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(loglik(Qx, True), loglik(Qx, False), rtol=1e-12)


# ---- vmap ------------------------------------------------------------------------------

def loop(fn, *arrays):
    return np.stack([np.asarray(fn(*xs)) for xs in zip(*arrays)])


@pytest.mark.parametrize("in_axes", [(0, None), (None, 0), (0, 0)])
@pytest.mark.parametrize("k", [None, 2])
def test_vmap_solves_against_loops(spd, in_axes, k):
    A, (Ai, Aj, Ax) = spd
    Axs = np.stack([Ax * s for s in (1.0, 2.0, 3.0)])
    bs = np.stack([rhs(8, k, seed=s) for s in range(3)])
    for fn in (lambda a, b: kv.cho_solve(Ai, Aj, a, b), lambda a, b: kv.lu_solve(Ai, Aj, a, b),
               lambda a, b: kv.lu_solve(Ai, Aj, a, b, trans=True, solver="umfpack")):
        args = [Axs if in_axes[0] == 0 else Ax, bs if in_axes[1] == 0 else bs[0]]
        got = jax.jit(jax.vmap(fn, in_axes=in_axes))(*args)
        want = loop(fn, *[a if ax == 0 else [a] * 3 for a, ax in zip(args, in_axes)])
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-13)


STACKED = [
    ("cholmod", lambda Ai, Aj, Ax, b: kv.cho_solve(Ai, Aj, Ax, b)),
    ("klu", lambda Ai, Aj, Ax, b: kv.lu_solve(Ai, Aj, Ax, b, trans=1)),
    ("umfpack", lambda Ai, Aj, Ax, b: kv.lu_solve(Ai, Aj, Ax, b, trans=2, solver="umfpack")),
    ("mumps", lambda Ai, Aj, Ax, b: kv.ldl_solve(Ai, Aj, Ax, b, hermitian=False)),
    ("mumps_lu", lambda Ai, Aj, Ax, b: kv.lu_solve(Ai, Aj, Ax, b, trans=2, solver="mumps")),
]


@pytest.mark.parametrize("engine, fn", STACKED, ids=[e for e, _ in STACKED])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_vmap_over_b_alone_solves_the_stack_where_it_lies(engine, fn, dtype):
    # A batch of right-hand sides for one matrix, as vmap hands it over: (s, n)
    # vectors and (s, n, k) blocks, with 50 x 3 columns so that the 64-column
    # panels on the workers straddle the blocks.
    if not ENGINES[engine].built:
        pytest.skip(f"built without {engine}")
    n = 12
    rng = np.random.default_rng(5)
    M = sp.random(n, n, density=0.3, random_state=rng).toarray()
    if dtype == np.complex128:
        M = M + 1j * sp.random(n, n, density=0.3, random_state=rng).toarray()
    A = {"hermitian": M @ M.conj().T, "symmetric": M + M.T}.get(ENGINES[engine].symmetry, M) + n * np.eye(n)
    Ai, Aj = np.nonzero(np.triu(A) if ENGINES[engine].triangle else A)
    Ai, Aj, Ax = Ai.astype(np.int32), Aj.astype(np.int32), A[Ai, Aj]
    op = {"cholmod": A, "mumps": A, "klu": A.T}.get(engine, A.conj().T)
    rng = np.random.default_rng(0)
    kv.clear_cache()
    before = korvane_cpp.factorization_count()
    cases = []
    for shape, spec in [((7, n), (0,)), ((50, n, 3), (0,)), ((2, 5, n), (0, 0)), ((n, 4, 6), (1,))]:
        b = (rng.normal(size=shape) + (1j * rng.normal(size=shape) if dtype == np.complex128 else 0)).astype(dtype)
        g = lambda bb: fn(Ai, Aj, Ax, bb)  # noqa: E731
        for axis in reversed(spec):
            g = jax.vmap(g, in_axes=axis, out_axes=axis)
        got = jax.jit(g)(b)
        moved = np.moveaxis(b, spec[0], 0) if len(spec) == 1 else b.reshape((-1,) + shape[2:])
        want = np.stack([np.linalg.solve(op, v) for v in moved])
        want = np.moveaxis(want, 0, spec[0]) if len(spec) == 1 else want.reshape(shape)
        np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-10 * np.abs(want).max())
        cases.append((b, want))
    assert korvane_cpp.factorization_count() - before == 1  # one matrix, factorized once
    text = jax.jit(jax.vmap(lambda bb: fn(Ai, Aj, Ax, bb))).lower(np.ones((3, n), dtype)).as_text()
    assert calls_with(text, "solve", layout=2, source=0) and "transpose" not in text
    # Batched along the columns of an (n, k) block: solved as the block, with
    # no transpose in or out.
    text = jax.jit(jax.vmap(lambda bb: fn(Ai, Aj, Ax, bb), in_axes=1, out_axes=1)).lower(
        np.ones((n, 3), dtype)).as_text()
    assert not calls_with(text, "solve", layout=2) and "transpose" not in text
    # The solve is linear in b: its transpose solves with op's transpose.
    b = cases[0][0][0]
    (got,) = jax.linear_transpose(lambda bb: fn(Ai, Aj, Ax, bb), b)(b)
    np.testing.assert_allclose(got, np.linalg.solve(op.T, b), rtol=1e-10, atol=1e-10)
    # A held factor's solve alike, and a batch of matrices with one stack each.
    family = ENGINES[engine].family
    factor = {"cholesky": kv.cho_factor, "ldl": kv.ldl_factor, "lu": kv.lu_factor}[family]
    kwargs = {"cholesky": {}, "ldl": {"hermitian": False}, "lu": {"solver": ENGINES[engine].solver}}[family]
    f = factor(Ai, Aj, Ax, n=n, **kwargs)
    trans = {"klu": 1, "umfpack": 2, "mumps_lu": 2}.get(engine)
    solve = (lambda bb: f.solve(bb)) if trans is None else (lambda bb: f.solve(bb, trans=trans))
    (b, want), scale = cases[1], np.abs(cases[1][1]).max()
    np.testing.assert_allclose(jax.jit(jax.vmap(solve))(b), want, rtol=1e-10, atol=1e-10 * scale)
    assert calls_with(jax.jit(jax.vmap(solve)).lower(b).as_text(), "solve", layout=2, source=1)
    by_cols = jax.jit(jax.vmap(solve, in_axes=2, out_axes=2))
    np.testing.assert_allclose(by_cols(b.transpose(1, 2, 0)), want.transpose(1, 2, 0), rtol=1e-10, atol=1e-10 * scale)
    assert "transpose" not in by_cols.lower(b.transpose(1, 2, 0)).as_text()
    Axs = np.stack([Ax, 2 * Ax])
    got = jax.vmap(jax.vmap(lambda a, bb: fn(Ai, Aj, a, bb), in_axes=(None, 0)), in_axes=(0, None))(Axs, b)
    np.testing.assert_allclose(got[1], want / 2, rtol=1e-10, atol=1e-10 * scale)
    # Held factors of a batch of matrices: one batched factor call, each
    # matrix factorized once.
    def held(a):
        g = factor(Ai, Aj, a, n=n, **kwargs)
        return g.solve(b[0]) if trans is None else g.solve(b[0], trans=trans)
    before = korvane_cpp.factorization_count()
    got = jax.jit(jax.vmap(held))(Axs * 3)
    assert korvane_cpp.factorization_count() - before == 2
    np.testing.assert_allclose(got[1], want[0] / 6, rtol=1e-10, atol=1e-10 * scale)
    assert calls_with(jax.jit(jax.vmap(held)).lower(Axs).as_text(), "factor", layout=1)


def test_batch_on_workers_matches_single_calls_on_a_mesh_of_small_supernodes():
    # 2-D 100^2 is analysed supernodal; beside another worker each element of
    # a batch is factorized in the simplicial form of that analysis instead.
    A = laplacian_2d(100, shift=0.05)
    Ai, Aj, Ax = coo(A, upper=True)
    n = A.shape[0]
    Axs = np.stack([Ax * (1 + 0.25 * k) + 0.1 * k * (Ai == Aj) for k in range(4)])
    b = np.random.default_rng(5).normal(size=n)

    def each(a):
        f = kv.cho_factor(Ai, Aj, a, n=n)
        return f.solve(b), f.logdet(), jax.grad(lambda v: kv.cho_logdet(Ai, Aj, v, n=n))(a)

    kv.clear_cache()
    batched = jax.jit(jax.vmap(each))(Axs)
    kv.clear_cache()  # single calls factorize anew, supernodal
    for k in range(4):
        single = jax.jit(each)(Axs[k])
        for got, want in zip(batched, single):
            np.testing.assert_allclose(got[k], want, rtol=1e-9, atol=1e-12)


def test_nested_vmap_and_vmap_of_grad(spd):
    A, (Ai, Aj, Ax) = spd
    Axs = np.stack([Ax, 2 * Ax])
    bs = np.stack([rhs(8, seed=s) for s in range(3)])
    got = jax.vmap(jax.vmap(lambda a, b: kv.cho_solve(Ai, Aj, a, b), in_axes=(None, 0)), in_axes=(0, None))(Axs, bs)
    for i in range(2):
        for j in range(3):
            np.testing.assert_allclose(got[i, j], np.linalg.solve((i + 1) * A, bs[j]), atol=1e-12)
    g = jax.vmap(jax.grad(lambda a: kv.cho_logdet(Ai, Aj, a, n=8)))(Axs)
    np.testing.assert_allclose(g[1], g[0] / 2, rtol=1e-12)
    lds = jax.vmap(lambda a: kv.lu_logdet(Ai, Aj, a, n=8))(Axs)
    np.testing.assert_allclose(lds, [np.linalg.slogdet(s * A)[1] for s in (1, 2)])


BATCHED_DERIVATIVES = [
    ("grad cho_logdet", lambda Ai, Aj, a: jax.grad(lambda v: kv.cho_logdet(Ai, Aj, v, n=8))(a), ("cholmod", "selinv")),
    ("cho_selinv", lambda Ai, Aj, a: kv.cho_selinv(Ai, Aj, a, n=8), ("cholmod", "selinv")),
    ("hvp cho_logdet", lambda Ai, Aj, a: jax.jvp(jax.grad(lambda v: kv.cho_logdet(Ai, Aj, v, n=8)), (a,),
                                                   (jnp.ones_like(a),))[1], ("cholmod", "selinv_jvp")),
    ("grad lu_logdet klu", lambda Ai, Aj, a: jax.grad(lambda v: kv.lu_logdet(Ai, Aj, v, n=8, solver="klu"))(a),
     ("klu", "logdet_grad")),
    ("grad lu_slogdet umfpack", lambda Ai, Aj, a: jax.grad(
        lambda v: kv.lu_slogdet(Ai, Aj, v, n=8, solver="umfpack")[1])(a), ("umfpack", "logdet_grad")),
]


@pytest.mark.parametrize("name, fn, target", BATCHED_DERIVATIVES, ids=[c[0] for c in BATCHED_DERIVATIVES])
def test_vmap_of_derivatives_runs_batched_targets(spd, name, fn, target):
    A, _ = spd
    Ai, Aj, Ax = coo(A, upper=True) if "cho" in name else coo(A)
    Axs = np.stack([Ax * (1 + 0.1 * s) for s in range(5)])
    g = jax.jit(jax.vmap(lambda a: fn(Ai, Aj, a)))
    engine, kind = target
    assert calls_with(g.lower(Axs).as_text(), kind, engine, layout=1)
    kv.clear_cache()
    before = korvane_cpp.factorization_count()
    got = g(Axs)
    if name == "grad cho_logdet":  # the value and its selected inverse from one factorization each
        assert korvane_cpp.factorization_count() - before == len(Axs)
    want = np.stack([fn(Ai, Aj, a) for a in Axs])
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14)


def test_vmap_over_indices_falls_back_to_a_loop(spd):
    A, (Ai, Aj, Ax) = spd
    perm = np.random.default_rng(0).permutation(len(Ai))
    Ais, Ajs, Axs = np.stack([Ai, Ai[perm]]), np.stack([Aj, Aj[perm]]), np.stack([Ax, Ax[perm]])
    b = rhs(8)
    out = jax.vmap(lambda i, j, x: kv.lu_solve(i, j, x, b))(Ais, Ajs, Axs)
    np.testing.assert_allclose(out[0], out[1], rtol=1e-12)


def test_vmap_of_factor_objects(spd):
    A, (Ai, Aj, Ax) = spd
    fs = jax.vmap(lambda a: kv.cho_factor(Ai, Aj, a, n=8))(np.stack([Ax, 4 * Ax]))
    bs = np.stack([rhs(8, seed=1), rhs(8, seed=2)])
    xs = jax.vmap(lambda f, b: f.solve(b))(fs, bs)
    np.testing.assert_allclose(xs[1], np.linalg.solve(4 * A, bs[1]), atol=1e-12)
    np.testing.assert_allclose(jax.vmap(lambda f: f.logdet())(fs), [np.linalg.slogdet(s * A)[1] for s in (1, 4)])
    f = kv.lu_factor(Ai, Aj, Ax, n=8)
    xs = jax.vmap(f.solve)(bs)
    np.testing.assert_allclose(xs, np.linalg.solve(A, bs.T).T, atol=1e-12)


# ---- the rest of the surface --------------------------------------------------------------

def test_jit_and_eager_agree(spd):
    A, (Ai, Aj, Ax) = spd
    b = rhs(8, 2)
    for fn in (lambda: kv.cho_solve(Ai, Aj, Ax, b), lambda: kv.cho_logdet(Ai, Aj, Ax, n=8),
               lambda: kv.cho_selinv(Ai, Aj, Ax, n=8), lambda: kv.lu_solve(Ai, Aj, Ax, b, solver="umfpack"),
               lambda: kv.cho_updown_solve(Ai, Aj, Ax, np.ones((8, 2)), b, downdate=False)):
        eager, jitted = fn(), jax.jit(fn)()
        jax.tree_util.tree_map(lambda e, j: np.testing.assert_array_equal(e, j), eager, jitted)


def test_selinv_and_updown_values(spd):
    A, (Ai, Aj, Ax) = spd
    np.testing.assert_allclose(kv.cho_selinv(Ai, Aj, Ax, n=8), np.linalg.inv(A)[Ai, Aj], atol=1e-13)
    C = 0.1 * rhs(8, 2)
    b = rhs(8)
    x, ld = kv.cho_updown_solve(Ai, Aj, Ax, C, b, downdate=True)
    np.testing.assert_allclose(x, np.linalg.solve(A - C @ C.T, b), atol=1e-12)
    np.testing.assert_allclose(ld, np.linalg.slogdet(A - C @ C.T)[1])


def test_spsolve_with_scipy_matrices(spd, gen):
    for A, solver in ((spd[0], "cholmod"), (gen[0], "klu"), (gen[0], "umfpack")):
        for fmt in (sp.csr_matrix, sp.csc_matrix, sp.coo_matrix):
            b = rhs(8)
            np.testing.assert_allclose(kv.spsolve(fmt(A), b, solver=solver), np.linalg.solve(A, b), atol=1e-12)


def test_input_checks(spd):
    A, (Ai, Aj, Ax) = spd
    b = rhs(8)
    with pytest.raises(TypeError, match="Ax must hold float32, float64, complex64 or complex128"):
        kv.cho_solve(Ai, Aj, Ax.astype(np.int64), b)
    for wrong in (np.float16, np.longdouble):
        with pytest.raises(TypeError, match="b must hold float32"):
            kv.lu_solve(Ai, Aj, Ax, b.astype(wrong))
    with pytest.raises(TypeError, match="Ai must hold integers"):
        kv.cho_solve(Ai.astype(float), Aj, Ax, b)
    with pytest.raises(ValueError, match="same length"):
        kv.lu_solve(Ai, Aj[1:], Ax, b)
    with pytest.raises(ValueError, match=r"b must have shape \(n,\) or \(n, k\)"):
        kv.cho_solve(Ai, Aj, Ax, np.ones((8, 1, 1)))
    with pytest.raises(ValueError, match="mode must be an int from 0 to 8"):
        kv.cho_solve(Ai, Aj, Ax, b, mode=9)
    with pytest.raises(ValueError, match="solver must be one of"):
        kv.lu_solve(Ai, Aj, Ax, b, solver="cholmod")
    with pytest.raises(ValueError, match="n must be a non-negative"):
        kv.cho_logdet(Ai, Aj, Ax, n=-1)
    with pytest.raises(ValueError, match="do not fit in int32"):
        kv.lu_solve(Ai.astype(np.int64) + 2 ** 40, Aj, Ax, b)
    with pytest.raises(TypeError, match="must be a jax.experimental.sparse.BCOO or a scipy.sparse"):
        kv.spsolve(A, b)
    with pytest.raises(ValueError, match=r"b must have shape \(n,\) or \(n, k\)"):
        kv.spsolve(sp.csr_matrix(A), 1.0)
    f = kv.cho_factor(Ai, Aj, Ax, n=8)
    with pytest.raises(ValueError, match="b has 9 rows but the matrix has order 8"):
        f.solve(np.ones(9))
    for bad in (9, 1.5, None, "A"):
        with pytest.raises(ValueError, match="mode must be an int from 0 to 8"):
            f.solve(b, mode=bad)
    # int64 indices that fit are converted
    np.testing.assert_allclose(kv.lu_solve(Ai.astype(np.int64), Aj.astype(np.int64), Ax, b),
                               np.linalg.solve(A, b), atol=1e-12)


@pytest.mark.parametrize("assume_a, lower", [("gen", False), ("sym", False), ("sym", True), ("her", True),
                                             ("pos", False)])
def test_matvec_and_quadratic_form_match_dense(assume_a, lower):
    rng = np.random.default_rng(1)
    n = 7
    M = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    D = {"gen": M, "sym": M + M.T}.get(assume_a, M + M.conj().T)
    T = np.tril(D) if lower else np.triu(D)
    Ai, Aj = np.nonzero(D if assume_a == "gen" else T)
    Ax = jnp.asarray((D if assume_a == "gen" else T)[Ai, Aj])
    x = jnp.asarray(rng.normal(size=(n, 2)) + 1j * rng.normal(size=(n, 2)))
    got = jax.jit(lambda Ax, x: kv.matvec(Ai, Aj, Ax, x, assume_a=assume_a, lower=lower))(Ax, x)
    np.testing.assert_allclose(got, D @ x, rtol=1e-13)
    q = kv.quadratic_form(Ai, Aj, Ax, x, assume_a=assume_a, lower=lower)
    np.testing.assert_allclose(q, np.einsum("ik,ij,jk->k", x.conj(), D, x), rtol=1e-13)
    # Differentiable in the values and in x.
    check_grads(lambda Ax, x: kv.quadratic_form(Ai, Aj, Ax, x.real, assume_a="gen").real, (Ax.real, x[:, 0]),
                order=2, modes=("fwd", "rev"))


def test_matvec_rectangular_and_errors():
    np.testing.assert_allclose(kv.matvec([0, 2], [1, 0], [2.0, 3.0], jnp.array([1.0, 5.0]), shape=(3, 2)),
                               [10.0, 0.0, 3.0])
    with pytest.raises(ValueError, match="x has 2 rows but shape is"):
        kv.matvec([0], [0], [1.0], jnp.ones(2), shape=(2, 3))
    with pytest.raises(ValueError, match="assume_a must be one of"):
        kv.quadratic_form([0], [0], [1.0], jnp.ones(1), assume_a="spd")
    with pytest.raises(TypeError, match="must hold integers"):
        kv.matvec([0.0], [0], [1.0], jnp.ones(1))
