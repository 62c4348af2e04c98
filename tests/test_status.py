"""Numerical failures as data: throw=0 gives each matrix's status word and NaN
results where it failed; throw=1 raises as before; bad arguments raise either way."""
import jax
import jax.numpy as jnp
import numpy as np
import pytest

import korvane_cpp as kc
from conftest import FAILURE, ffi, raises_ffi

ENGINES = ["cholmod", "klu", "umfpack"] + (["mumps", "mumps_lu"] if kc.has_mumps else [])
DTYPES = ["float64", "complex128", "float32", "complex64"]
N = 4
# An SPD tridiagonal matrix every engine reads: CHOLMOD and MUMPS's LDL' one triangle, the LU engines both.
A = np.diag([4.0] * N) + np.diag([-1.0] * (N - 1), 1) + np.diag([-1.0] * (N - 1), -1)
ONE_TRIANGLE = {"cholmod", "mumps"}
# What the first row's values set to zero make of the matrix: not positive definite, or singular.
MESSAGE = {**FAILURE, "mumps": "korvane(mumps): matrix is singular", "mumps_lu": "korvane(mumps): matrix is singular"}
PREFIX = {"cholmod": "korvane: ", "klu": "korvane(klu): ", "umfpack": "korvane(umfpack): ", "mumps": "korvane(mumps): ",
          "mumps_lu": "korvane(mumps): ", "spqr": "korvane(spqr): "}


def coo(engine, dtype):
    M = np.triu(A) if engine in ONE_TRIANGLE else A
    Ai, Aj = (a.astype(np.int32) for a in np.nonzero(M))
    return Ai, Aj, M[Ai, Aj].astype(dtype)


def bad_values(Ai, Ax, code):
    """Ax with a numerical failure: its first row zero (code 1) or a NaN (code 2)."""
    bad = Ax.copy()
    if code == 1:
        bad[Ai == 0] = 0
    else:
        bad[1] = np.nan
    return bad


def message(engine, dtype, code):
    if code == 2:
        return "INVALID_ARGUMENT", PREFIX[engine] + "matrix values contain NaN or Inf"
    text = MESSAGE[engine]
    if engine == "umfpack" and np.dtype(dtype).kind == "c":
        text = text.replace("umfpack_di_numeric", "umfpack_zi_numeric")
    return "INTERNAL", text


# Batched calls of each engine: f(Ai, Aj, Ax (3, nnz), throw) -> the call's results.
def _b(Ax):
    return jnp.ones((Ax.shape[0], N), Ax.dtype)


BATCHED = {
    "solve": lambda e, Ai, Aj, Ax, throw: ffi.solve_batched(e, Ai, Aj, Ax, _b(Ax), 0, throw=throw),
    "factor then solve": lambda e, Ai, Aj, Ax, throw: ffi.solve_factor_batched(
        e, ffi.factor_batched(e, Ai, Aj, Ax, N, throw=throw)[0] if not throw else
        ffi.factor_batched(e, Ai, Aj, Ax, N), _b(Ax), 0, throw=throw),
    "logdet": lambda e, Ai, Aj, Ax, throw: ffi.logdet_batched(e, Ai, Aj, Ax, N, throw=throw),
}
EXTRA = {
    "cholmod": {"selinv": lambda e, Ai, Aj, Ax, throw: ffi.selinv_batched(Ai, Aj, Ax, N, throw=throw),
                "chained": lambda e, Ai, Aj, Ax, throw: ffi.factor_solve_batched(
                    Ai, Aj, Ax, [_b(Ax)], [0], [1], N, want_logdet=True, throw=throw)},
    "klu": {"logdet_grad": lambda e, Ai, Aj, Ax, throw: ffi.logdet_grad_batched(e, Ai, Aj, Ax, N, throw=throw)},
    "umfpack": {"logdet_grad": lambda e, Ai, Aj, Ax, throw: ffi.logdet_grad_batched(e, Ai, Aj, Ax, N, throw=throw)},
}
CASES = [(e, d, op) for e in ENGINES for d in DTYPES for op in [*BATCHED, *EXTRA.get(e, {})]
         if not (e == "mumps" and op == "logdet")]  # MUMPS's LDL' gives slogdet only


def _call(engine, op):
    return {**BATCHED, **EXTRA.get(engine, {})}[op]


@pytest.mark.parametrize("code", [1, 2], ids=["failed", "nonfinite"])
@pytest.mark.parametrize("engine, dtype, op", CASES)
def test_a_failed_element_is_its_status_and_nan_only_there(engine, dtype, op, code):
    Ai, Aj, Ax = coo(engine, dtype)
    batch = np.stack([Ax, bad_values(Ai, Ax, code), 2 * Ax])
    f = _call(engine, op)
    *results, status = jax.jit(lambda x: f(engine, Ai, Aj, x, False))(batch)
    np.testing.assert_array_equal(status, [0, code if op != "factor then solve" else 1, 0])
    good = f(engine, Ai, Aj, batch[[0, 2]], True)
    good = good if isinstance(good, tuple) else (good,)
    for r, g in zip(results, good):
        r = np.asarray(r)
        assert np.isnan(r[1]).all()
        np.testing.assert_array_equal(r[[0, 2]], np.asarray(g))
    code_name, text = message(engine, dtype, code)
    raises_ffi(lambda: jax.jit(lambda x: f(engine, Ai, Aj, x, True))(batch), code_name, text)


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_one_system_calls_report_their_status(engine, dtype):
    Ai, Aj, Ax = coo(engine, dtype)
    bad = bad_values(Ai, Ax, 2)
    b = np.ones(N, dtype)
    calls = {"solve": lambda x, t: ffi.solve(engine, Ai, Aj, x, b, 0, throw=t),
             "stacked": lambda x, t: ffi.solve_stacked(engine, Ai, Aj, x, np.ones((3, N), dtype), 0, throw=t),
             "factor": lambda x, t: ffi.factor(engine, Ai, Aj, x, N, throw=t),
             "inverse_norm": lambda x, t: ffi.inverse_norm(engine, Ai, Aj, x, N, throw=t)}
    if engine != "cholmod":
        calls["slogdet"] = lambda x, t: ffi.slogdet(engine, Ai, Aj, x, N, throw=t)
    if engine == "mumps" and np.dtype(dtype).kind == "f":
        calls["inertia"] = lambda x, t: ffi.inertia(engine, Ai, Aj, x, N, throw=t)
    for name, f in calls.items():
        *ok, status = jax.jit(lambda x: f(x, False))(Ax)
        assert int(status) == 0, name
        good = f(Ax, True)
        for r, g in zip(ok, good if isinstance(good, tuple) else (good,)):
            if name != "factor":  # (a new token each time)
                np.testing.assert_array_equal(r, g, err_msg=name)
        *failed, status = jax.jit(lambda x: f(x, False))(bad)
        assert int(status) == 2, name
        for r in failed:
            r = np.asarray(r)
            if name == "factor":
                assert r[0] == 0 and r[1] == ok[0][1]  # the empty token, this process's word and kind
            elif name == "inertia":
                np.testing.assert_array_equal(r, [-1, -1, -1])
            else:
                assert np.isnan(r).all(), name
        raises_ffi(lambda: f(bad, True), *message(engine, dtype, 2))


@pytest.mark.parametrize("engine", ["klu", "umfpack"] + (["mumps", "mumps_lu"] if kc.has_mumps else []))
def test_slogdet_of_an_exactly_singular_matrix_stays_zero_and_minus_inf(engine):
    Ai, Aj, Ax = coo(engine, "float64")
    sign, logabs, status = ffi.slogdet(engine, Ai, Aj, bad_values(Ai, Ax, 1), N, throw=False)
    assert (float(sign), float(logabs), int(status)) == (0.0, -np.inf, 0)


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_an_empty_token_is_status_one_without_throw(engine, dtype):
    Ai, Aj, Ax = coo(engine, dtype)
    # (MUMPS factorizes a matrix with a zero row and finds it singular when it solves.)
    token, status = ffi.factor(engine, Ai, Aj, bad_values(Ai, Ax, 2), N, throw=False)
    assert int(status) == 2 and int(token[0]) == 0
    b = np.ones(N, dtype)
    x, status = jax.jit(lambda t: ffi.solve_factor(engine, t, b, 0, throw=False))(token)
    assert int(status) == 1 and np.isnan(np.asarray(x)).all()
    like = np.zeros((), dtype)
    tokens = jnp.stack([ffi.factor(engine, Ai, Aj, Ax, N), token, ffi.factor(engine, Ai, Aj, 2 * Ax, N)])
    X, status = ffi.solve_factor_batched(engine, tokens, np.ones((3, N), dtype), 0, throw=False)
    np.testing.assert_array_equal(status, [0, 1, 0])
    X = np.asarray(X)
    assert np.isnan(X[1]).all() and np.isfinite(X[[0, 2]]).all()
    norm, status = ffi.inverse_norm_factor(engine, token, like, throw=False)
    assert int(status) == 1 and np.isnan(norm)
    raises_ffi(lambda: ffi.solve_factor(engine, token, b, 0), "INVALID_ARGUMENT",
               PREFIX[engine] + "invalid factor token (empty)")


@pytest.mark.parametrize("engine", ENGINES)
def test_bad_arguments_raise_with_throw_zero(engine):
    Ai, Aj, Ax = coo(engine, "float64")
    b = np.ones(N)
    far = Ai.copy()
    far[0] = N + 3
    raises_ffi(lambda: ffi.solve(engine, Ai, Aj, Ax[:-1], b, 0, throw=False), "INVALID_ARGUMENT",
               PREFIX[engine] + "Ai, Aj, Ax must have the same length")
    raises_ffi(lambda: ffi.solve_batched(engine, Ai, Aj, np.stack([Ax, Ax]), np.ones((3, N)), 0, throw=False),
               "INVALID_ARGUMENT", PREFIX[engine] + "batched Ax must have shape (batch, nnz) matching b")
    raises_ffi(lambda: ffi.inverse_norm(engine, far, Aj, Ax, N, throw=False), "INVALID_ARGUMENT", PREFIX[engine])
    raises_ffi(lambda: ffi.solve_factor(engine, np.array([1, 2], np.int64), b, 0, throw=False), "INVALID_ARGUMENT",
               PREFIX[engine] + "factor token from another process")


LAYOUT_TARGETS = [(row[0], form) for row, form in zip(kc._targets, kc._target_calls) if form is not None]


@pytest.mark.parametrize("name, form", LAYOUT_TARGETS[:: max(1, len(LAYOUT_TARGETS) // 12)],
                         ids=lambda v: v if isinstance(v, str) else "")
def test_source_layout_and_throw_are_checked(name, form):
    dtype = dict((row[0], row[3]) for row in kc._targets)[name]
    prefix = next(p for e, p in PREFIX.items() if name.startswith(e + "_"))
    results = (jax.ShapeDtypeStruct((), np.int32),) * len(form[1])
    attrs = {a: np.float64(0) if a == "tol" else np.int64(0) for a in form[2]}  # spqr's tol is real
    attrs.update({a: np.asarray([0], np.int64) for a in ("mode_chain", "chain_lens") if a in form[2]})
    Ai = np.zeros(1, np.int32)
    Ax = np.ones(1, dtype)
    call = jax.ffi.ffi_call(name, results)
    for key, value, text in [("source", 5, "source must be 0 (COO entries) or 1 (a factor token)"),
                             ("layout", 7, "layout must be 0 (one system), 1 (a batch) or 2 (stacked right-hand "
                                           "sides)"),
                             ("throw", 3, "throw must be 0 or 1")]:
        raises_ffi(lambda: call(Ai, Ai, Ax, **{**attrs, key: np.int64(value)}), "INVALID_ARGUMENT", prefix + text)


def _message(fn):
    with pytest.raises(Exception) as info:
        jax.block_until_ready(fn())
    return str(info.value).split("\n")[0]


@pytest.mark.parametrize("code", [1, 2], ids=["failed", "nonfinite"])
@pytest.mark.parametrize("engine", ["cholmod", "klu", "umfpack"])
def test_throw_raises_the_fixed_tables_message_byte_for_byte(engine, code):
    Ai, Aj, Ax = coo(engine, "float64")
    batch = np.stack([Ax, bad_values(Ai, Ax, code)])
    b = np.ones((2, N))
    fixed = _message(lambda: ffi.solve_batched(engine, Ai, Aj, batch, b, 0))
    layout = _message(lambda: ffi.layout_call(engine, "solve", b, ffi.COO, ffi.BATCH, True, (Ai, Aj, batch, b),
                                              (jax.ShapeDtypeStruct(b.shape, b.dtype),), (2,),
                                              **{ffi.OP_ATTR[engine]: 0}))
    assert layout == fixed
