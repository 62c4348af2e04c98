"""The module surface and the handler layer, through JAX as the host."""
import ctypes
import threading

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import korvane_cpp
from conftest import raises_ffi

# The fixed table: its 30 names, in this order, first.
FIXED = [
    "solve_f64", "solve_batched_f64", "logdet_f64", "selinv_f64", "updown_solve_f64", "factor_solve_f64",
    "factor_solve_batched_f64", "factor_f64", "solve_factor_f64", "solve_factor_batched_f64",
    "logdet_factor_f64", "logdet_factor_batched_f64", "lu_solve_f64", "lu_solve_batched_f64", "lu_factor_f64",
    "lu_solve_factor_f64", "lu_solve_factor_batched_f64", "lu_logdet_f64", "lu_logdet_batched_f64",
    "lu_logdet_factor_f64", "lu_logdet_factor_batched_f64", "umf_solve_f64", "umf_solve_batched_f64",
    "umf_factor_f64", "umf_solve_factor_f64", "umf_solve_factor_batched_f64", "umf_logdet_f64",
    "umf_logdet_batched_f64", "umf_logdet_factor_f64", "umf_logdet_factor_batched_f64",
]
VALUE_TYPES = {"f64": "float64", "c128": "complex128", "f32": "float32", "c64": "complex64"}
# Every other target reads its layout: one per (engine, operation, value type),
# in the module's order (module/targets.def).
TABLE = FIXED + [row[0] for row in korvane_cpp._targets[len(FIXED):]]
# The operations of each engine; the selected inverse's tangent has real values only.
OPERATIONS = {
    "cholmod": {"solve", "factor", "inverse_norm", "logdet", "selinv", "selinv_jvp", "indefinite_selinv",
                "updown_solve", "factor_solve"},
    "klu": {"solve", "factor", "inverse_norm", "logdet", "slogdet", "logdet_grad"},
    "umfpack": {"solve", "factor", "inverse_norm", "logdet", "slogdet", "logdet_grad"},
    "mumps": {"solve", "factor", "inverse_norm", "slogdet", "inertia"},
    "mumps_lu": {"solve", "factor", "inverse_norm", "logdet", "slogdet"},
    "spqr": {"solve", "factor", "rank"},
}
REAL_ONLY = {"selinv_jvp"}
PLAIN = ["set_lu_cache_size", "set_umf_cache_size", "set_mumps_cache_size", "has_mumps", "set_spqr_cache_size",
         "set_token_cache_size", "set_num_cache_size", "solve_np",
         "logdet_np", "selinv_np", "factorization_count", "clear_cache", "cache_size", "set_supernodal",
         "set_cache_memory_limit", "cache_memory_limit", "num_threads", "cache_info"]

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]


def test_doc_and_function_table_in_order():
    assert korvane_cpp.__doc__ == "SuiteSparse sparse direct solvers (CHOLMOD, KLU, UMFPACK) as XLA FFI custom calls"
    names = [k for k in vars(korvane_cpp) if not k.startswith("_")]
    assert names == [t + "_capsule" for t in TABLE] + PLAIN


def test_capsules_are_distinct_objects_with_one_unnamed_pointer():
    a, b = korvane_cpp.solve_f64_capsule(), korvane_cpp.solve_f64_capsule()
    assert a is not b
    assert _get_name(a) is None
    pa = _get_pointer(a, None)
    assert pa and pa == _get_pointer(b, None)
    del a  # destroying one capsule leaves the entry usable through the other
    assert _get_pointer(b, None) == pa
    pointers = {_get_pointer(getattr(korvane_cpp, t + "_capsule")(), None) for t in TABLE}
    assert len(pointers) == len(TABLE)
    assert [row[0] for row in korvane_cpp._targets] == TABLE
    for name, engine, kind, dtype in korvane_cpp._targets[:len(FIXED)]:
        assert dtype == "float64"
        assert engine == ("klu" if name.startswith("lu_") else "umfpack" if name.startswith("umf_") else "cholmod")


def test_every_other_target_is_one_per_engine_operation_and_value_type():
    rows = korvane_cpp._targets[len(FIXED):]
    seen = {(engine, kind, dtype) for _, engine, kind, dtype in rows}
    assert len(seen) == len(rows)
    sfx = {v: k for k, v in VALUE_TYPES.items()}
    for name, engine, kind, dtype in rows:
        assert name == f"{engine}_{kind}_{sfx[dtype]}"
    engines = set(OPERATIONS) - (set() if korvane_cpp.has_mumps else {"mumps", "mumps_lu"})
    want = {(e, op, d) for e in engines for op in OPERATIONS[e] for d in VALUE_TYPES.values()
            if op not in REAL_ONLY or not d.startswith("complex")}
    assert seen == want


def test_the_table_describes_every_call_but_the_fixed_ones():
    assert len(korvane_cpp._target_calls) == len(korvane_cpp._targets)
    assert all(form is None for form in korvane_cpp._target_calls[:len(FIXED)])
    for (name, engine, kind, _), form in zip(korvane_cpp._targets[len(FIXED):], korvane_cpp._target_calls[len(FIXED):]):
        operands, results, attributes = form
        assert operands[0] == "matrix" and results[-1] == "status", name
        assert attributes[:3] == ("source", "layout", "throw"), name


def _logdet_call(Ai, Aj, Ax, n, target="logdet_f64", attr="n"):
    return jax.ffi.ffi_call(target, jax.ShapeDtypeStruct((), jnp.float64))(Ai, Aj, Ax, **{attr: np.int64(n)})


def test_first_calls_from_many_threads_bind_once_and_succeed():
    Ai = np.arange(4, dtype=np.int32)
    Ax = np.full(4, 2.0)
    barrier = threading.Barrier(4)
    results = []

    def run(target):
        f = jax.jit(lambda a, b, c: _logdet_call(a, b, c, 4, target))
        barrier.wait()
        results.append(float(f(Ai, Ai, Ax)))

    threads = [threading.Thread(target=run, args=(t,)) for t in ["umf_logdet_f64"] * 2 + ["lu_logdet_f64"] * 2]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    np.testing.assert_allclose(results, [4 * np.log(2)] * 4)


def test_frames_not_matching_the_declaration_are_rejected_by_the_api():
    Ai = np.arange(3, dtype=np.int64)  # S64 where S32 is declared
    with pytest.raises(Exception, match="(?i)type"):
        jax.block_until_ready(_logdet_call(Ai, Ai.astype(np.int32), np.ones(3), 3))
    b = np.ones(3)
    i = np.arange(3, dtype=np.int32)
    wrong_attr = jax.ffi.ffi_call("solve_f64", jax.ShapeDtypeStruct(b.shape, b.dtype))
    with pytest.raises(Exception, match="mode"):
        jax.block_until_ready(wrong_attr(i, i, np.ones(3), b, trans=np.int64(0)))


def test_error_codes_and_messages_reach_the_host_unchanged():
    i = np.arange(2, dtype=np.int32)
    raises_ffi(lambda: _logdet_call(i, i, np.ones(3), 2), "INVALID_ARGUMENT",
               "korvane: Ai, Aj, Ax must have the same length")
    raises_ffi(lambda: _logdet_call(i, i, np.array([1.0, -1.0]), 2), "INTERNAL",
               "korvane: matrix is not positive definite (failure at column ")
