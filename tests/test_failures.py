"""Failures as data: with throw=False a matrix that is not positive definite,
singular or holding NaN gives NaN results for that element alone (a batch's
other elements as with throw=True), its derivatives NaN rather than an
error; factor objects say whether they hold a factorization (.ok); the lineax
solvers report lineax's RESULTS. Bad arguments raise either way."""
import jax
import jax.numpy as jnp
import numpy as np
import pytest

import korvane as kv

try:  # the adapters' dependencies: the lineax cases need them, the rest does not
    import equinox as eqx
    import lineax as lx
    import korvane.lineax as klx
except ImportError:
    lx = None
from korvane._engines import ENGINES, of_family

N = 4
_SPD = np.array([[4.0, 1.0, 0.0, 0.0], [1.0, 3.0, 1.0, 0.0], [0.0, 1.0, 2.0, 0.5], [0.0, 0.0, 0.5, 1.0]])
_SYM = _SPD - np.diag([0.0, 0.0, 0.0, 2.0])  # indefinite, nonsingular
_GEN = _SPD + np.array([[0.0, 0.5, 0.0, 2.0], [0.0, 0.0, 0.0, 0.0], [0.0, -2.0, 0.0, 0.0], [1.0, 0.0, 0.0, 0.0]])
_B = np.array([1.0, -2.0, 0.5, 3.0])
_C = np.array([[0.5], [0.0], [1.0], [0.25]])

# The pattern of every matrix below: one triangle (whole, for LU), all of it, so that any values fit.
_UPPER = tuple(a.astype(np.int32) for a in np.triu_indices(N))
_WHOLE = tuple(a.ravel().astype(np.int32) for a in np.indices((N, N)))


def _values(A, family):
    return A[_WHOLE if family in _WHOLE_READ else _UPPER]


def _with(A, **entries):
    A = A.copy()
    for key, v in entries.items():
        i, j = int(key[1]), int(key[2])
        A[i, j] = A[j, i] = v
    return A


def _zero_last(A):
    """A symmetric A with its last row and column zero: exactly singular."""
    A = A.copy()
    A[-1, :] = A[:, -1] = 0
    return A


def _inertia(A):
    w = np.linalg.eigvalsh(A)
    return [int((w > 1e-12).sum()), int((w < -1e-12).sum()), int((abs(w) <= 1e-12).sum())]


# family: (a matrix it factorizes, [(what fails, the failing matrix), ...])
FAMILIES = {
    "cholesky": (_SPD, [("not positive definite", _with(_SPD, a33=-1.0)), ("NaN", _with(_SPD, a00=np.nan))]),
    "lu": (_GEN, [("singular", np.vstack([_GEN[:-1], np.zeros(N)])), ("NaN", _with(_GEN, a11=np.nan))]),
    "ldl": (_SYM, [("singular", _zero_last(_SYM)), ("NaN", _with(_SYM, a12=np.nan))]),
    # A QR exists for every matrix (a singular one's solution is the basic one): NaN or Inf alone fails.
    "qr": (_GEN, [("NaN", _with(_GEN, a11=np.nan))]),
}
_WHOLE_READ = ("lu", "qr")  # the families that read the whole matrix
_LU_SOLVERS = [e.solver for e in of_family("lu") if e.built]
_HAS_LDL = all(e.built for e in of_family("ldl"))


def _pattern(family):
    return _WHOLE if family in _WHOLE_READ else _UPPER


# (id, family, call(Ai, Aj, Ax, throw) -> floating results, its value for an exactly singular matrix or None: NaN)
CALLS = [
    ("cho_solve", "cholesky", lambda Ai, Aj, Ax, t: kv.cho_solve(Ai, Aj, Ax, _B, throw=t), None),
    ("cho_logdet", "cholesky", lambda Ai, Aj, Ax, t: kv.cho_logdet(Ai, Aj, Ax, n=N, throw=t), None),
    ("cho_selinv", "cholesky", lambda Ai, Aj, Ax, t: kv.cho_selinv(Ai, Aj, Ax, n=N, throw=t), None),
    ("cho_rcond", "cholesky", lambda Ai, Aj, Ax, t: kv.cho_rcond(Ai, Aj, Ax, n=N, throw=t), None),
    ("cho_updown_solve", "cholesky", lambda Ai, Aj, Ax, t: kv.cho_updown_solve(Ai, Aj, Ax, _C, _B, throw=t), None),
    ("CholFactor", "cholesky", lambda Ai, Aj, Ax, t: (lambda f: (f.solve(_B, throw=t), f.logdet(throw=t),
                                                                 f.rcond(throw=t)))(
        kv.cho_factor(Ai, Aj, Ax, n=N, throw=t)), None),
    *[(f"{name}[{s}]", "lu", call(s), singular) for s in _LU_SOLVERS for name, call, singular in [
        ("lu_solve", lambda s: lambda Ai, Aj, Ax, t: kv.lu_solve(Ai, Aj, Ax, _B, solver=s, throw=t), None),
        ("lu_solve_T", lambda s: lambda Ai, Aj, Ax, t: kv.lu_solve(Ai, Aj, Ax, _B, trans=1, solver=s, throw=t), None),
        ("lu_logdet", lambda s: lambda Ai, Aj, Ax, t: kv.lu_logdet(Ai, Aj, Ax, n=N, solver=s, throw=t), None),
        ("lu_slogdet", lambda s: lambda Ai, Aj, Ax, t: kv.lu_slogdet(Ai, Aj, Ax, n=N, solver=s, throw=t),
         (0.0, -np.inf)),
        ("lu_rcond", lambda s: lambda Ai, Aj, Ax, t: kv.lu_rcond(Ai, Aj, Ax, n=N, solver=s, throw=t), None),
        ("LUFactor", lambda s: lambda Ai, Aj, Ax, t: (lambda f: (f.solve(_B, throw=t), f.solve(_B, 2, throw=t),
                                                                f.logdet(throw=t), f.rcond(throw=t)))(
            kv.lu_factor(Ai, Aj, Ax, n=N, solver=s, throw=t)), None),
    ]],
    *([("ldl_solve", "ldl", lambda Ai, Aj, Ax, t: kv.ldl_solve(Ai, Aj, Ax, _B, throw=t), None),
       ("ldl_slogdet", "ldl", lambda Ai, Aj, Ax, t: kv.ldl_slogdet(Ai, Aj, Ax, n=N, throw=t), (0.0, -np.inf)),
       ("LDLFactor", "ldl", lambda Ai, Aj, Ax, t: (lambda f: (f.solve(_B, throw=t), f.rcond(throw=t)))(
           kv.ldl_factor(Ai, Aj, Ax, n=N, throw=t)), None)] if _HAS_LDL else []),
    ("qr_solve", "qr", lambda Ai, Aj, Ax, t: kv.qr_solve(Ai, Aj, Ax, _B, shape=(N, N), throw=t), None),
    ("QRFactor", "qr", lambda Ai, Aj, Ax, t: (lambda f: (f.solve(_B, throw=t), f.solve_adjoint(_B, throw=t)))(
        kv.qr_factor(Ai, Aj, Ax, shape=(N, N), throw=t)), None),
    ("lstsq", "qr", lambda Ai, Aj, Ax, t: kv.lstsq(_bcoo(Ai, Aj, Ax), _B, throw=t)[:2], None),
]


def _bcoo(Ai, Aj, Ax):
    from jax.experimental import sparse as jsparse
    return jsparse.BCOO((jnp.asarray(Ax), jnp.stack([jnp.asarray(Ai), jnp.asarray(Aj)], axis=1)), shape=(N, N))


def test_lstsq_gives_rank_minus_one_where_the_values_are_not_finite():
    Ai, Aj = _pattern("qr")
    bad = _values(FAMILIES["qr"][1][0][1], "qr")
    ranks = jax.vmap(lambda Ax: kv.lstsq(_bcoo(Ai, Aj, Ax), _B, throw=False)[2])(
        np.stack([_values(FAMILIES["qr"][0], "qr"), bad]))
    np.testing.assert_array_equal(ranks, [N, -1])


def _cases():
    for name, family, call, singular in CALLS:
        for what, bad in FAMILIES[family][1]:
            yield pytest.param(family, call, bad, singular if what == "singular" else None, id=f"{name}: {what}")


def _check_failed(got, exact_singular):
    leaves = jax.tree_util.tree_leaves(got)
    if exact_singular is not None:
        for leaf, want in zip(leaves, exact_singular):
            np.testing.assert_array_equal(np.asarray(leaf), want)
        return
    for leaf in leaves:
        assert np.isnan(np.asarray(leaf)).all(), got


@pytest.mark.parametrize("family, call, bad, exact_singular", list(_cases()))
def test_a_failed_element_of_a_batch_is_nan_and_the_others_are_as_thrown(family, call, bad, exact_singular):
    Ai, Aj = _pattern(family)
    good = FAMILIES[family][0]
    batch = np.stack([_values(good, family), _values(bad, family), _values(1.5 * good, family)])
    got = jax.jit(jax.vmap(lambda Ax: call(Ai, Aj, Ax, False)))(batch)
    for k in (0, 2):
        want = call(Ai, Aj, batch[k], True)
        jax.tree_util.tree_map(lambda g, w: np.testing.assert_allclose(g[k], w, rtol=1e-12, atol=1e-13), got, want)
    _check_failed(jax.tree_util.tree_map(lambda g: g[1], got), exact_singular)
    # alone, eagerly, alike
    _check_failed(call(Ai, Aj, _values(bad, family), False), exact_singular)


@pytest.mark.skipif(not _HAS_LDL, reason="built without MUMPS")
def test_ldl_inertia_counts_where_the_factorization_succeeded():
    Ai, Aj = _UPPER
    singular, nan = (_values(A, "ldl") for _, A in FAMILIES["ldl"][1])
    batch = np.stack([_values(_SYM, "ldl"), nan, singular])
    got = np.asarray(jax.vmap(lambda Ax: kv.ldl_inertia(Ai, Aj, Ax, n=N, throw=False))(batch))
    np.testing.assert_array_equal(got, [_inertia(_SYM), [-1, -1, -1], _inertia(FAMILIES["ldl"][1][0][1])])
    f = jax.vmap(lambda Ax: kv.ldl_factor(Ai, Aj, Ax, n=N, throw=False))(batch)
    np.testing.assert_array_equal(f.ok, [True, False, True])
    np.testing.assert_array_equal(jax.vmap(lambda f: f.inertia(throw=False))(f), got)


@pytest.mark.skipif(not _HAS_LDL, reason="built without MUMPS")
def test_a_hermitian_ldl_slogdet_that_fails_is_nan_in_both_results():
    H = _SYM + 0.5j * np.array([[0, 1, 0, 0], [-1, 0, 1, 0], [0, -1, 0, 0], [0, 0, 0, 0]])
    Ai, Aj = _UPPER
    Hx = H[_UPPER]
    bad = Hx.copy()
    bad[1] = np.nan
    sign, logabs = jax.vmap(lambda Ax: kv.ldl_slogdet(Ai, Aj, Ax, n=N, hermitian=True, throw=False))(
        np.stack([Hx, bad]))
    want = np.linalg.slogdet(H)
    np.testing.assert_allclose([sign[0], logabs[0]], want, rtol=1e-12)
    assert np.isnan(sign[1]) and np.isnan(logabs[1])
    f = jax.vmap(lambda Ax: kv.ldl_factor(Ai, Aj, Ax, n=N, hermitian=True, throw=False))(np.stack([Hx, bad]))
    np.testing.assert_array_equal(f.ok, [True, False])
    sign, logabs = jax.vmap(lambda f: f.slogdet(throw=False))(f)
    np.testing.assert_allclose([sign[0], logabs[0]], want, rtol=1e-12)
    assert np.isnan(sign[1]) and np.isnan(logabs[1])
    x = jax.vmap(lambda f: f.solve(_B, throw=False))(f)
    np.testing.assert_allclose(x[0], np.linalg.solve(H, _B), rtol=1e-12)
    assert np.isnan(np.asarray(x[1])).all()


def test_a_downdate_that_leaves_the_matrix_indefinite_is_nan():
    C = np.array([[3.0], [0.0], [0.0], [0.0]])  # 4 - 9 < 0 in the first pivot
    Ax = _values(_SPD, "cholesky")
    x, logdet = kv.cho_updown_solve(*_UPPER, Ax, C, _B, downdate=True, throw=False)
    assert np.isnan(np.asarray(x)).all() and np.isnan(logdet)
    x, logdet = jax.vmap(lambda C: kv.cho_updown_solve(*_UPPER, Ax, C, _B, downdate=True, throw=False))(
        np.stack([C / 3, C]))
    np.testing.assert_allclose(x[0], np.linalg.solve(_SPD - C @ C.T / 9, _B), rtol=1e-12)
    assert np.isnan(np.asarray(x[1])).all() and np.isnan(logdet[1]) and np.isfinite(logdet[0])


@pytest.mark.parametrize("assume_a, family", [("gen", "lu"), ("pos", "cholesky")]
                         + ([("sym", "ldl")] if _HAS_LDL else []))
def test_spsolve_under_throw_false(assume_a, family):
    import scipy.sparse as sp

    def whole(A):  # every entry kept, zeros too: the pattern of the good matrix
        return sp.coo_matrix((A[_WHOLE], _WHOLE), shape=(N, N))

    for _, A in FAMILIES[family][1]:
        assert np.isnan(np.asarray(kv.spsolve(whole(A), _B, assume_a=assume_a, throw=False))).all()
    good = FAMILIES[family][0]
    np.testing.assert_allclose(kv.spsolve(whole(good), _B, assume_a=assume_a, throw=False),
                               np.linalg.solve(good, _B), rtol=1e-12)


# ---- factor objects ---------------------------------------------------------------------------------------------

FACTORS = [("cholesky", lambda Ai, Aj, Ax, t: kv.cho_factor(Ai, Aj, Ax, n=N, throw=t))]
FACTORS += [("lu", (lambda s: lambda Ai, Aj, Ax, t: kv.lu_factor(Ai, Aj, Ax, n=N, solver=s, throw=t))(s))
            for s in _LU_SOLVERS]
FACTORS += [("ldl", lambda Ai, Aj, Ax, t: kv.ldl_factor(Ai, Aj, Ax, n=N, throw=t))] if _HAS_LDL else []
FACTORS += [("qr", lambda Ai, Aj, Ax, t: kv.qr_factor(Ai, Aj, Ax, shape=(N, N), throw=t))]


@pytest.mark.parametrize("family, make", FACTORS, ids=[f"{f}-{k}" for k, (f, _) in enumerate(FACTORS)])
def test_factor_objects_say_whether_they_hold_a_factorization(family, make):
    Ai, Aj = _pattern(family)
    good = _values(FAMILIES[family][0], family)
    for what, A in FAMILIES[family][1]:
        bad = _values(A, family)
        assert bool(make(Ai, Aj, good, False).ok) and bool(make(Ai, Aj, good, True).ok)
        f = make(Ai, Aj, bad, False)
        assert np.isnan(np.asarray(f.solve(_B, throw=False))).all()
        if what == "singular" and ENGINES[f.engine].null_pivots:
            # the factorization of a singular matrix exists (its null pivots kept); its solves fail
            assert bool(f.ok)
            continue
        assert not bool(f.ok)
        # a factor that holds nothing, asked to throw, raises instead of answering
        with pytest.raises(Exception, match="empty"):
            jax.block_until_ready(f.solve(_B))
        ok = jax.jit(jax.vmap(lambda Ax: make(Ai, Aj, Ax, False).ok))(np.stack([good, bad, good]))
        np.testing.assert_array_equal(ok, [True, False, True])


# ---- derivatives ------------------------------------------------------------------------------------------------

GRADS = [
    ("cho_logdet", "cholesky", lambda Ai, Aj, Ax, t: kv.cho_logdet(Ai, Aj, Ax, n=N, throw=t)),
    ("cho_solve", "cholesky", lambda Ai, Aj, Ax, t: kv.cho_solve(Ai, Aj, Ax, _B, throw=t).sum()),
    ("CholFactor.logdet", "cholesky", lambda Ai, Aj, Ax, t: kv.cho_factor(Ai, Aj, Ax, n=N, throw=t).logdet(throw=t)),
    *[(f"{name}[{s}]", "lu", call(s)) for s in _LU_SOLVERS for name, call in [
        ("lu_logdet", lambda s: lambda Ai, Aj, Ax, t: kv.lu_logdet(Ai, Aj, Ax, n=N, solver=s, throw=t)),
        ("lu_slogdet", lambda s: lambda Ai, Aj, Ax, t: kv.lu_slogdet(Ai, Aj, Ax, n=N, solver=s, throw=t)[1]),
        ("lu_solve", lambda s: lambda Ai, Aj, Ax, t: kv.lu_solve(Ai, Aj, Ax, _B, solver=s, throw=t).sum()),
        ("LUFactor.slogdet", lambda s: lambda Ai, Aj, Ax, t: kv.lu_factor(Ai, Aj, Ax, n=N, solver=s,
                                                                          throw=t).slogdet(throw=t)[1]),
    ]],
    *([("ldl_slogdet", "ldl", lambda Ai, Aj, Ax, t: kv.ldl_slogdet(Ai, Aj, Ax, n=N, throw=t)[1]),
       ("ldl_solve", "ldl", lambda Ai, Aj, Ax, t: kv.ldl_solve(Ai, Aj, Ax, _B, throw=t).sum()),
       ("LDLFactor.slogdet", "ldl", lambda Ai, Aj, Ax, t: kv.ldl_factor(Ai, Aj, Ax, n=N, throw=t).slogdet(
           throw=t)[1])] if _HAS_LDL else []),
    ("qr_solve", "qr", lambda Ai, Aj, Ax, t: kv.qr_solve(Ai, Aj, Ax, _B, shape=(N, N), throw=t).sum()),
]


@pytest.mark.parametrize("family, f", [pytest.param(fam, f, id=name) for name, fam, f in GRADS])
def test_derivatives_under_throw_false_are_nan_where_it_failed(family, f):
    Ai, Aj = _pattern(family)
    good = _values(FAMILIES[family][0], family)
    for _, A in FAMILIES[family][1]:
        batch = np.stack([good, _values(A, family)])
        grads = jax.jit(jax.vmap(jax.grad(lambda Ax: f(Ai, Aj, Ax, False))))(batch)
        np.testing.assert_allclose(grads[0], jax.grad(lambda Ax: f(Ai, Aj, Ax, True))(good), rtol=1e-10, atol=1e-12)
        assert np.isnan(np.asarray(grads[1])).all()
        assert np.isnan(np.asarray(jax.grad(lambda Ax: f(Ai, Aj, Ax, False))(batch[1]))).all()


def test_second_derivatives_under_throw_false_are_nan_where_it_failed():
    Ai, Aj = _UPPER
    bad = _values(FAMILIES["cholesky"][1][0][1], "cholesky")
    assert np.isnan(np.asarray(jax.hessian(lambda Ax: kv.cho_logdet(Ai, Aj, Ax, n=N, throw=False))(bad))).all()
    Gi, Gj = _WHOLE
    singular = _values(FAMILIES["lu"][1][0][1], "lu")
    assert np.isnan(np.asarray(jax.hessian(lambda Ax: kv.lu_logdet(Gi, Gj, Ax, n=N, throw=False))(singular))).all()


# ---- the lineax solvers --------------------------------------------------------------------------------------

SOLVERS = []
if lx is not None:
    SOLVERS = [("cholesky", lambda: klx.Cholesky(), lx.positive_semidefinite_tag)]
    SOLVERS += [("lu", (lambda s: lambda: klx.LU(solver=s))(s), ()) for s in _LU_SOLVERS]
    SOLVERS += [("ldl", lambda: klx.LDL(), lx.symmetric_tag)] if _HAS_LDL else []
    SOLVERS += [("qr", lambda: klx.QR(), ())]


@pytest.mark.skipif(lx is None, reason="needs lineax")
@pytest.mark.parametrize("family, solver, tags", SOLVERS, ids=[f"{f}-{k}" for k, (f, _, _) in enumerate(SOLVERS)])
def test_lineax_solvers_report_lineaxs_results(family, solver, tags):
    Ai, Aj = _pattern(family)

    def solve(Ax, throw):
        op = klx.SparseOperator(Ai, Aj, Ax, (N, N), tags=tags)
        return lx.linear_solve(op, jnp.asarray(_B), solver(), throw=throw)

    good = _values(FAMILIES[family][0], family)
    sol = solve(good, False)
    assert sol.result == lx.RESULTS.successful
    np.testing.assert_allclose(sol.value, np.linalg.solve(FAMILIES[family][0], _B), rtol=1e-12)
    for _, A in FAMILIES[family][1]:
        bad = _values(A, family)
        sol = jax.jit(lambda Ax: solve(Ax, False))(bad)
        assert sol.result == lx.RESULTS.singular
        assert np.isnan(np.asarray(sol.value)).all()
        results = jax.vmap(lambda Ax: solve(Ax, False).result._value)(np.stack([good, bad]))
        np.testing.assert_array_equal(results, [lx.RESULTS.successful._value, lx.RESULTS.singular._value])
        with pytest.raises(eqx.EquinoxRuntimeError if hasattr(eqx, "EquinoxRuntimeError") else Exception):
            jax.block_until_ready(solve(bad, True).value)


# ---- what still raises --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("call, error, match", [
    (lambda: kv.cho_solve(*_UPPER, _values(_SPD, "cholesky"), np.ones(N + 1), throw=False), ValueError, "rows"),
    (lambda: kv.lu_logdet(*_WHOLE, _values(_GEN, "lu"), n=N, solver="superlu", throw=False), ValueError,
     "solver must be one of"),
    (lambda: kv.cho_logdet(*_UPPER, _values(_SPD, "cholesky").astype(np.int64), n=N, throw=False), TypeError,
     "must hold float32"),
    (lambda: kv.cho_logdet(*_UPPER, _values(_SPD, "cholesky"), n=N, throw=0), ValueError,
     "throw must be True or False"),
    (lambda: kv.lu_factor(*_WHOLE, _values(_GEN, "lu"), n=N).solve(_B, throw="no"), ValueError,
     "throw must be True or False"),
    (lambda: kv.qr_solve(*_WHOLE, _values(_GEN, "qr"), _B, shape=(N, N), throw=0), ValueError,
     "throw must be True or False"),
    (lambda: kv.qr_solve(*_WHOLE, _values(_GEN, "qr"), np.ones(N + 1), shape=(N, N), throw=False), ValueError,
     "rows"),
])
def test_bad_arguments_raise_with_throw_false_too(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_the_default_path_is_the_program_it_was():
    """throw=True (the default) traces the calls it traced before throw=
    existed: no status, no masking."""
    Ai, Aj = _UPPER
    Ax = _values(_SPD, "cholesky")
    default = jax.jit(lambda Ax: kv.cho_logdet(Ai, Aj, Ax, n=N)).lower(Ax).as_text()
    assert default == jax.jit(lambda Ax: kv.cho_logdet(Ai, Aj, Ax, n=N, throw=True)).lower(Ax).as_text()
    assert "is_nan" not in default and "select" not in default
