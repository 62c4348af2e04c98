// Signatures: the operands, results and attributes each kind of target
// declares, bound once per target for the execute stage, and the guard that
// keeps exceptions from crossing the C ABI.
#pragma once
#include <cstdint>
#include <exception>
#include <string>

#include "base/errors.h"

namespace korvane {

using S32 = ffi::Buffer<ffi::S32>;
using S64 = ffi::Buffer<ffi::S64>;
using S64Out = ffi::ResultBuffer<ffi::S64>;
using I64Span = ffi::Span<const int64_t>;
// Values and right-hand sides of engine E, and its real results (log-determinants).
template <class E>
using Values = ffi::Buffer<E::kDtype>;
template <class E>
using ValuesOut = ffi::ResultBuffer<E::kDtype>;
template <class E>
using Real = ffi::Buffer<E::kRealDtype>;
template <class E>
using RealOut = ffi::ResultBuffer<E::kRealDtype>;

// (Ai, Aj, Ax, b) -> x, with the solve attribute ("mode" or "trans").
template <class E>
auto coo_solve_signature(const char* attr) {
  return ffi::Ffi::Bind()
      .template Arg<S32>()
      .template Arg<S32>()
      .template Arg<Values<E>>()
      .template Arg<Values<E>>()
      .template Ret<Values<E>>()
      .template Attr<int64_t>(attr);
}
// (Ai, Aj, Ax) -> Out (a buffer type), of a matrix of order n.
template <class E, class Out>
auto coo_reduce_signature() {
  return ffi::Ffi::Bind()
      .template Arg<S32>()
      .template Arg<S32>()
      .template Arg<Values<E>>()
      .template Ret<Out>()
      .template Attr<int64_t>("n");
}
// (Ai, Aj, Ax, rhs...) -> (x..., [log det]) through chains of solve modes.
template <class E>
auto coo_chained_solve_signature() {
  return ffi::Ffi::Bind()
      .template Arg<S32>()
      .template Arg<S32>()
      .template Arg<Values<E>>()
      .RemainingArgs()
      .RemainingRets()
      .template Attr<I64Span>("mode_chain")
      .template Attr<I64Span>("chain_lens")
      .template Attr<int64_t>("want_logdet")
      .template Attr<int64_t>("n");
}
// (Ai, Aj, Ax) -> factor token.
template <class E>
auto coo_factor_signature() {
  return ffi::Ffi::Bind()
      .template Arg<S32>()
      .template Arg<S32>()
      .template Arg<Values<E>>()
      .template Ret<S64>()
      .template Attr<int64_t>("n");
}
// (token, b) -> x.
template <class E>
auto token_solve_signature(const char* attr) {
  return ffi::Ffi::Bind()
      .template Arg<S64>()
      .template Arg<Values<E>>()
      .template Ret<Values<E>>()
      .template Attr<int64_t>(attr);
}
// token -> log det.
template <class E>
auto token_reduce_signature() {
  return ffi::Ffi::Bind()
      .template Arg<S64>()
      .template Ret<Real<E>>();
}
// (Ai, Aj, Ax, C, b) -> (x, log det) of A +- C C'.
template <class E>
auto coo_update_solve_signature() {
  return ffi::Ffi::Bind()
      .template Arg<S32>()
      .template Arg<S32>()
      .template Arg<Values<E>>()
      .template Arg<Values<E>>()
      .template Arg<Values<E>>()
      .template Ret<Values<E>>()
      .template Ret<Real<E>>()
      .template Attr<int64_t>("mode")
      .template Attr<int64_t>("downdate");
}

// Targets that read their layout (ffi/layout.h): every operand and result
// through the remaining lists (their count depends on the source), then
// source, layout and throw, then the operation's own attributes.
inline auto layout_bind() {
  return ffi::Ffi::Bind()
      .RemainingArgs()
      .RemainingRets()
      .template Attr<int64_t>("source")
      .template Attr<int64_t>("layout")
      .template Attr<int64_t>("throw");
}
inline auto layout_signature(const char* attr) { return layout_bind().template Attr<int64_t>(attr); }
inline auto layout_signature(const char* attr, const char* other) {
  return layout_bind().template Attr<int64_t>(attr).template Attr<int64_t>(other);
}
// The chained solves: the rhs list, then mode_chain, chain_lens, want_logdet, n.
inline auto layout_chained_signature() {
  return layout_bind()
      .template Attr<I64Span>("mode_chain")
      .template Attr<I64Span>("chain_lens")
      .template Attr<int64_t>("want_logdet")
      .template Attr<int64_t>("n");
}

// Wraps a handler so that an unanticipated exception (memory exhaustion, a
// failing mutex) reaches the host as an internal error instead of unwinding
// through the C ABI.
template <auto Handler>
struct Guarded;

template <class... Args, ffi::Error (*Handler)(Args...)>
struct Guarded<Handler> {
  static ffi::Error call(Args... args) {
    try {
      return Handler(std::move(args)...);
    } catch (const std::exception& e) {
      return exception_failure(&e, "unexpected failure");
    } catch (...) {
      return exception_failure(nullptr, "unexpected failure");
    }
  }
};

}  // namespace korvane
