"""Every error a target reports for bad input or a failed factorization, as
one table of (call, code, message) across the engines that share it."""
import jax
import numpy as np
import pytest

from conftest import ENGINES, FAILURE, PREFIX, STALE, ffi, matrix_for, raises_ffi

I3 = np.arange(3, dtype=np.int32)
B3 = np.ones(3)
E0 = np.zeros(0, np.int32)


def _token(engine, n=5):
    _, (Ai, Aj, Ax) = matrix_for(engine, n, seed=4)
    return np.asarray(ffi.factor(engine, Ai, Aj, Ax, n))


def _common(engine):
    """Cases every engine reports alike, with its own prefix."""
    p = PREFIX[engine]
    return [
        ("b 3-D", lambda: ffi.solve(engine, I3, I3, np.ones(3), np.ones((3, 1, 1)), 0),
         "INVALID_ARGUMENT", p + "b must be 1D or 2D"),
        ("lengths", lambda: ffi.solve(engine, I3, I3[:2], np.ones(3), B3, 0),
         "INVALID_ARGUMENT", p + "Ai, Aj, Ax must have the same length"),
        ("row index", lambda: ffi.solve(engine, np.array([0, 1, 3], np.int32), I3, np.ones(3), B3, 0),
         "INVALID_ARGUMENT", p + "COO index out of range for matrix dimension 3"),
        ("negative column", lambda: ffi.solve(engine, I3, np.array([0, -1, 2], np.int32), np.ones(3), B3, 0),
         "INVALID_ARGUMENT", p + "COO index out of range for matrix dimension 3"),
        ("order 0", lambda: ffi.logdet(engine, I3, I3, np.ones(3), 0),
         "INVALID_ARGUMENT", p + "COO index out of range for matrix dimension 0"),
        ("negative order", lambda: ffi.logdet(engine, I3[:1], I3[:1], np.ones(1), -3),
         "INVALID_ARGUMENT", p + "COO index out of range for matrix dimension -3"),
        # A negative order with no entries is rejected before anything is sized from it.
        ("negative order, no entries", lambda: ffi.logdet(engine, E0, E0, np.ones(0), -1),
         "INVALID_ARGUMENT", p + "matrix dimension must be non-negative, got -1"),
        ("empty rows", lambda: ffi.logdet(engine, E0, E0, np.zeros(0), 3), "INTERNAL", FAILURE[engine]),
        ("batched b 1-D", lambda: ffi.solve_batched(engine, I3, I3, np.ones((2, 3)), B3, 0),
         "INVALID_ARGUMENT", p + "batched b must be 2D or 3D"),
        ("batched Ax", lambda: ffi.solve_batched(engine, I3, I3[:2], np.ones((1, 3)), np.ones((2, 3)), 0),
         "INVALID_ARGUMENT", p + "batched Ax must have shape (batch, nnz) matching b"),
        ("batched lengths", lambda: ffi.solve_batched(engine, I3, I3[:2], np.ones((2, 3)), np.ones((2, 3)), 0),
         "INVALID_ARGUMENT", p + "Ai, Aj must have the same length"),
        ("token 3 elements", lambda: ffi.solve_factor(engine, np.array([_token(engine)[0], 0, 0]), np.ones(5), 0),
         "INVALID_ARGUMENT", p + "factor token must be int64[2]"),
        ("token b 3-D", lambda: ffi.solve_factor(engine, _token(engine), np.ones((5, 1, 1)), 0),
         "INVALID_ARGUMENT", p + "b must be 1D or 2D"),
        ("empty token", lambda: ffi.logdet_factor(engine, np.array([0, 7])),
         "INVALID_ARGUMENT", p + "invalid factor token (empty)"),
        ("unknown token", lambda: ffi.logdet_factor(engine, np.array([10 ** 15, _token(engine)[1]])),
         "INVALID_ARGUMENT", p + STALE),
        ("negative token", lambda: ffi.logdet_factor(engine, np.array([-3, _token(engine)[1]])),
         "INVALID_ARGUMENT", p + STALE),
        ("foreign token", lambda: ffi.logdet_factor(engine, np.array([_token(engine)[0], 0])),
         "INVALID_ARGUMENT", p + "factor token from another process"),
        # b of another order than the held factor is rejected before any solve.
        ("token order", lambda: ffi.solve_factor(engine, _token(engine), np.ones(7), 0),
         "INVALID_ARGUMENT", p + "b has 7 rows but the factor has order 5"),
        ("batched token order", lambda: ffi.solve_factor_batched(engine, _token(engine), np.ones((2, 3)), 0),
         "INVALID_ARGUMENT", p + "b has 3 rows but the factor has order 5"),
        ("batched token shape", lambda: ffi.solve_factor_batched(engine, _token(engine)[None], np.ones((3, 5)), 0),
         "INVALID_ARGUMENT", p + "token must be int64[2] or (batch, 2) matching b"),
        ("batched token 1-D", lambda: ffi.logdet_factor_batched(engine, _token(engine)),
         "INVALID_ARGUMENT", p + "batched token must be (batch, 2)"),
        ("batched token b 1-D", lambda: ffi.solve_factor_batched(engine, _token(engine), np.ones(5), 0),
         "INVALID_ARGUMENT", p + "batched b must be 2D or 3D"),
    ]


def _lu(engine):
    p = PREFIX[engine]
    singular = np.array([[1.0, 2.0, 0.0], [2.0, 4.0, 0.0], [0.0, 1.0, 3.0]])
    Si, Sj = (a.astype(np.int32) for a in np.nonzero(singular))
    return [
        ("singular", lambda: ffi.solve(engine, Si, Sj, singular[Si, Sj], B3, 0), "INTERNAL", FAILURE[engine]),
        ("singular logdet", lambda: ffi.logdet(engine, Si, Sj, singular[Si, Sj], 3), "INTERNAL", FAILURE[engine]),
        ("batched logdet Ax 1-D", lambda: ffi.logdet_batched(engine, I3, I3, np.ones(3), 3),
         "INVALID_ARGUMENT", p + "batched Ax must have shape (batch, nnz)"),
    ]


def _cholmod():
    _, (Ai, Aj, Ax) = matrix_for("cholmod", 12, seed=2)
    b = np.ones(12)
    e1 = np.zeros((3, 1))
    e1[0] = 2.0
    chain = lambda results, **k: ffi.call(ffi.target("cholmod", "factor_solve", Ax), results, Ai, Aj, Ax, b,  # noqa
                                          mode_chain=[0], chain_lens=[1], n=12, **k)
    i2 = I3[:2]
    return [
        ("mode 9", lambda: ffi.solve("cholmod", I3, I3, np.ones(3), B3, 9), "INVALID_ARGUMENT",
         "korvane: invalid solve mode"),
        ("mode -1", lambda: ffi.solve("cholmod", I3, I3, np.ones(3), B3, -1), "INVALID_ARGUMENT",
         "korvane: invalid solve mode"),
        ("token mode", lambda: ffi.solve_factor("cholmod", _token("cholmod"), np.ones(5), 9), "INVALID_ARGUMENT",
         "korvane: invalid solve mode"),
        ("negative pivot", lambda: ffi.logdet("cholmod", i2, i2, np.array([1.0, -1.0]), 2), "INTERNAL",
         "korvane: matrix is not positive definite (failure at column "),
        ("zero pivot", lambda: ffi.logdet("cholmod", i2, i2, np.array([1.0, 0.0]), 2), "INTERNAL",
         "korvane: matrix is not positive definite (failure at column "),
        ("batch element", lambda: ffi.solve_batched("cholmod", i2, i2, np.array([[1.0, 1.0], [1.0, -1.0]]),
                                                    np.ones((2, 2)), 0),
         "INTERNAL", "korvane: matrix is not positive definite (failure at column 1)"),
        ("chain mode", lambda: ffi.factor_solve(Ai, Aj, Ax, (b,), [3, 9], [2], 12), "INVALID_ARGUMENT",
         "korvane: invalid solve mode"),
        ("chain rhs count", lambda: ffi.factor_solve(Ai, Aj, Ax, (b, b, b), [0, 0], [1, 1], 12), "INVALID_ARGUMENT",
         "korvane: number of right-hand sides must match chain_lens"),
        ("chain result count", lambda: chain([jax.ShapeDtypeStruct((12,), np.float64)], want_logdet=1),
         "INVALID_ARGUMENT", "korvane: number of results must match rhs count (+ logdet)"),
        ("chain rhs order", lambda: ffi.factor_solve(Ai, Aj, Ax, (np.ones(13),), [0], [1], 12), "INVALID_ARGUMENT",
         "korvane: each rhs must be (n) or (n, nrhs) with matching n"),
        # chain_lens that would read outside mode_chain are rejected before any solve
        ("chain too long", lambda: ffi.factor_solve(Ai, Aj, Ax, (b,), [0], [2], 12), "INVALID_ARGUMENT",
         "korvane: chain_lens must sum to at most the length of mode_chain"),
        ("chain negative", lambda: ffi.factor_solve(Ai, Aj, Ax, (b, b), [0, 0], [-1, 2], 12), "INVALID_ARGUMENT",
         "korvane: chain_lens entries must be non-negative"),
        # an output smaller than its right-hand side is never written past its end
        ("chain output", lambda: chain([jax.ShapeDtypeStruct((6,), np.float64)], want_logdet=0),
         "INVALID_ARGUMENT", "korvane: each output must have 12 elements, got 6"),
        ("batched chain lengths", lambda: ffi.factor_solve_batched(Ai, Aj[:-1], np.stack([Ax, Ax]), (), [], [], 12,
                                                                   True),
         "INVALID_ARGUMENT", "korvane: Ai, Aj must have the same length"),
        ("batched chain rhs", lambda: ffi.factor_solve_batched(Ai, Aj, np.stack([Ax, Ax]), (np.ones((3, 12)),), [0],
                                                               [1], 12),
         "INVALID_ARGUMENT", "korvane: each batched rhs must be (batch, n[, nrhs])"),
        ("update not PD", lambda: ffi.updown_solve(I3, I3, np.ones(3), e1, B3, 0, True), "INTERNAL",
         "korvane: updated matrix A \u00b1 C C' is not positive definite"),
        ("update C rows", lambda: ffi.updown_solve(I3, I3, np.ones(3), np.ones((4, 1)), B3, 0, False),
         "INVALID_ARGUMENT", "korvane: C must have shape (n, k) matching b's dimension n"),
        ("update mode", lambda: ffi.updown_solve(I3, I3, np.ones(3), e1, B3, 9, False), "INVALID_ARGUMENT",
         "korvane: invalid solve mode"),
        ("selinv lengths", lambda: ffi.selinv(I3, I3, np.ones(4), 5), "INVALID_ARGUMENT",
         "korvane: Ai, Aj, Ax must have the same length"),
    ]


def _table():
    cases = []
    for engine in ENGINES:
        rows = _common(engine) + (_cholmod() if engine == "cholmod" else _lu(engine))
        cases += [pytest.param(call, code, message, id=f"{engine}: {name}") for name, call, code, message in rows]
    return cases


@pytest.mark.parametrize("call, code, message", _table())
def test_error_code_and_message(call, code, message):
    raises_ffi(call, code, message)
