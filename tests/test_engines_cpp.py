"""The C++ side's table of engines, korvane_cpp._engines, against the targets
it registers and the tokens its engines make."""
import jax
import numpy as np
import pytest

import korvane_cpp
from korvane import _ffi

from conftest import table_factor, table_solve

ENGINES = korvane_cpp._engines  # (name, op attribute, token engine code, value types, built)
BUILT = [row for row in ENGINES if row[4]]
# The float64 solve among the fixed first targets, per engine that has one.
FIXED_SOLVE = {"cholmod": "solve_f64", "klu": "lu_solve_f64", "umfpack": "umf_solve_f64"}


def _diagonal(dtype, n=3):
    i = np.arange(n, dtype=np.int32)
    return i, i, np.full(n, 2, dtype)


def test_rows_in_token_code_order_and_the_table_has_the_built_engines():
    names = [row[0] for row in ENGINES]
    assert [row[2] for row in ENGINES] == list(range(len(ENGINES)))
    assert len(set(names)) == len(names)
    assert {"cholmod", "klu", "umfpack", "mumps", "mumps_lu"} <= set(names)
    assert all(row[1] in ("mode", "trans", "op") for row in ENGINES)
    assert [row[4] for row in ENGINES if row[0].startswith("mumps")] == [korvane_cpp.has_mumps] * 2
    in_table = {}
    for _, engine, _, dtype in korvane_cpp._targets:
        in_table.setdefault(engine, set()).add(dtype)
    # The table's engines appear in token-code order.
    assert list(in_table) == [row[0] for row in BUILT]
    for name, _, _, dtypes, built in ENGINES:
        assert set(dtypes) == in_table.get(name, set())
        assert len(dtypes) == len(set(dtypes)) and (built or not dtypes)


@pytest.mark.parametrize("row", BUILT, ids=[row[0] for row in BUILT])
def test_tokens_name_the_engine_of_its_code(row):
    """A token's kind carries the engine's code: handed to another engine, its
    message names the engine that made it by that code."""
    name, dtypes = row[0], row[3]
    other = BUILT[(BUILT.index(row) + 1) % len(BUILT)][0]
    for dtype in dtypes:
        Ai, Aj, Ax = _diagonal(dtype)
        token = table_factor(name, Ai, Aj, Ax, 3)
        with pytest.raises(Exception, match=f"made by {name} {dtype}, expected {other} {dtype}"):
            jax.block_until_ready(table_solve(other, None, None, None, np.ones(3, dtype), token))


def test_token_kinds_grow_with_the_code():
    kinds = [int(table_factor(row[0], *_diagonal(np.float64), 3)[1]) & 0xFF for row in BUILT]
    assert kinds == sorted(kinds) and len(set(kinds)) == len(kinds)


@pytest.mark.parametrize("name", sorted(FIXED_SOLVE))
def test_op_attribute_is_the_solve_targets(name):
    (row,) = [row for row in ENGINES if row[0] == name]
    Ai, Aj, Ax = _diagonal(np.float64)
    b = np.arange(3.0)
    x = jax.ffi.ffi_call(FIXED_SOLVE[name], jax.ShapeDtypeStruct(b.shape, b.dtype))(Ai, Aj, Ax, b,
                                                                                  **{row[1]: np.int64(0)})
    np.testing.assert_allclose(x, b / 2)
