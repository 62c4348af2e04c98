"""The module surface and the handler layer, through JAX as the host."""
import ctypes
import threading

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import korvane_cpp
from conftest import raises_ffi

TABLE = [
    "solve_f64", "solve_batched_f64", "logdet_f64", "selinv_f64", "updown_solve_f64", "factor_solve_f64",
    "factor_solve_batched_f64", "factor_f64", "solve_factor_f64", "solve_factor_batched_f64",
    "logdet_factor_f64", "logdet_factor_batched_f64", "lu_solve_f64", "lu_solve_batched_f64", "lu_factor_f64",
    "lu_solve_factor_f64", "lu_solve_factor_batched_f64", "lu_logdet_f64", "lu_logdet_batched_f64",
    "lu_logdet_factor_f64", "lu_logdet_factor_batched_f64", "umf_solve_f64", "umf_solve_batched_f64",
    "umf_factor_f64", "umf_solve_factor_f64", "umf_solve_factor_batched_f64", "umf_logdet_f64",
    "umf_logdet_batched_f64", "umf_logdet_factor_f64", "umf_logdet_factor_batched_f64",
    "lu_slogdet_f64", "lu_slogdet_factor_f64", "umf_slogdet_f64", "umf_slogdet_factor_f64",
]
# The same families for complex128, float32 and complex64, after the float64 ones.
VALUE_TYPES = {"f64": "float64", "c128": "complex128", "f32": "float32", "c64": "complex64"}
TABLE += [name[: -len("f64")] + suffix for suffix in ("c128", "f32", "c64") for name in TABLE]
# Gradients of ln |det A| of general matrices, every value type.
TABLE += [f"{engine}_logdet_grad_{suffix}" for suffix in VALUE_TYPES for engine in ("lu", "umf")]
# ||inv(A)||_1 estimates, every engine and value type.
TABLE += [f"{pre}inverse_norm{tail}_{suffix}" for suffix in VALUE_TYPES for pre in ("", "lu_", "umf_")
          for tail in ("", "_factor")]
# Tangents of the selected inverse, real values.
TABLE += ["selinv_jvp_f64", "selinv_jvp_f32"]
# Solves of right-hand sides stacked on a leading axis, every engine and value type.
TABLE += [f"{pre}solve{tail}_stacked_{suffix}" for suffix in VALUE_TYPES for pre in ("", "lu_", "umf_")
          for tail in ("", "_factor")]
# Batched derivative targets: selected inverses and LU log-determinant gradients
# for every value type, selected-inverse tangents for the real ones.
TABLE += [name for suffix in VALUE_TYPES for name in (f"selinv_batched_{suffix}", f"lu_logdet_grad_batched_{suffix}",
                                                      f"umf_logdet_grad_batched_{suffix}")
          + ((f"selinv_jvp_batched_{suffix}",) if suffix in ("f64", "f32") else ())]
# MUMPS's LDL' targets, every value type, when the build has MUMPS.
if korvane_cpp.has_mumps:
    TABLE += [f"ldl_{kind}_{suffix}" for suffix in VALUE_TYPES
              for kind in ("solve", "solve_batched", "factor", "solve_factor", "solve_factor_batched", "slogdet",
                           "slogdet_factor", "inertia", "inertia_factor", "inverse_norm", "inverse_norm_factor",
                           "solve_stacked", "solve_factor_stacked")]
    TABLE += [f"mlu_{kind}_{suffix}" for suffix in VALUE_TYPES
              for kind in ("solve", "solve_batched", "factor", "solve_factor", "solve_factor_batched", "logdet",
                           "logdet_batched", "logdet_factor", "logdet_factor_batched", "slogdet", "slogdet_factor",
                           "inverse_norm", "inverse_norm_factor", "solve_stacked", "solve_factor_stacked")]
# A factor token per value row of a batch, every engine and value type.
TABLE += [f"{pre}factor_batched_{suffix}" for suffix in VALUE_TYPES for pre in ("", "lu_", "umf_")]
if korvane_cpp.has_mumps:
    TABLE += [f"{pre}factor_batched_{suffix}" for suffix in VALUE_TYPES for pre in ("ldl_", "mlu_")]
# The selected inverse of symmetric indefinite matrices by block LDL'.
TABLE += [f"indefinite_selinv{batched}_{suffix}" for suffix in VALUE_TYPES for batched in ("", "_batched")]
# Sparse QR of rectangular matrices, every value type.
TABLE += [f"spqr_{kind}_{suffix}" for suffix in VALUE_TYPES for kind in ("solve", "factor", "rank")]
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
    for name, engine, kind, dtype in korvane_cpp._targets:
        assert dtype == VALUE_TYPES[name.rsplit("_", 1)[1]]
        assert engine == ("klu" if name.startswith("lu_") else "umfpack" if name.startswith("umf_")
                          else "mumps" if name.startswith("ldl_") else "mumps_lu" if name.startswith("mlu_")
                          else "spqr" if name.startswith("spqr_") else "cholmod")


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
