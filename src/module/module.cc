// The module korvane_cpp: a capsule factory per target of ffi/targets.def, in
// table order, then the plain functions; and _targets, the table itself.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <string>

#include "cholmod/engine.h"
#include "module/targets.h"
#include "klu/engine.h"
#include "spqr/engine.h"
#include "umfpack/engine.h"
#ifdef KORVANE_HAVE_MUMPS
#include "mumps/engine.h"
#endif
#include "module/arrays.h"
#include "module/controls.h"
#include "module/engines.h"
#include "sparse/panel.h"

namespace nb = nanobind;

namespace {

// The capsule carries the entry's address; it owns nothing (no destructor).
template <XLA_FFI_Error* (*Entry)(XLA_FFI_CallFrame*)>
nb::capsule entry_capsule() {
  // Entry is a template argument, so each target gets its own function without parameters or
  // state, which can be bound directly.
  return nb::capsule(reinterpret_cast<void*>(Entry));
}

// "Ai Aj Ax" as ("Ai", "Aj", "Ax").
nb::tuple words(const char* text) {
  nb::list out;
  std::string word;
  for (const char* c = text;; ++c) {
    if (*c == ' ' || *c == '\0') {
      if (!word.empty()) out.append(nb::str(word.c_str()));
      word.clear();
      if (*c == '\0') break;
    } else {
      word += *c;
    }
  }
  return nb::tuple(out);
}

}  // namespace

NB_MODULE(korvane_cpp, m) {
  m.doc() = "SuiteSparse sparse direct solvers (CHOLMOD, KLU, UMFPACK) as XLA FFI custom calls";
#define KORVANE_TARGET(name, engine, kind, handler, signature) \
  m.def(#name "_capsule", &entry_capsule<korvane::korvane_##name>);
#include "module/targets.def"
#undef KORVANE_TARGET
  m.def("set_lu_cache_size", &korvane::set_lu_cache_size, nb::arg("k"),
        "How many numeric factorizations KLU keeps per sparsity pattern (default 32); smaller trims at once.");
  m.def("set_umf_cache_size", &korvane::set_umf_cache_size, nb::arg("k"),
        "How many numeric factorizations UMFPACK keeps per sparsity pattern (default 32); smaller trims at once.");
  m.def("set_mumps_cache_size", &korvane::set_mumps_cache_size, nb::arg("k"),
        "How many MUMPS factorizations (one instance each) are kept per sparsity pattern (default 4); smaller "
        "trims at once.");
#ifdef KORVANE_HAVE_MUMPS
  m.attr("has_mumps") = true;
#else
  m.attr("has_mumps") = false;
#endif
  // (name, op attribute, token engine code, value types, built) per engine,
  // in the order of the token codes: the Python side checks its own table
  // of engines against it.
  nb::list engines;
  for (const auto& e : korvane::kEngineFacts) {
    nb::list dtypes;
    for (int k = 0; k < e.dtype_count; ++k) dtypes.append(e.dtypes[k]);
    engines.append(nb::make_tuple(nb::str(e.name.data(), e.name.size()), nb::str(e.op_attr.data(), e.op_attr.size()),
                                  e.token_code, nb::tuple(dtypes), e.built));
  }
  m.attr("_engines") = nb::tuple(engines);
  m.def("set_spqr_cache_size", &korvane::set_spqr_cache_size, nb::arg("k"),
        "How many SuiteSparseQR factorizations are kept per sparsity pattern (default 8); smaller trims at once.");
  m.def("set_token_cache_size", &korvane::set_token_cache_size, nb::arg("k"),
        "How many factor objects each engine holds (default 64): older tokens become stale and raise.");
  m.def("set_num_cache_size", &korvane::set_num_cache_size, nb::arg("k"),
        "How many CHOLMOD numeric factorizations are kept per sparsity pattern (default 8).");
  // Index arrays must already be int32: converting would wrap int64 and truncate floats.
  m.def("solve_np", &korvane::solve_np, nb::arg("Ai").noconvert(), nb::arg("Aj").noconvert(), nb::arg("Ax"),
        nb::arg("b"), nb::arg("mode"));
  m.def("logdet_np", &korvane::logdet_np, nb::arg("Ai").noconvert(), nb::arg("Aj").noconvert(), nb::arg("Ax"),
        nb::arg("n"));
  m.def("selinv_np", &korvane::selinv_np, nb::arg("Ai").noconvert(), nb::arg("Aj").noconvert(), nb::arg("Ax"),
        nb::arg("n"));
  m.def("factorization_count", &korvane::factorization_count,
        "Numeric factorizations done by all engines since the process started (a counter for tests and tuning).");
  m.def("clear_cache", &korvane::clear_cache,
        "Free every cached analysis and factorization of every engine; every factor token becomes stale.");
  m.def("cache_size", &korvane::cache_size, "How many sparsity patterns the caches hold, all engines together.");
  m.def("set_supernodal", &korvane::set_supernodal, nb::arg("s"),
        "CHOLMOD's factor form for new analyses: 0 simplicial, 1 automatic (default), 2 supernodal.");
  m.def("set_cache_memory_limit", &korvane::set_cache_memory_limit, nb::arg("nbytes"),
        "Byte budget for all cached numeric factorizations of all engines (negative: the default, "
        "half of physical memory).");
  m.def("cache_memory_limit", &korvane::get_cache_memory_limit,
        "The byte budget for cached numeric factorizations (see set_cache_memory_limit).");
  m.def("num_threads", &korvane::worker_budget,
        "Worker threads a batched call or a solve of many columns may use: KORVANE_NUM_THREADS, else the "
        "CPUs this process may use (its affinity mask and its cgroup's CPU quota).");
  m.def("cache_info", [] {
    nb::dict out;
    for (const auto& e : korvane::cache_info()) {
      nb::dict d;
      d["patterns"] = e.patterns;
      d["factorizations"] = e.factorizations;
      d["bytes"] = e.bytes;
      d["factorization_count"] = e.factorized;
      out[e.name] = d;
    }
    return out;
  }, "Per engine: patterns and factorizations held, their bytes, and factorizations done.");
  // (name, engine, kind, dtype) per target, in table order: korvane looks
  // targets up here. _target_calls, in the same order: None for a target of
  // the fixed table, else the (operands, results, attributes) names korvane
  // builds a call from (operand "matrix": Ai Aj Ax or token, by source).
  nb::list table, calls;
#define KORVANE_TARGET(name, engine, kind, handler, signature)                                                      \
  table.append(nb::make_tuple(#name, korvane::engine::kName, #kind, korvane::dtype_name(korvane::engine::kDtype))); \
  calls.append(nb::none());
#define KORVANE_LAYOUT_TARGET(name, engine, kind, handler, signature, operands, results, attributes)                 \
  table.append(nb::make_tuple(#name, korvane::engine::kName, #kind, korvane::dtype_name(korvane::engine::kDtype))); \
  calls.append(nb::make_tuple(words(operands), words(results), words(attributes)));
#include "module/targets.def"
#undef KORVANE_LAYOUT_TARGET
#undef KORVANE_TARGET
  m.attr("_targets") = nb::tuple(table);
  m.attr("_target_calls") = nb::tuple(calls);
}
