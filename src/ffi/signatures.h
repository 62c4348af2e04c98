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
// token -> counts (int64).
inline auto token_count_signature() {
  return ffi::Ffi::Bind()
      .template Arg<S64>()
      .template Ret<S64>();
}
// (Ai, Aj, Ax) -> (sign of det, ln |det|), of a matrix of order n. The sign
// has the values' type (a unit phase for complex values).
template <class E>
auto coo_slogdet_signature() {
  return ffi::Ffi::Bind()
      .template Arg<S32>()
      .template Arg<S32>()
      .template Arg<Values<E>>()
      .template Ret<Values<E>>()
      .template Ret<Real<E>>()
      .template Attr<int64_t>("n");
}
// (Ai, Aj, Ax) -> (one value per entry, log det): the same operands.
template <class E>
auto coo_entries_logdet_signature() {
  return coo_slogdet_signature<E>();
}
// (Ai, Aj, Ax) -> (one value per entry, sign of det, ln |det|, trusted).
template <class E>
auto coo_entries_slogdet_signature() {
  return ffi::Ffi::Bind()
      .template Arg<S32>()
      .template Arg<S32>()
      .template Arg<Values<E>>()
      .template Ret<Values<E>>()
      .template Ret<Values<E>>()
      .template Ret<Real<E>>()
      .template Ret<ffi::Buffer<ffi::S32>>()
      .template Attr<int64_t>("n");
}
// token -> (sign of det, ln |det|).
template <class E>
auto token_slogdet_signature() {
  return ffi::Ffi::Bind().template Arg<S64>().template Ret<Values<E>>().template Ret<Real<E>>();
}
// (Ai, Aj, Ax, dAx) -> (z, dz) of a matrix of order n.
template <class E>
auto coo_tangent_signature() {
  return ffi::Ffi::Bind()
      .template Arg<S32>()
      .template Arg<S32>()
      .template Arg<Values<E>>()
      .template Arg<Values<E>>()
      .template Ret<Values<E>>()
      .template Ret<Values<E>>()
      .template Attr<int64_t>("n")
      .template Attr<int64_t>("fold");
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
