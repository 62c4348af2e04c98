"""Paths of the public API that used to give a plausible wrong answer in
silence: default engine, triangle, factor gradients, pickling, wide indices,
mismatched b, second derivatives and empty systems."""
import copy
import pickle

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.experimental import sparse as jsparse
from jax.test_util import check_grads

import korvane as kv
import korvane_cpp as kc
from conftest import coo, hermitian_part, random_general, random_spd

N = 7


@pytest.fixture(scope="module")
def spd():
    return random_spd(N, density=0.4, seed=40)


@pytest.fixture(scope="module")
def gen():
    return random_general(N, density=0.4, seed=41)


def rhs(k=None, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(N,) if k is None else (N, k))


# ---- spsolve is right for any nonsingular square matrix by default ----------------------

@pytest.mark.parametrize("make", [sp.csr_matrix, sp.csc_matrix, sp.coo_matrix, jsparse.BCOO.fromdense])
def test_spsolve_default_solves_unsymmetric_matrices(gen, make):
    b = rhs()
    np.testing.assert_allclose(kv.spsolve(make(gen), b), np.linalg.solve(gen, b), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(jax.jit(lambda A, b: kv.spsolve(A, b))(jsparse.BCOO.fromdense(gen), b),
                               np.linalg.solve(gen, b), rtol=1e-10, atol=1e-12)


def test_spsolve_assume_a_pos_takes_cholesky(spd, gen):
    b = rhs()
    for kwargs in ({"assume_a": "pos"}, {"solver": "cholmod"}):
        np.testing.assert_allclose(kv.spsolve(sp.csr_matrix(spd), b, **kwargs), np.linalg.solve(spd, b), atol=1e-12)
    # Cholesky checks the mirrors, which LU would not: proof that it ran.
    upper = np.triu(gen) + np.triu(gen, 1).T + 10 * np.eye(N)
    A = sp.csr_matrix(np.triu(upper) + 0.5 * np.tril(upper, -1))  # mirrored pattern, other values below
    with pytest.raises((jax.errors.JaxRuntimeError, ValueError), match="korvane: the matrix is not symmetric"):
        kv.spsolve(A, b, assume_a="pos")
    for kwargs in ({"assume_a": "sym"}, {"assume_a": "her"}, {}):
        np.testing.assert_allclose(kv.spsolve(sp.csr_matrix(spd), b, **kwargs), np.linalg.solve(spd, b), atol=1e-12)
    with pytest.raises(ValueError, match="assume_a must be one of"):
        kv.spsolve(sp.csr_matrix(spd), b, assume_a="posdef")


# ---- spsolve's symmetric kinds read the matrix given, whole ---------------------------------------

def _complex_hermitian(A):
    return A + 1j * (np.triu(A, 1) - np.tril(A, -1))


SYMMETRIC_KINDS = [  # assume_a, solver, make(spd) -> a matrix of that kind
    pytest.param("sym", None, lambda A: A, marks=pytest.mark.skipif(not kc.has_mumps, reason="no MUMPS")),
    pytest.param("sym", None, lambda A: A + 0.5j * np.diag(np.arange(N)), id="sym-complex-symmetric",
                 marks=pytest.mark.skipif(not kc.has_mumps, reason="no MUMPS")),
    pytest.param("her", None, _complex_hermitian, marks=pytest.mark.skipif(not kc.has_mumps, reason="no MUMPS")),
    ("sym", "umfpack", lambda A: A),
    ("pos", None, lambda A: A),
    ("pos", None, _complex_hermitian),
    (None, "cholmod", lambda A: A),
]
BUILDERS = {  # how A reaches spsolve: scipy or BCOO, indices known while tracing or traced
    "scipy": lambda A, b, **kw: kv.spsolve(sp.csr_matrix(A), b, **kw),
    "bcoo": lambda A, b, **kw: kv.spsolve(jsparse.BCOO.fromdense(A), b, **kw),
    "bcoo under jit": lambda A, b, **kw: jax.block_until_ready(
        jax.jit(lambda M, v: kv.spsolve(M, v, **kw))(jsparse.BCOO.fromdense(A), b)),
}


def _kind_kwargs(assume_a, solver):
    return {k: v for k, v in (("assume_a", assume_a), ("solver", solver)) if v is not None}


@pytest.mark.parametrize("build", list(BUILDERS))
@pytest.mark.parametrize("assume_a, solver, make", SYMMETRIC_KINDS)
def test_spsolve_symmetric_kinds_solve_the_whole_matrix_and_refuse_a_triangle(spd, assume_a, solver, make, build):
    A, run, kwargs = make(spd), BUILDERS[build], _kind_kwargs(assume_a, solver)
    b = rhs().astype(A.dtype)
    np.testing.assert_allclose(run(A, b, **kwargs), np.linalg.solve(A, b), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(run(A, b, lower=True, **kwargs), np.linalg.solve(A, b), rtol=1e-10, atol=1e-12)
    for triangle in (np.triu(A), np.tril(A)):
        for lower in (False, True):
            if build == "bcoo under jit" and solver == "umfpack":
                # LU reads any matrix: with traced indices, the triangle as given (not mirrored)
                np.testing.assert_allclose(run(triangle, b, lower=lower, **kwargs), np.linalg.solve(triangle, b),
                                           rtol=1e-10, atol=1e-12)
                continue
            with pytest.raises((jax.errors.JaxRuntimeError, ValueError), match="not (symmetric|Hermitian)") as caught:
                run(triangle, b, lower=lower, **kwargs)
            assert build == "bcoo under jit" or "not symmetric" in str(caught.value)
            if build != "bcoo under jit":  # known indices: refused while tracing, with the way to a triangle
                assert "cho_solve" in str(caught.value) and "ldl_solve" in str(caught.value)
                assert "lower=True" in str(caught.value)


def test_spsolve_her_names_the_callers_entry():
    A = _complex_hermitian(random_spd(N, density=1.0, seed=42))
    A[2, 5] = A[5, 2]  # equal, not conjugates
    with pytest.raises(ValueError, match=r"not Hermitian: the entries at \(2, 5\) and \(5, 2\)"):
        kv.spsolve(sp.csr_matrix(A), rhs(), assume_a="her")
    A = _complex_hermitian(random_spd(N, density=1.0, seed=42))
    A[4, 4] += 1j
    with pytest.raises(ValueError, match=r"diagonal entry \(4, 4\) is not real"):
        kv.spsolve(sp.csr_matrix(A), rhs(), assume_a="her")


# ---- the triangle read is explicit ----------------------------------------------------------

def _cho_calls(lower, n=N):
    b, C = rhs(seed=3), 0.1 * rhs(2, seed=4)
    return {
        "cho_solve": lambda i, j, x: kv.cho_solve(i, j, x, b, lower=lower),
        "cho_logdet": lambda i, j, x: kv.cho_logdet(i, j, x, n=n, lower=lower),
        "cho_selinv": lambda i, j, x: kv.cho_selinv(i, j, x, n=n, lower=lower),
        "cho_factor": lambda i, j, x: kv.cho_factor(i, j, x, n=n, lower=lower).solve(b),
        "cho_updown_solve": lambda i, j, x: kv.cho_updown_solve(i, j, x, C, b, lower=lower)[0],
    }


@pytest.mark.parametrize("name", list(_cho_calls(False)))
def test_lower_triangle_read_with_lower_true_and_refused_without(spd, name):
    Li, Lj, Lx = coo(np.tril(spd))
    Ui, Uj, Ux = coo(np.triu(spd))
    Fi, Fj, Fx = coo(spd)
    upper = _cho_calls(False)[name]
    lower = _cho_calls(True)[name]
    want = upper(Ui, Uj, Ux)
    if name == "cho_selinv":  # positions differ; compare against the dense inverse
        np.testing.assert_allclose(lower(Li, Lj, Lx), np.linalg.inv(spd)[Li, Lj], atol=1e-12)
    else:
        np.testing.assert_allclose(lower(Li, Lj, Lx), want, rtol=1e-11, atol=1e-12)
        np.testing.assert_allclose(lower(Fi, Fj, Fx), want, rtol=1e-11, atol=1e-12)  # whole matrix: either side
    with pytest.raises(ValueError, match=rf"korvane.{name}: entry \(\d+, \d+\) lies below .* pass lower=True"):
        upper(Li, Lj, Lx)
    with pytest.raises(ValueError, match=rf"korvane.{name}: entry \(\d+, \d+\) lies above .* pass lower=False"):
        lower(Ui, Uj, Ux)
    # JAX arrays outside a trace are concrete too.
    with pytest.raises(ValueError, match="pass lower=True"):
        upper(jnp.asarray(Li), jnp.asarray(Lj), jnp.asarray(Lx))


def test_lower_gradients_match_dense(spd):
    Li, Lj, Lx = coo(np.tril(spd))

    def dense(x):
        L = jnp.zeros((N, N)).at[Li, Lj].add(x)
        return jnp.linalg.slogdet(L + L.T - jnp.diag(jnp.diag(L)))[1]

    np.testing.assert_allclose(jax.grad(lambda x: kv.cho_logdet(Li, Lj, x, n=N, lower=True))(Lx),
                               jax.grad(dense)(Lx), rtol=1e-10, atol=1e-13)
    check_grads(lambda x: kv.cho_solve(Li, Lj, x, rhs(), lower=True), (Lx,), order=1, modes=["fwd", "rev"])


# ---- factor objects differentiate in the values ----------------------------------------------

@pytest.mark.parametrize("engine", ["cholmod", "klu", "umfpack"])
def test_factor_solve_gradient_equals_the_function_gradient(spd, gen, engine):
    A = spd if engine == "cholmod" else gen
    Ai, Aj, Ax = coo(A)
    b = rhs(2)
    make = ((lambda x: kv.cho_factor(Ai, Aj, x, n=N)) if engine == "cholmod"
            else (lambda x: kv.lu_factor(Ai, Aj, x, n=N, solver=engine)))
    direct = ((lambda x, b: kv.cho_solve(Ai, Aj, x, b)) if engine == "cholmod"
              else (lambda x, b: kv.lu_solve(Ai, Aj, x, b, solver=engine)))
    via = lambda x, b: make(x).solve(b)  # noqa: E731
    g1 = jax.grad(lambda x, b: jnp.sum(jnp.sin(via(x, b))), argnums=(0, 1))(Ax, b)
    g2 = jax.grad(lambda x, b: jnp.sum(jnp.sin(direct(x, b))), argnums=(0, 1))(Ax, b)
    for a, c in zip(g1, g2):
        assert np.abs(a).max() > 0
        np.testing.assert_allclose(a, c, rtol=1e-10, atol=1e-13)
    sym = hermitian_part(Ai, Aj) if engine == "cholmod" else (lambda x: x)
    check_grads(lambda x, b: via(sym(x), b), (Ax, b), order=1, modes=["fwd", "rev"])
    if engine != "cholmod":
        check_grads(lambda x, b: make(x).solve(b, trans=True), (Ax, b), order=1, modes=["fwd", "rev"])


def test_factor_logdet_gradients(spd, gen):
    Ai, Aj, Ax = coo(spd)
    g = jax.grad(lambda x: kv.cho_factor(Ai, Aj, x, n=N).logdet())(Ax)
    np.testing.assert_allclose(g, jax.grad(lambda x: kv.cho_logdet(Ai, Aj, x, n=N))(Ax), rtol=1e-12)
    sym = hermitian_part(Ai, Aj)
    check_grads(lambda x: kv.cho_factor(Ai, Aj, sym(x), n=N).logdet(), (Ax,), order=1, modes=["fwd", "rev"])
    Gi, Gj, Gx = coo(gen)
    g = jax.grad(lambda x: kv.lu_factor(Gi, Gj, x, n=N).logdet())(Gx)
    np.testing.assert_allclose(g, jax.grad(lambda x: kv.lu_logdet(Gi, Gj, x, n=N))(Gx), rtol=1e-12)
    np.testing.assert_allclose(jax.hessian(lambda x: kv.lu_factor(Gi, Gj, x, n=N).logdet())(Gx),
                               jax.hessian(lambda x: kv.lu_logdet(Gi, Gj, x, n=N))(Gx), rtol=1e-10, atol=1e-14)


def test_factor_gradient_factorizes_once(spd):
    Ai, Aj, Ax = coo(spd)
    Ax = Ax * 1.2345  # values no other test factorized
    b = rhs()
    before = kc.factorization_count()
    jax.grad(lambda x: kv.cho_factor(Ai, Aj, x, n=N).solve(b).sum() + kv.cho_factor(Ai, Aj, x, n=N).logdet())(Ax)
    assert kc.factorization_count() == before + 1


# ---- factor objects stay in their process ----------------------------------------------------

def test_factor_objects_refuse_pickle_but_copy_in_process(spd, gen):
    Ai, Aj, Ax = coo(spd)
    for f in (kv.cho_factor(Ai, Aj, Ax, n=N), kv.lu_factor(*coo(gen), n=N, solver="umfpack")):
        with pytest.raises(TypeError, match="cannot be pickled. Pickle the matrix"):
            pickle.dumps(f)
        for g in (copy.copy(f), copy.deepcopy(f)):
            np.testing.assert_array_equal(g.solve(rhs()), f.solve(rhs()))


# ---- wide indices, mismatched b, optional n ---------------------------------------------------

def test_wide_int64_indices_under_jit_are_an_error_not_another_index(gen):
    Ai, Aj, Ax = coo(gen)
    wide = Ai.astype(np.int64) + 2 ** 32  # wraps to Ai in int32
    b = rhs()
    jax.config.update("jax_enable_x64", True)
    for fn in (lambda i: kv.lu_solve(i, Aj, Ax, b), lambda i: kv.lu_logdet(i, Aj, Ax, n=N),
               lambda i: kv.cho_solve(i, Aj, Ax, b), lambda i: kv.cho_logdet(i, Aj, Ax, n=N)):
        with pytest.raises(Exception, match="COO index out of range"):
            jax.block_until_ready(jax.jit(fn)(wide))
        with pytest.raises(ValueError, match="do not fit in int32"):
            fn(wide)


def test_b_length_against_the_indices_and_n(spd, gen):
    Ai, Aj, Ax = coo(spd)
    short = np.ones(N - 2)
    for name, fn in (("cho_solve", lambda b, **k: kv.cho_solve(Ai, Aj, Ax, b, **k)),
                     ("lu_solve", lambda b, **k: kv.lu_solve(Ai, Aj, Ax, b, **k)),
                     ("cho_updown_solve", lambda b, **k: kv.cho_updown_solve(Ai, Aj, Ax, np.ones((len(b), 1)), b,
                                                                            **k))):
        with pytest.raises(ValueError, match=rf"korvane.{name}: b has {N - 2} rows but the indices imply an order "
                                             rf"of at least {N}"):
            fn(short)
        with pytest.raises(ValueError, match=rf"korvane.{name}: b has {N} rows but n is {N + 1}"):
            fn(np.ones(N), n=N + 1)
        fn(np.ones(N), n=N)
    with pytest.raises(ValueError, match=rf"korvane.cho_logdet: n is {N - 1} but the indices imply an order"):
        kv.cho_logdet(Ai, Aj, Ax, n=N - 1)
    with pytest.raises(ValueError, match="negative index"):
        kv.lu_solve(np.where(Ai == 0, -1, Ai).astype(np.int32), Aj, Ax, np.ones(N))


# ---- third derivatives are refused by name ----------------------------------------------------------

def test_third_derivative_of_cho_logdet_names_the_function(spd):
    Ai, Aj, Ax = coo(spd)
    for transform in (lambda f: jax.jacfwd(jax.hessian(f)), lambda f: jax.jacrev(jax.jacrev(jax.grad(f)))):
        with pytest.raises(ValueError, match="korvane.cho_logdet is not differentiable: its third derivative"):
            transform(lambda x: kv.cho_logdet(Ai, Aj, x, n=N))(Ax)
    with pytest.raises(ValueError, match="korvane.CholFactor.logdet is not differentiable: its third derivative"):
        jax.jacfwd(jax.hessian(lambda x: kv.cho_factor(Ai, Aj, x, n=N).logdet()))(Ax)
    with pytest.raises(ValueError, match="korvane.cho_selinv is not differentiable: its second derivative"):
        jax.hessian(lambda x: kv.cho_selinv(Ai, Aj, x, n=N).sum())(Ax)

@pytest.mark.parametrize("fn", ["lu_logdet", "lu_slogdet", "LUFactor.slogdet"])
def test_third_derivative_of_lu_logdet_names_the_function(gen, fn):
    Ai, Aj, Ax = coo(gen)
    f = {"lu_logdet": lambda x: kv.lu_logdet(Ai, Aj, x, n=N),
         "lu_slogdet": lambda x: kv.lu_slogdet(Ai, Aj, x, n=N)[1],
         "LUFactor.slogdet": lambda x: kv.lu_factor(Ai, Aj, x, n=N).slogdet()[1]}[fn]
    with pytest.raises(ValueError, match=f"korvane.{fn} is not differentiable: its third derivative"):
        jax.jacfwd(jax.hessian(f))(Ax)


# ---- empty systems -----------------------------------------------------------------------------

E = np.zeros(0, np.int32)
X = np.zeros(0)


@pytest.mark.parametrize("jit", [False, True])
def test_empty_system_for_every_public_function(jit):
    wrap = jax.jit if jit else (lambda f: f)
    calls = {
        "cho_solve": (lambda: kv.cho_solve(E, E, X, np.zeros(0)), (0,)),
        "cho_solve k": (lambda: kv.cho_solve(E, E, X, np.zeros((0, 3))), (0, 3)),
        "cho_solve vmap along columns": (lambda: jax.vmap(lambda b: kv.cho_solve(E, E, X, b), in_axes=1, out_axes=1)(
            np.zeros((0, 3))), (0, 3)),
        "cho_logdet": (lambda: kv.cho_logdet(E, E, X, n=0), 0.0),
        "cho_selinv": (lambda: kv.cho_selinv(E, E, X, n=0), (0,)),
        "cho_updown_solve": (lambda: kv.cho_updown_solve(E, E, X, np.zeros((0, 2)), np.zeros(0)), ((0,), 0.0)),
        "cho_factor": (lambda: kv.cho_factor(E, E, X, n=0).solve(np.zeros(0)), (0,)),
        "cho_factor logdet": (lambda: kv.cho_factor(E, E, X, n=0).logdet(), 0.0),
        "spsolve": (lambda: kv.spsolve(sp.csr_matrix((0, 0)), np.zeros(0)), (0,)),
        "spsolve pos": (lambda: kv.spsolve(sp.csr_matrix((0, 0)), np.zeros(0), assume_a="pos"), (0,)),
    }
    for s in ("klu", "umfpack"):
        calls[f"lu_solve {s}"] = (lambda s=s: kv.lu_solve(E, E, X, np.zeros(0), solver=s, trans=True), (0,))
        calls[f"lu_logdet {s}"] = (lambda s=s: kv.lu_logdet(E, E, X, n=0, solver=s), 0.0)
        calls[f"lu_factor {s}"] = (lambda s=s: kv.lu_factor(E, E, X, n=0, solver=s).solve(np.zeros((0, 2))), (0, 2))
        calls[f"lu_factor vmap along columns {s}"] = (lambda s=s: jax.vmap(
            kv.lu_factor(E, E, X, n=0, solver=s).solve, in_axes=2, out_axes=2)(np.zeros((0, 2, 3))), (0, 2, 3))
        calls[f"lu_factor logdet {s}"] = (lambda s=s: kv.lu_factor(E, E, X, n=0, solver=s).logdet(), 0.0)
    for name, (fn, want) in calls.items():
        got = wrap(fn)()
        if isinstance(want, tuple) and isinstance(want[0], tuple):
            assert np.shape(got[0]) == want[0] and float(got[1]) == want[1], name
        elif isinstance(want, tuple):
            assert np.shape(got) == want, name
        else:
            assert float(got) == want, name
    # Entries in a system of order 0 are out of range whatever they are, traced or not.
    one = np.zeros(1, np.int32)
    for fn in (lambda i: kv.cho_solve(i, i, np.ones(1), np.zeros(0)), lambda i: kv.lu_solve(i, i, np.ones(1), X)):
        for call in (fn, jax.jit(fn)):
            with pytest.raises(ValueError, match="b has 0 rows but Ai, Aj hold 1 entries"):
                call(one)


def test_empty_batches(spd):
    Ai, Aj, Ax = coo(spd)
    xs = jax.vmap(lambda x: kv.cho_solve(Ai, Aj, x, rhs()))(np.zeros((0, len(Ax))))
    assert xs.shape == (0, N)
    lds = jax.vmap(lambda x: kv.lu_logdet(Ai, Aj, x, n=N))(np.zeros((0, len(Ax))))
    assert lds.shape == (0,)
