// Signature families: the operands, results and attributes each target
// declares, bound once per target for the execute stage.
#pragma once
#include <cstdint>
#include <exception>
#include <string>

#include "ffi/errors.h"

namespace korvane {

using S32 = ffi::Buffer<ffi::S32>;
using S64 = ffi::Buffer<ffi::S64>;
using F64 = ffi::Buffer<ffi::F64>;
using F64Out = ffi::ResultBuffer<ffi::F64>;
using S64Out = ffi::ResultBuffer<ffi::S64>;
using I64Span = ffi::Span<const int64_t>;

inline auto coo_solve_family(const char* attr) {
  return ffi::Ffi::Bind().Arg<S32>().Arg<S32>().Arg<F64>().Arg<F64>().Ret<F64>().Attr<int64_t>(attr);
}
inline auto coo_reduce_family() {
  return ffi::Ffi::Bind().Arg<S32>().Arg<S32>().Arg<F64>().Ret<F64>().Attr<int64_t>("n");
}
inline auto coo_chained_solve_family() {
  return ffi::Ffi::Bind()
      .Arg<S32>()
      .Arg<S32>()
      .Arg<F64>()
      .RemainingArgs()
      .RemainingRets()
      .Attr<I64Span>("mode_chain")
      .Attr<I64Span>("chain_lens")
      .Attr<int64_t>("want_logdet")
      .Attr<int64_t>("n");
}
inline auto coo_factor_family() {
  return ffi::Ffi::Bind().Arg<S32>().Arg<S32>().Arg<F64>().Ret<S64>().Attr<int64_t>("n");
}
inline auto token_solve_family(const char* attr) {
  return ffi::Ffi::Bind().Arg<S64>().Arg<F64>().Ret<F64>().Attr<int64_t>(attr);
}
inline auto token_reduce_family() { return ffi::Ffi::Bind().Arg<S64>().Ret<F64>(); }
inline auto coo_update_solve_family() {
  return ffi::Ffi::Bind()
      .Arg<S32>()
      .Arg<S32>()
      .Arg<F64>()
      .Arg<F64>()
      .Arg<F64>()
      .Ret<F64>()
      .Ret<F64>()
      .Attr<int64_t>("mode")
      .Attr<int64_t>("downdate");
}

// Wraps a body so that an unanticipated exception (memory exhaustion, a
// failing mutex) reaches the host as an internal error instead of unwinding
// through the C ABI.
template <auto Body>
struct Guarded;

template <class... Args, ffi::Error (*Body)(Args...)>
struct Guarded<Body> {
  static ffi::Error call(Args... args) {
    try {
      return Body(std::move(args)...);
    } catch (const std::exception& e) {
      return internal_error(std::string("korvane: unexpected failure: ") + e.what());
    } catch (...) {
      return internal_error("korvane: unexpected failure");
    }
  }
};

}  // namespace korvane
