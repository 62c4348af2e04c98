// korvane_mpi_cpp: MUMPS over MPI as XLA FFI custom calls. A separate
// extension from korvane_cpp: it links the MPI build of MUMPS and the real
// MPI library, which the one-process engine's fake MPI must never meet.
// Every target takes and returns an XLA token, so the calls of a program run
// once each, in program order, on every rank.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <complex>
#include <string_view>

#include "ffi/signatures.h"
#include "mpi/calls.h"

namespace nb = nanobind;

namespace korvane::mpi {

namespace {

template <class S>
struct Dtype;
template <>
struct Dtype<double> {
  static constexpr ffi::DataType kValue = ffi::F64;
};
template <>
struct Dtype<Complex> {
  static constexpr ffi::DataType kValue = ffi::C128;
};
template <class S>
using Buf = ffi::Buffer<Dtype<S>::kValue>;
template <class S>
using Out = ffi::ResultBuffer<Dtype<S>::kValue>;

// Lengths that disagree read only the common part and are refused on every
// rank (through the call's agreement), never read past a buffer.
Entries entries(const S32& Ai, const S32& Aj, size_t values) {
  const size_t nnz = std::min({Ai.element_count(), Aj.element_count(), values});
  return {Ai.typed_data(), Aj.typed_data(), static_cast<int64_t>(nnz),
          Ai.element_count() == nnz && Aj.element_count() == nnz && values == nnz};
}

ffi::Error check_kind(int64_t kind) {
  if (kind < 0 || kind > 2) return invalid_argument("korvane(mumps-mpi): kind must be 0, 1 or 2");
  return ok();
}

template <class S>
ffi::Error solve_handler(ffi::Token, S32 Ai, S32 Aj, Buf<S> Ax, Buf<S> b, Out<S> x, ffi::Result<ffi::Token>,
                         std::string_view call, int64_t context, int64_t kind, int64_t n, int64_t op) {
  KORVANE_RETURN_IF_ERROR(check_kind(kind));
  const auto dims = b.dimensions();
  if (dims.size() != 2) return invalid_argument("korvane(mumps-mpi): b must be (m, k)");
  return solve<S>(context, call, static_cast<Kind>(kind), n, static_cast<int>(op), entries(Ai, Aj, Ax.element_count()),
                  Ax.typed_data(), b.typed_data(), dims[0], dims[1], x->typed_data());
}

template <class S>
ffi::Error slogdet_handler(ffi::Token, S32 Ai, S32 Aj, Buf<S> Ax, Out<S> sign, ffi::ResultBuffer<ffi::F64> logabs,
                           ffi::Result<ffi::Token>, std::string_view call, int64_t context, int64_t kind, int64_t n) {
  KORVANE_RETURN_IF_ERROR(check_kind(kind));
  return slogdet<S>(context, call, static_cast<Kind>(kind), n, entries(Ai, Aj, Ax.element_count()), Ax.typed_data(),
                    sign->typed_data(), logabs->typed_data());
}

ffi::Error inertia_handler(ffi::Token, S32 Ai, S32 Aj, Buf<double> Ax, S64Out out, ffi::Result<ffi::Token>,
                           std::string_view call, int64_t context, int64_t kind, int64_t n) {
  KORVANE_RETURN_IF_ERROR(check_kind(kind));
  return inertia(context, call, static_cast<Kind>(kind), n, entries(Ai, Aj, Ax.element_count()), Ax.typed_data(),
                 out->typed_data());
}

template <class S>
ffi::Error inverse_handler(ffi::Token, S32 Ai, S32 Aj, Buf<S> Ax, Out<S> out, ffi::Result<ffi::Token>,
                           std::string_view call, int64_t context, int64_t kind, int64_t n) {
  KORVANE_RETURN_IF_ERROR(check_kind(kind));
  return inverse_entries<S>(context, call, static_cast<Kind>(kind), n, entries(Ai, Aj, Ax.element_count()), Ax.typed_data(),
                            out->typed_data());
}

template <class S>
ffi::Error gather_handler(ffi::Token, Buf<S> block, Out<S> out, ffi::Result<ffi::Token>,
                          std::string_view call, int64_t context, int64_t n) {
  const auto dims = block.dimensions();
  if (dims.size() != 2) return invalid_argument("korvane(mumps-mpi): the block must be (m, k)");
  return gather_rows<S>(context, call, n, block.typed_data(), dims[0], dims[1], out->typed_data());
}

template <class S>
auto solve_signature() {
  return ffi::Ffi::Bind()
      .Arg<ffi::Token>()
      .Arg<S32>()
      .Arg<S32>()
      .template Arg<Buf<S>>()
      .template Arg<Buf<S>>()
      .template Ret<Buf<S>>()
      .template Ret<ffi::Token>()
      .template Attr<std::string_view>("call")
      .template Attr<int64_t>("context")
      .template Attr<int64_t>("kind")
      .template Attr<int64_t>("n")
      .template Attr<int64_t>("op");
}

}  // namespace

#define KORVANE_MPI_REDUCE(values, ...)                                                              \
  ffi::Ffi::Bind().Arg<ffi::Token>().Arg<S32>().Arg<S32>().Arg<values>() __VA_ARGS__.Ret<ffi::Token>() \
      .Attr<std::string_view>("call").Attr<int64_t>("context").Attr<int64_t>("kind").Attr<int64_t>("n")

XLA_FFI_DEFINE_HANDLER_SYMBOL(mpi_solve_f64, Guarded<&solve_handler<double>>::call, solve_signature<double>());
XLA_FFI_DEFINE_HANDLER_SYMBOL(mpi_solve_c128, Guarded<&solve_handler<Complex>>::call, solve_signature<Complex>());
XLA_FFI_DEFINE_HANDLER_SYMBOL(mpi_slogdet_f64, Guarded<&slogdet_handler<double>>::call,
                              KORVANE_MPI_REDUCE(Buf<double>, .Ret<Buf<double>>().Ret<ffi::Buffer<ffi::F64>>()));
XLA_FFI_DEFINE_HANDLER_SYMBOL(mpi_slogdet_c128, Guarded<&slogdet_handler<Complex>>::call,
                              KORVANE_MPI_REDUCE(Buf<Complex>, .Ret<Buf<Complex>>().Ret<ffi::Buffer<ffi::F64>>()));
XLA_FFI_DEFINE_HANDLER_SYMBOL(mpi_inertia_f64, Guarded<&inertia_handler>::call,
                              KORVANE_MPI_REDUCE(Buf<double>, .Ret<S64>()));
XLA_FFI_DEFINE_HANDLER_SYMBOL(mpi_inverse_f64, Guarded<&inverse_handler<double>>::call,
                              KORVANE_MPI_REDUCE(Buf<double>, .Ret<Buf<double>>()));
XLA_FFI_DEFINE_HANDLER_SYMBOL(mpi_inverse_c128, Guarded<&inverse_handler<Complex>>::call,
                              KORVANE_MPI_REDUCE(Buf<Complex>, .Ret<Buf<Complex>>()));
XLA_FFI_DEFINE_HANDLER_SYMBOL(mpi_gather_f64, Guarded<&gather_handler<double>>::call,
                              ffi::Ffi::Bind().Arg<ffi::Token>().Arg<Buf<double>>().Ret<Buf<double>>()
                                  .Ret<ffi::Token>().Attr<std::string_view>("call").Attr<int64_t>("context").Attr<int64_t>("n"));
XLA_FFI_DEFINE_HANDLER_SYMBOL(mpi_gather_c128, Guarded<&gather_handler<Complex>>::call,
                              ffi::Ffi::Bind().Arg<ffi::Token>().Arg<Buf<Complex>>().Ret<Buf<Complex>>()
                                  .Ret<ffi::Token>().Attr<std::string_view>("call").Attr<int64_t>("context").Attr<int64_t>("n"));
#undef KORVANE_MPI_REDUCE

}  // namespace korvane::mpi

template <XLA_FFI_Error* (*Entry)(XLA_FFI_CallFrame*)>
nb::capsule entry_capsule() {
  return nb::capsule(reinterpret_cast<void*>(Entry));
}

NB_MODULE(korvane_mpi_cpp, m) {
  m.doc() = "MUMPS over MPI as XLA FFI custom calls (korvane.mpi)";
  namespace k = korvane::mpi;
  m.def("library_version", &k::library_version, "The MPI library this module was built against.");
  m.def("open_context", &k::open_context, nb::arg("comm_handle"),
        "A context on a communicator (its C handle, which must outlive the context); returns its id.");
  m.def(
      "close_context",
      [](int64_t context, double timeout, bool clear_only) {
        nb::gil_scoped_release release;
        return k::close_agreed(context, timeout, clear_only);
      },
      nb::arg("context"), nb::arg("timeout") = 0.0, nb::arg("clear_only") = false,
      "Collective, agreed first: free the context's MUMPS instances and forget it (or, clear_only, free them "
      "alone); returns '' or the error, after which the context is forgotten without collective work.");
  m.def(
      "refuse",
      [](int64_t context, std::string call, std::string message) {
        nb::gil_scoped_release release;
        return k::refuse(context, call, message);
      },
      nb::arg("context"), nb::arg("call"), nb::arg("message"),
      "Collective: this rank's checks refused the call; the paired call on every rank fails with the message "
      "returned.");
  m.def("set_context_capacity", &k::set_context_capacity, nb::arg("context"), nb::arg("capacity"),
        "Collective: how many MUMPS instances (patterns) a context keeps per value type.");
  m.def(
      "context_broken",
      [](int64_t context) {
        korvane::mpi::Context* c = k::find_context(context);
        if (!c) return false;
        std::lock_guard<std::mutex> lock(c->lock);
        return !c->broken.empty();
      },
      nb::arg("context"), "Whether a rank closed the context while this one made another call (it is gone).");
  m.def("context_instances", &k::context_instances, nb::arg("context"),
        "How many MUMPS instances a context holds (-1: unknown context).");
  m.def(
      "analyse",
      [](int64_t context, std::string call, int64_t kind, int64_t n, nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig> Ai,
         nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig> Aj) {
        if (Ai.shape(0) != Aj.shape(0)) throw nb::value_error("Ai and Aj must have the same length");
        if (kind < 0 || kind > 2) throw nb::value_error("kind must be 0, 1 or 2");
        auto result = [&] {
          nb::gil_scoped_release release;  // collective: other Python threads may run meanwhile
          return k::analyse(context, call, static_cast<k::Kind>(kind), n,
                            {Ai.data(), Aj.data(), static_cast<int64_t>(Ai.shape(0))});
        }();
        if (result.has_error()) throw nb::value_error(std::string(std::move(result).error().message()).c_str());
        const auto& p = result.value();
        nb::dict out;
        out["max_megabytes"] = p.max_megabytes;
        out["total_megabytes"] = p.total_megabytes;
        out["flops"] = p.flops;
        out["factor_entries"] = p.factor_entries;
        return out;
      },
      nb::arg("context"), nb::arg("call"), nb::arg("kind"), nb::arg("n"), nb::arg("Ai").noconvert(), nb::arg("Aj").noconvert(),
      "Collective: MUMPS's analysis alone of the ranks' entries and its predictions for a factorization.");
  nb::dict targets;
  targets["mpi_solve_f64"] = entry_capsule<k::mpi_solve_f64>();
  targets["mpi_solve_c128"] = entry_capsule<k::mpi_solve_c128>();
  targets["mpi_slogdet_f64"] = entry_capsule<k::mpi_slogdet_f64>();
  targets["mpi_slogdet_c128"] = entry_capsule<k::mpi_slogdet_c128>();
  targets["mpi_inertia_f64"] = entry_capsule<k::mpi_inertia_f64>();
  targets["mpi_inverse_f64"] = entry_capsule<k::mpi_inverse_f64>();
  targets["mpi_inverse_c128"] = entry_capsule<k::mpi_inverse_c128>();
  targets["mpi_gather_f64"] = entry_capsule<k::mpi_gather_f64>();
  targets["mpi_gather_c128"] = entry_capsule<k::mpi_gather_c128>();
  m.attr("targets") = targets;
}
