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
#include <type_traits>
#include <utility>
#include <vector>

#include "ffi/signatures.h"
#include "sparse/value_type.h"
#include "mpi/calls.h"
#include "mpi/memory.h"
#include "mpi/threads.h"

namespace nb = nanobind;

namespace korvane::mpi {

namespace {

// The buffers' value types: float64 and complex128, and float32 and
// complex64 (JAX without 64-bit mode), which are computed in double
// precision and rounded back, as the one-process engines do.
using Complex64 = ComplexF;
// Ties a buffer's value type to its XLA dtype, to the dtype of its real results (logabs) and to
// the type the calls compute in. The handlers and their bindings both draw on it, which keeps the
// two in step.
template <class V>
struct Dtype {
  static constexpr ffi::DataType kValue = ValueType<V>::kDtype, kReal = ValueType<V>::kRealDtype;
  using Wide = typename ValueType<V>::Wide;
};
template <class V>
using Buf = ffi::Buffer<Dtype<V>::kValue>;
// Handlers receive results in this form, while the bindings below declare the same result as
// Ret<Buf<V>>: the FFI layer turns a declared buffer into a result buffer when it decodes the
// call.
template <class V>
using Out = ffi::ResultBuffer<Dtype<V>::kValue>;
template <class V>
using RealOut = ffi::ResultBuffer<Dtype<V>::kReal>;
template <class V>
using W = typename Dtype<V>::Wide;

// An input in double precision: the buffer itself, or a widened copy.
template <class V>
class Wide {
 public:
  // For a type that is already double precision nothing is copied and data_ aliases the caller's
  // buffer. Otherwise data_ points into copy_. The pointer from get() is therefore good only while
  // both the buffer and this object live.
  Wide(const V* data, size_t count) : data_(nullptr) {
    if constexpr (std::is_same_v<V, W<V>>) {
      data_ = data;
    } else {
      copy_.assign(data, data + count);
      data_ = copy_.data();
    }
  }
  const W<V>* get() const { return data_; }

 private:
  const W<V>* data_;
  std::vector<W<V>> copy_;
};

// An output written in double precision and rounded into the buffer.
template <class V, class T = W<V>>
class Narrowed {
 public:
  Narrowed(V* out, size_t count) : out_(out), count_(count) {
    // At least one element, so that get() gives a real pointer even for an empty output. The
    // elements start at zero, which is what finish writes out if the call fails before storing
    // anything.
    if constexpr (!std::is_same_v<V, T>) copy_.resize(std::max<size_t>(count, 1));
  }
  T* get() {
    if constexpr (std::is_same_v<V, T>) {
      return out_;
    } else {
      return copy_.data();
    }
  }
  // Takes the call's result as its argument, so the call has already filled copy_ when the loop
  // rounds it into the buffer. The copy happens on an error too, and the error is passed on
  // unchanged. When V is already double precision the call wrote straight into the buffer and
  // nothing is left to do.
  ffi::Error finish(ffi::Error e) {
    if constexpr (!std::is_same_v<V, T>)
      for (size_t i = 0; i < count_; ++i) out_[i] = static_cast<V>(copy_[i]);
    return e;
  }

 private:
  V* out_;
  size_t count_;
  std::vector<T> copy_;
};

// Lengths that disagree read only the common part and are refused on every
// rank (through the call's agreement), never read past a buffer.
Entries entries(const S32& Ai, const S32& Aj, size_t values) {
  // With lengths 5, 5 and 4, nnz becomes 4 and the consistent flag below is false; with three
  // equal lengths it is true.
  const size_t nnz = std::min({Ai.element_count(), Aj.element_count(), values});
  return {Ai.typed_data(), Aj.typed_data(), static_cast<int64_t>(nnz),
          Ai.element_count() == nnz && Aj.element_count() == nnz && values == nnz};
}

// Handlers call this before casting kind to the Kind enum, so no value outside the three
// enumerators reaches the calls.
ffi::Error check_kind(int64_t kind) {
  if (kind < 0 || kind > 2) return invalid_argument("korvane(mumps-mpi): kind must be 0, 1 or 2");
  return ok();
}

// The parameters follow the order in which solve_signature binds them: arguments, results, then
// attributes. The two tokens carry no data and stay unnamed; they exist for the ordering of calls.
template <class V>
ffi::Error solve_handler(ffi::Token, S32 Ai, S32 Aj, Buf<V> Ax, Buf<V> b, Out<V> x, ffi::Result<ffi::Token>,
                         std::string_view call, int64_t context, int64_t kind, int64_t n, int64_t op) {
  KORVANE_RETURN_IF_ERROR(check_kind(kind));
  // b must have two dimensions because both are read below: dims[0] is this rank's number of rows
  // and dims[1] the number of right-hand sides.
  const auto dims = b.dimensions();
  if (dims.size() != 2) return invalid_argument("korvane(mumps-mpi): b must be (m, k)");
  const Wide<V> values(Ax.typed_data(), Ax.element_count()), rhs(b.typed_data(), b.element_count());
  Narrowed<V> out(x->typed_data(), x->element_count());
  return out.finish(solve<W<V>>(context, call, static_cast<Kind>(kind), n, static_cast<int>(op),
                                entries(Ai, Aj, Ax.element_count()), values.get(), rhs.get(), dims[0], dims[1],
                                out.get()));
}

// Two results of possibly different types: sign has the matrix's value type, logabs is real even
// for a complex matrix. Each gets its own one-element Narrowed.
template <class V>
ffi::Error slogdet_handler(ffi::Token, S32 Ai, S32 Aj, Buf<V> Ax, Out<V> sign, RealOut<V> logabs,
                           ffi::Result<ffi::Token>, std::string_view call, int64_t context, int64_t kind, int64_t n) {
  KORVANE_RETURN_IF_ERROR(check_kind(kind));
  const Wide<V> values(Ax.typed_data(), Ax.element_count());
  Narrowed<V> s(sign->typed_data(), 1);
  using R = std::remove_pointer_t<decltype(logabs->typed_data())>;
  Narrowed<R, double> l(logabs->typed_data(), 1);
  // Works from the inside out: slogdet fills both temporaries, then sign is rounded, then logabs,
  // and the call's error passes through both.
  return l.finish(s.finish(slogdet<W<V>>(context, call, static_cast<Kind>(kind), n,
                                         entries(Ai, Aj, Ax.element_count()), values.get(), s.get(), l.get())));
}

// Count picks the integer type of the result, since JAX without 64-bit mode has no int64 arrays.
// The call itself counts in int64_t, and the counts are cast afterwards.
template <class V, class Count>
ffi::Error inertia_handler(ffi::Token, S32 Ai, S32 Aj, Buf<V> Ax, ffi::ResultBuffer<Count::kType> out,
                           ffi::Result<ffi::Token>, std::string_view call, int64_t context, int64_t kind, int64_t n) {
  KORVANE_RETURN_IF_ERROR(check_kind(kind));
  const Wide<V> values(Ax.typed_data(), Ax.element_count());
  // Zeros to start with, because the loop below copies the counts out even when the call returns
  // an error.
  int64_t counts[3] = {0, 0, 0};
  ffi::Error e = inertia(context, call, static_cast<Kind>(kind), n, entries(Ai, Aj, Ax.element_count()),
                         values.get(), counts);
  for (int i = 0; i < 3; ++i) out->typed_data()[i] = static_cast<typename Count::Type>(counts[i]);
  return e;
}
struct Counts64 {
  static constexpr ffi::DataType kType = ffi::S64;
  using Type = int64_t;
};
struct Counts32 {
  static constexpr ffi::DataType kType = ffi::S32;
  using Type = int32_t;
};

// The result pairs with the entries by position: out[k] belongs to entry k, so the result buffer
// must be as long as Ax.
template <class V>
ffi::Error inverse_handler(ffi::Token, S32 Ai, S32 Aj, Buf<V> Ax, Out<V> out, ffi::Result<ffi::Token>,
                           std::string_view call, int64_t context, int64_t kind, int64_t n) {
  KORVANE_RETURN_IF_ERROR(check_kind(kind));
  const Wide<V> values(Ax.typed_data(), Ax.element_count());
  Narrowed<V> o(out->typed_data(), out->element_count());
  return o.finish(inverse_entries<W<V>>(context, call, static_cast<Kind>(kind), n,
                                        entries(Ai, Aj, Ax.element_count()), values.get(), o.get()));
}

// Takes no kind and no entries, since no matrix is involved. n is the number of rows over all
// ranks, while dims[0] is this rank's share of them.
template <class V>
ffi::Error gather_handler(ffi::Token, Buf<V> block, Out<V> out, ffi::Result<ffi::Token>,
                          std::string_view call, int64_t context, int64_t n) {
  const auto dims = block.dimensions();
  if (dims.size() != 2) return invalid_argument("korvane(mumps-mpi): the block must be (m, k)");
  const Wide<V> values(block.typed_data(), block.element_count());
  Narrowed<V> o(out->typed_data(), out->element_count());
  return o.finish(gather_rows<W<V>>(context, call, n, values.get(), dims[0], dims[1], o.get()));
}

// Must list the same things in the same order as solve_handler's parameters. context, kind, n and
// op are all int64_t, so swapping two of them here would still compile and hand the handler the
// wrong values. Attributes are looked up by name, so the strings must match those the caller
// passes.
template <class V>
auto solve_signature() {
  return ffi::Ffi::Bind()
      .Arg<ffi::Token>()
      .Arg<S32>()
      .Arg<S32>()
      .template Arg<Buf<V>>()
      .template Arg<Buf<V>>()
      .template Ret<Buf<V>>()
      .template Ret<ffi::Token>()
      .template Attr<std::string_view>("call")
      .template Attr<int64_t>("context")
      .template Attr<int64_t>("kind")
      .template Attr<int64_t>("n")
      .template Attr<int64_t>("op");
}

// The first half of a binding, shared by slogdet, inertia and inverse. The caller appends its own
// results and then passes the whole to reduce_attrs, which closes it.
template <class V>
auto reduce_signature() {  // Ai, Aj, Ax in; the outputs follow
  return ffi::Ffi::Bind().Arg<ffi::Token>().Arg<S32>().Arg<S32>().template Arg<Buf<V>>();
}

// Adds the result token and the common attributes. It has to come after the outputs are bound,
// because the handlers take the token as their last result. The binding's methods consume the
// object they are called on, hence the move from the named parameter.
template <class B>
auto reduce_attrs(B bound) {
  return std::move(bound).template Ret<ffi::Token>()
      .template Attr<std::string_view>("call")
      .template Attr<int64_t>("context")
      .template Attr<int64_t>("kind")
      .template Attr<int64_t>("n");
}

template <class V>
auto gather_signature() {
  return ffi::Ffi::Bind()
      .Arg<ffi::Token>()
      .template Arg<Buf<V>>()
      .template Ret<Buf<V>>()
      .template Ret<ffi::Token>()
      .template Attr<std::string_view>("call")
      .template Attr<int64_t>("context")
      .template Attr<int64_t>("n");
}

}  // namespace

// Defines four entry points for one value type, named by operation and suffix, such as
// mpi_solve_f64. The names must agree with the export list at the end of the module, which refers
// to these functions directly.
#define KORVANE_MPI_TARGETS(suffix, V, Counts)                                                                    \
  XLA_FFI_DEFINE_HANDLER_SYMBOL(mpi_solve_##suffix, Guarded<&solve_handler<V>>::call, solve_signature<V>());       \
  XLA_FFI_DEFINE_HANDLER_SYMBOL(                                                                                  \
      mpi_slogdet_##suffix, Guarded<&slogdet_handler<V>>::call,                                                   \
      reduce_attrs(reduce_signature<V>().template Ret<Buf<V>>().template Ret<ffi::Buffer<Dtype<V>::kReal>>()));   \
  XLA_FFI_DEFINE_HANDLER_SYMBOL(mpi_inverse_##suffix, Guarded<&inverse_handler<V>>::call,                        \
                                reduce_attrs(reduce_signature<V>().template Ret<Buf<V>>()));                      \
  XLA_FFI_DEFINE_HANDLER_SYMBOL(mpi_gather_##suffix, Guarded<&gather_handler<V>>::call, gather_signature<V>());

KORVANE_MPI_TARGETS(f64, double, Counts64)
KORVANE_MPI_TARGETS(c128, Complex, Counts64)
KORVANE_MPI_TARGETS(f32, float, Counts32)
KORVANE_MPI_TARGETS(c64, Complex64, Counts32)
#undef KORVANE_MPI_TARGETS
XLA_FFI_DEFINE_HANDLER_SYMBOL(mpi_inertia_f64, (Guarded<&inertia_handler<double, Counts64>>::call),
                              reduce_attrs(reduce_signature<double>().Ret<ffi::Buffer<ffi::S64>>()));
// Inertia is defined for the real types alone, outside the macro. The integer type in the binding
// must match the handler's Count: S32 with Counts32. The parentheses around Guarded keep the
// preprocessor from splitting the template arguments at their comma.
XLA_FFI_DEFINE_HANDLER_SYMBOL(mpi_inertia_f32, (Guarded<&inertia_handler<float, Counts32>>::call),
                              reduce_attrs(reduce_signature<float>().Ret<ffi::Buffer<ffi::S32>>()));

}  // namespace korvane::mpi

// Wraps the address of a handler as a capsule, the form in which JAX registers FFI targets. The
// capsule has no cleanup, since it refers to code and owns nothing.
template <XLA_FFI_Error* (*Entry)(XLA_FFI_CallFrame*)>
nb::capsule entry_capsule() {
  return nb::capsule(reinterpret_cast<void*>(Entry));
}

// Exposes two kinds of thing: plain functions that Python calls directly to manage contexts and
// process settings, and the targets dictionary of handlers, which XLA calls from compiled
// programs. Both reach a context through the id that open_context returns.
NB_MODULE(korvane_mpi_cpp, m) {
  m.doc() = "MUMPS over MPI as XLA FFI custom calls (korvane.mpi)";
  namespace k = korvane::mpi;
  m.def("set_blas_threads", &k::set_blas_threads, nb::arg("threads"),
        "Set the threads of every OpenBLAS loaded with MUMPS; returns how many libraries it set.");
  m.def("fix_mmap_threshold", &k::fix_mmap_threshold, nb::arg("bytes"),
        "Hold glibc's mmap threshold at bytes (no dynamic raising); returns whether it was set.");
  m.def("fix_mmap_threshold_from_second_factorization", &k::fix_mmap_threshold_from_second_factorization,
        nb::arg("bytes"), "Hold glibc's mmap threshold at bytes from the process's second factorization on.");
  m.def("library_version", &k::library_version, "The MPI library this module was built against.");
  m.def("open_context", &k::open_context, nb::arg("comm_handle"),
        "A context on a communicator (its C handle, which must outlive the context); returns its id.");
  m.def(
      "close_context",
      [](int64_t context, double timeout, bool clear_only) {
        // The call may wait for the other ranks, so other Python threads must be able to run
        // meanwhile. The result is turned into a Python string after this guard has taken the GIL
        // back.
        nb::gil_scoped_release release;
        return k::close_agreed(context, timeout, clear_only);
      },
      nb::arg("context"), nb::arg("timeout") = 0.0, nb::arg("clear_only") = false,
      "Collective, agreed first: free the context's MUMPS instances and forget it (or, clear_only, free them "
      "alone); returns '' or the error, after which the context is forgotten without collective work.");
  m.def(
      "refuse",
      [](int64_t context, std::string call, std::string message) {
        // call and message are C++ copies of the Python strings, so they can be read without the
        // GIL.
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
        // An unknown id gives False, the same answer as a context in good order.
        korvane::mpi::Context* c = k::find_context(context);
        if (!c) return false;
        // broken can be set by a call running on another thread, so it is read under the context's
        // lock.
        std::lock_guard<std::mutex> lock(c->lock);
        return !c->broken.empty();
      },
      nb::arg("context"), "Whether a rank closed the context while this one made another call (it is gone).");
  m.def("context_instances", &k::context_instances, nb::arg("context"),
        "How many MUMPS instances a context holds (-1: unknown context).");
  // Takes the pattern without values. noconvert makes nanobind refuse an array of another dtype or
  // layout, such as int64 indices, instead of quietly converting a copy.
  m.def(
      "analyse",
      [](int64_t context, std::string call, int64_t kind, int64_t n, nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig> Ai,
         nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig> Aj) {
        // With equal lengths ensured here, the Entries built below can take nnz from Ai alone and
        // leave consistent at its default, true.
        if (Ai.shape(0) != Aj.shape(0)) throw nb::value_error("Ai and Aj must have the same length");
        if (kind < 0 || kind > 2) throw nb::value_error("kind must be 0, 1 or 2");
        // The lambda is called at once and bounds the GIL release: the guard ends with it, so the
        // code below holds the GIL again when it builds the dictionary or raises.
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
// Uses the name twice, as the dictionary key and as the function in korvane::mpi, so a key can't
// drift from its handler. A new handler is visible to Python only once it is listed here.
#define KORVANE_MPI_EXPORT(name) targets[#name] = entry_capsule<k::name>();
  KORVANE_MPI_EXPORT(mpi_solve_f64) KORVANE_MPI_EXPORT(mpi_solve_c128)
  KORVANE_MPI_EXPORT(mpi_solve_f32) KORVANE_MPI_EXPORT(mpi_solve_c64)
  KORVANE_MPI_EXPORT(mpi_slogdet_f64) KORVANE_MPI_EXPORT(mpi_slogdet_c128)
  KORVANE_MPI_EXPORT(mpi_slogdet_f32) KORVANE_MPI_EXPORT(mpi_slogdet_c64)
  KORVANE_MPI_EXPORT(mpi_inverse_f64) KORVANE_MPI_EXPORT(mpi_inverse_c128)
  KORVANE_MPI_EXPORT(mpi_inverse_f32) KORVANE_MPI_EXPORT(mpi_inverse_c64)
  KORVANE_MPI_EXPORT(mpi_gather_f64) KORVANE_MPI_EXPORT(mpi_gather_c128)
  KORVANE_MPI_EXPORT(mpi_gather_f32) KORVANE_MPI_EXPORT(mpi_gather_c64)
  KORVANE_MPI_EXPORT(mpi_inertia_f64) KORVANE_MPI_EXPORT(mpi_inertia_f32)
#undef KORVANE_MPI_EXPORT
  m.attr("targets") = targets;
}
