"""The engine descriptor (korvane._engines) against what korvane_cpp does: its
target table, the kinds of the tokens it issues, its cache setters, the
system its solve attribute chooses."""
import jax
import numpy as np
import pytest

import korvane as kv
import korvane_cpp
from korvane import _checks, _engines, _ffi
from korvane._engines import ENGINES

from conftest import coo, table_factor, table_solve

BUILT = [e for e in ENGINES.values() if e.built]
DTYPES = [np.float64, np.complex128, np.float32, np.complex64]
# A matrix every engine reads alike: symmetric positive definite with both triangles given, so that one
# triangle read is the whole matrix's.
_SPD = np.array([[4.0, 1.0, 0.0], [1.0, 3.0, 1.0], [0.0, 1.0, 2.0]])


def test_every_engine_of_the_table_has_a_row_and_every_built_row_targets():
    table = {engine for _, engine, _, _ in korvane_cpp._targets}
    assert table <= set(ENGINES)
    assert {e.name for e in BUILT} <= table
    assert all(e.family in _engines.FAMILIES for e in ENGINES.values())
    assert all(_engines.family_engine(f).family == f for f in _engines.FAMILIES)
    assert all(ENGINES[e.inverting].family == "lu" or e.inverting == e.name for e in ENGINES.values())
    assert [e.token_code for e in ENGINES.values()] == list(range(len(ENGINES)))


@pytest.mark.parametrize("engine", BUILT, ids=lambda e: e.name)
def test_the_cache_setter_bounds_the_engines_cache(engine, fresh_settings):
    setter = getattr(korvane_cpp, engine.cache_setter)
    Ai, Aj, Ax = coo(_SPD, upper=engine.triangle)

    def count(scales):
        kv.clear_cache()
        before = korvane_cpp.factorization_count()
        for s in scales:
            np.asarray(table_factor(engine.name, Ai, Aj, Ax * s, 3))
        return korvane_cpp.factorization_count() - before

    setter(1)  # one value set kept: going back to the first refactorizes
    assert count([1.0, 2.0, 1.0]) == 3
    setter(4)
    assert count([1.0, 2.0, 1.0]) == 2


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("engine", BUILT, ids=lambda e: e.name)
def test_the_token_kind_is_the_one_issued(engine, dtype):
    Ai, Aj, Ax = coo(_SPD, upper=engine.triangle)
    token = np.asarray(table_factor(engine.name, Ai, Aj, Ax.astype(dtype), 3))
    assert int(token[1]) & 0xFF == engine.token_kind(dtype)


# A complex matrix of each symmetry: Hermitian positive definite, complex symmetric, general.
_SKEW = np.array([[0, 1, 0], [-1, 0, 2], [0, -2, 0]])
_OF_SYMMETRY = {"hermitian": _SPD + 0.5j * _SKEW, "symmetric": _SPD + 0.5j * (_SKEW != 0),
                None: _SPD + 0.5j * _SKEW + np.triu(np.ones((3, 3)), 1)}


@pytest.mark.parametrize("engine", BUILT, ids=lambda e: e.name)
def test_the_solve_attribute_chooses_the_systems_the_descriptor_says(engine):
    A = _OF_SYMMETRY[engine.symmetry]
    Ai, Aj = (np.nonzero(np.triu(A)) if engine.triangle else np.nonzero(A))
    Ai, Aj = Ai.astype(np.int32), Aj.astype(np.int32)
    b = np.array([1.0, 2.0 - 1j, 3.0], np.complex128)
    systems = {0: A, 1: A.T, 2: A.conj().T}
    ops = [0] + [1] * engine.transpose + [2] * engine.conjugate
    assert engine.op_attr in _ffi.layout_target(engine.name, "solve", b)[3]
    if engine.rectangular:  # op 0 of a square matrix: A^+ = inv(A)
        np.testing.assert_allclose(table_solve(engine.name, Ai, Aj, A[Ai, Aj], b), np.linalg.solve(A, b),
                                   rtol=1e-12, atol=1e-12)
        return
    for op in ops:
        got = _ffi.solve(engine.name, Ai, Aj, A[Ai, Aj], b, op)
        np.testing.assert_allclose(got, np.linalg.solve(systems[op], b), rtol=1e-12, atol=1e-12)


def test_solver_names_reach_their_families_engines():
    for family in _engines.FAMILIES:
        for engine in _engines.of_family(family):
            assert _engines.by_solver(family, engine.solver) is engine
    assert [_checks.lu_engine(s, "lu_solve") for s in _engines.solvers("lu") if _engines.by_solver("lu", s).built] \
        == [e.name for e in _engines.of_family("lu") if e.built]
    assert kv.lu.DEFAULT_SOLVER == _engines.family_engine("lu").solver
    with pytest.raises(ValueError, match="solver must be one of 'klu', 'umfpack', 'mumps'"):
        _checks.solver("cholmod", "lu_solve")


@pytest.mark.skipif(not hasattr(korvane_cpp, "_engines"), reason="korvane_cpp exports no engine rows")
def test_the_descriptor_agrees_with_the_extensions_engine_rows():
    rows = {row[0]: row for row in korvane_cpp._engines}
    assert set(rows) == set(ENGINES)
    for name, op_attr, code, dtypes, built in rows.values():
        e = ENGINES[name]
        assert (e.op_attr, e.token_code, e.built) == (op_attr, code, bool(built))
        assert {d for _, en, _, d in korvane_cpp._targets if en == name} <= set(dtypes)
