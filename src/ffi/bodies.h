// Handler bodies written once, generic over the engine. An engine E supplies
// the pattern and numeric types, its message prefix, the cached pattern and
// numeric lookups, the solve, the log-determinant and its token registry.
#pragma once
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ffi/families.h"
#include "sparse/token_registry.h"

namespace korvane {

// NaN fails the comparison and both infinities exceed the largest finite double, so one test
// rejects all three. A log-determinant of -inf, for example, gives fabs = inf and returns false.
inline bool is_finite(double v) { return std::fabs(v) <= 1.7976931348623157e308; }

template <class E>
std::string msg(const char* text) {
  return std::string(E::prefix) + text;
}

// Compares element counts only, not shapes. The bodies call it before any work so that later
// writes through the result pointer stay within its buffer.
template <class E>
ffi::Error check_count(size_t have, size_t need, const char* what) {
  if (have == need) return ffi::Error::Success();
  return invalid_argument(std::string(E::prefix) + what + " must have " + std::to_string(need) +
                          " elements, got " + std::to_string(have));
}

// Values handed to the pattern lookup: only the UMFPACK analysis uses them.
inline const double* analysis_values(const double* Ax, int64_t nnz, int64_t rows) {
  // The pointer is the start of Ax, so a batch is analysed with the values of its first row. With
  // no entries or no rows there is no first value to read: nnz = 5 with rows = 0 gives null.
  return (nnz >= 1 && rows >= 1) ? Ax : nullptr;
}

// The three COO operands must have one length.
template <class E>
ffi::Error same_length(const S32& Ai, const S32& Aj, const F64& Ax) {
  // Serves the unbatched bodies only; the batched ones have an Ax of batch * nnz values and
  // compare its dimensions themselves.
  const size_t nnz = Ai.element_count();
  if (Aj.element_count() != nnz || Ax.element_count() != nnz)
    return invalid_argument(msg<E>("Ai, Aj, Ax must have the same length"));
  return ffi::Error::Success();
}

// Rejects, before the pattern lookup sizes anything from n, a matrix whose
// empty row or column makes it fail the factorization anyway.
template <class E>
ffi::Error screen(const S32& Ai, const S32& Aj, int64_t n) {
  std::string message;
  // Malformed input becomes an invalid-argument error with the text screen_order wrote. An empty
  // row or column becomes an internal error, the same code a failed numeric factorization gets in
  // factorize.
  switch (screen_order(Ai.typed_data(), Aj.typed_data(), Ai.element_count(), n, E::prefix, message)) {
    case Screen::kOk:
      return ffi::Error::Success();
    case Screen::kBadInput:
      return invalid_argument(message);
    default:
      return internal_error(E::kEmptyRowOrColumn);
  }
}

// Pattern, then numeric factorization of one matrix, through the caches.
template <class E>
ffi::Error factorize(const S32& Ai, const S32& Aj, const F64& Ax, int64_t n, typename E::Held& out) {
  const int64_t nnz = Ai.element_count();
  // Screening must stay ahead of get_pattern, and the pattern ahead of the numeric lookup, which
  // takes it as an argument. A failure in the last step leaves out with a pattern but no numeric,
  // so callers must use out only on success.
  if (auto e = screen<E>(Ai, Aj, n); e.failure()) return e;
  std::string message;
  out.pattern = E::get_pattern(Ai.typed_data(), Aj.typed_data(), analysis_values(Ax.typed_data(), nnz, 1), nnz,
                               n, message);
  if (!out.pattern) return invalid_argument(message);
  out.numeric = E::get_numeric(*out.pattern, Ax.typed_data(), nnz, message);
  if (!out.numeric) return internal_error(message);
  return ffi::Error::Success();
}

// One pattern for a batch of value rows (batch, nnz), then each row's
// factorization through the numeric cache, handed to each(k, pattern, numeric).
template <class E, class Each>
ffi::Error for_each_batch_element(const S32& Ai, const S32& Aj, const F64& Ax, int64_t batch, int64_t n,
                                  Each&& each) {
  // Callers must have checked that Ax holds batch rows of nnz values, because the rows are found
  // by pointer arithmetic alone.
  const int64_t nnz = Ai.element_count();
  if (auto e = screen<E>(Ai, Aj, n); e.failure()) return e;
  std::string message;
  // Runs even for batch = 0, so a bad pattern is still reported when there is no row to factorize.
  auto pattern = E::get_pattern(Ai.typed_data(), Aj.typed_data(), analysis_values(Ax.typed_data(), nnz, batch),
                                nnz, n, message);
  if (!pattern) return invalid_argument(message);
  for (int64_t k = 0; k < batch; ++k) {
    // Row k starts at k * nnz: with nnz = 5, row 2 starts at value 10. The handle lives for one
    // iteration, so each must not keep the reference it is given.
    auto numeric = E::get_numeric(*pattern, Ax.typed_data() + k * nnz, nnz, message);
    if (!numeric) return internal_error(message);
    // The first failing row ends the batch; results that earlier rows wrote to the output stay
    // there.
    if (auto e = each(k, *pattern, *numeric); e.failure()) return e;
  }
  return ffi::Error::Success();
}

// Factorizes through the caches and solves in one call. Every check on shape, mode and result size
// comes first, so a malformed call costs no factorization.
template <class E>
ffi::Error coo_solve(S32 Ai, S32 Aj, F64 Ax, F64 b, F64Out x, int64_t op) {
  const auto bd = b.dimensions();
  if (bd.size() != 1 && bd.size() != 2) return invalid_argument(msg<E>("b must be 1D or 2D"));
  if (auto e = same_length<E>(Ai, Aj, Ax); e.failure()) return e;
  if (!E::valid_op(op)) return invalid_argument(msg<E>("invalid solve mode"));
  if (auto e = check_count<E>(x->element_count(), b.element_count(), "x"); e.failure()) return e;
  // The matrix order is taken from b, as there is no separate n operand: b of shape (100, 3) means
  // order 100 with 3 right-hand sides, and a 1D b means one.
  const int64_t n = bd[0];
  const int64_t nrhs = bd.size() == 2 ? bd[1] : 1;
  typename E::Held f;
  // f holds both pattern and numeric until the solve has returned.
  if (auto e = factorize<E>(Ai, Aj, Ax, n, f); e.failure()) return e;
  return E::solve(*f.pattern, *f.numeric, op, b.typed_data(), n, nrhs, x->typed_data());
}

template <class E>
ffi::Error coo_solve_batched(S32 Ai, S32 Aj, F64 Ax, F64 b, F64Out x, int64_t op) {
  const auto bd = b.dimensions();
  if (bd.size() != 2 && bd.size() != 3) return invalid_argument(msg<E>("batched b must be 2D or 3D"));
  const int64_t batch = bd[0], n = bd[1], nrhs = bd.size() == 3 ? bd[2] : 1;
  const int64_t nnz = Ai.element_count();
  const auto xd = Ax.dimensions();
  // Ties Ax to the batch size of b and the length of Ai, which keeps the k * nnz offsets in
  // for_each_batch_element inside Ax.
  if (xd.size() != 2 || xd[0] != batch || xd[1] != nnz)
    return invalid_argument(msg<E>("batched Ax must have shape (batch, nnz) matching b"));
  if ((int64_t)Aj.element_count() != nnz) return invalid_argument(msg<E>("Ai, Aj must have the same length"));
  if (!E::valid_op(op)) return invalid_argument(msg<E>("invalid solve mode"));
  if (auto e = check_count<E>(x->element_count(), b.element_count(), "x"); e.failure()) return e;
  // Counted in elements, not bytes, and shared by b and x: for b of shape (4, 100, 3) it is 300,
  // so system 2 starts at element 600 in both.
  const int64_t stride = n * nrhs;
  return for_each_batch_element<E>(Ai, Aj, Ax, batch, n, [&](int64_t k, auto& p, auto& num) {
    return E::solve(p, num, op, b.typed_data() + k * stride, n, nrhs, x->typed_data() + k * stride);
  });
}

// Turns a non-finite log-determinant into an error instead of a result. out is written on success
// only, so a failure leaves the caller's slot as it was.
template <class E>
ffi::Error finite_logdet(const typename E::Pattern& p, const typename E::Numeric& num, double* out) {
  const double value = E::log_abs_det(p, num);
  if (!is_finite(value)) return internal_error(msg<E>("matrix is singular"));
  *out = value;
  return ffi::Error::Success();
}

// With no b to give the order, n arrives as an argument here and in the other COO bodies that take
// no right-hand side.
template <class E>
ffi::Error coo_logdet(S32 Ai, S32 Aj, F64 Ax, F64Out out, int64_t n) {
  if (auto e = same_length<E>(Ai, Aj, Ax); e.failure()) return e;
  if (auto e = check_count<E>(out->element_count(), 1, "log-determinant result"); e.failure()) return e;
  typename E::Held f;
  if (auto e = factorize<E>(Ai, Aj, Ax, n, f); e.failure()) return e;
  return finite_logdet<E>(*f.pattern, *f.numeric, out->typed_data());
}

template <class E>
ffi::Error coo_logdet_batched(S32 Ai, S32 Aj, F64 Ax, F64Out out, int64_t n) {
  const int64_t nnz = Ai.element_count();
  const auto xd = Ax.dimensions();
  if (xd.size() != 2 || xd[1] != nnz) return invalid_argument(msg<E>("batched Ax must have shape (batch, nnz)"));
  if ((int64_t)Aj.element_count() != nnz) return invalid_argument(msg<E>("Ai, Aj must have the same length"));
  // The batch size comes from Ax itself, and the result must then have one element per row.
  const int64_t batch = xd[0];
  if (auto e = check_count<E>(out->element_count(), batch, "log-determinant result"); e.failure()) return e;
  return for_each_batch_element<E>(Ai, Aj, Ax, batch, n, [&](int64_t k, auto& p, auto& num) {
    return finite_logdet<E>(p, num, out->typed_data() + k);
  });
}

// Factorizes one matrix and hands its pattern and numeric to the registry, returning a token the
// token_* bodies can resolve later without Ai, Aj or Ax.
template <class E>
ffi::Error coo_factor(S32 Ai, S32 Aj, F64 Ax, S64Out token, int64_t n) {
  if (auto e = same_length<E>(Ai, Aj, Ax); e.failure()) return e;
  if (auto e = check_count<E>(token->element_count(), 2, "factor token result"); e.failure()) return e;
  typename E::Held f;
  if (auto e = factorize<E>(Ai, Aj, Ax, n, f); e.failure()) return e;
  // The move leaves f given up to the registry, so nothing below may use it.
  const uint64_t id = E::registry().issue(std::move(f));
  // The unsigned id travels as int64 and is cast back by the token bodies, which restores the same
  // bits.
  token->typed_data()[0] = static_cast<int64_t>(id);
  // The second word is always written as 0; the token bodies read only the first word of each
  // pair.
  token->typed_data()[1] = 0;
  return ffi::Error::Success();
}

// A held factor solves only right-hand sides of its own order; anything else
// would make the solver read and write past the ends of b and x.
template <class E>
ffi::Error check_order(const typename E::Pattern& p, int64_t n) {
  if (p.n == n) return ffi::Error::Success();
  return invalid_argument(std::string(E::prefix) + "b has " + std::to_string(n) +
                          " rows but the factor has order " + std::to_string(p.n));
}

// An id the registry cannot resolve is reported as an invalid argument, with the registry's own
// message.
template <class E>
ffi::Error resolve(uint64_t id, typename E::Held& held) {
  std::string message;
  if (!E::registry().resolve(id, held, message)) return invalid_argument(message);
  return ffi::Error::Success();
}

template <class E>
ffi::Error token_solve(S64 token, F64 b, F64Out x, int64_t op) {
  const auto bd = b.dimensions();
  if (bd.size() != 1 && bd.size() != 2) return invalid_argument(msg<E>("b must be 1D or 2D"));
  // Checks the rank and the total count, so a token of shape (1, 2) is accepted as well as (2).
  if (token.dimensions().size() < 1 || token.element_count() != 2)
    return invalid_argument(msg<E>("factor token must be int64[2]"));
  if (!E::valid_op(op)) return invalid_argument(msg<E>("invalid solve mode"));
  if (auto e = check_count<E>(x->element_count(), b.element_count(), "x"); e.failure()) return e;
  const int64_t n = bd[0], nrhs = bd.size() == 2 ? bd[1] : 1;
  typename E::Held held;
  if (auto e = resolve<E>(static_cast<uint64_t>(token.typed_data()[0]), held); e.failure()) return e;
  // The order is known only once the token is resolved, so this check cannot join those above, yet
  // it must precede the solve.
  if (auto e = check_order<E>(*held.pattern, n); e.failure()) return e;
  return E::solve(*held.pattern, *held.numeric, op, b.typed_data(), n, nrhs, x->typed_data());
}

template <class E>
ffi::Error token_solve_batched(S64 token, F64 b, F64Out x, int64_t op) {
  const auto bd = b.dimensions();
  if (bd.size() != 2 && bd.size() != 3) return invalid_argument(msg<E>("batched b must be 2D or 3D"));
  const int64_t batch = bd[0], n = bd[1], nrhs = bd.size() == 3 ? bd[2] : 1;
  const auto td = token.dimensions();
  // The rank tells the two forms apart, so batch = 2 is not ambiguous: shape (2, 2) is one token
  // per system, shape (2) is one token for all.
  const bool per_element = td.size() == 2 && td[0] == batch && td[1] == 2;
  const bool shared = td.size() == 1 && td[0] == 2;
  if (!per_element && !shared) return invalid_argument(msg<E>("token must be int64[2] or (batch, 2) matching b"));
  if (!E::valid_op(op)) return invalid_argument(msg<E>("invalid solve mode"));
  if (auto e = check_count<E>(x->element_count(), b.element_count(), "x"); e.failure()) return e;
  // An empty batch succeeds before any token is looked up, so a shared id is not checked in that
  // case.
  if (batch == 0) return ffi::Error::Success();
  std::vector<uint64_t> ids(per_element ? batch : 1);
  // Takes the first word of each pair: tokens 7, 0, 9, 0 give the ids 7 and 9. A shared token
  // fills the single slot.
  for (size_t k = 0; k < ids.size(); ++k) ids[k] = static_cast<uint64_t>(token.typed_data()[2 * k]);
  const int64_t stride = n * nrhs;
  typename E::Held held;
  for (int64_t k = 0; k < batch; ++k) {
    // Per-element tokens are resolved for each system. A shared token is resolved at k = 0 and
    // kept for the rest if the engine sets kResolveSharedOnce; otherwise it is resolved again for
    // each system.
    if (per_element || k == 0 || !E::kResolveSharedOnce) {
      // Starts each lookup from an empty handle rather than the previous system's factor.
      held = {};
      if (auto e = resolve<E>(ids[per_element ? k : 0], held); e.failure()) return e;
      if (auto e = check_order<E>(*held.pattern, n); e.failure()) return e;
    }
    auto e = E::solve(*held.pattern, *held.numeric, op, b.typed_data() + k * stride, n, nrhs,
                      x->typed_data() + k * stride);
    if (e.failure()) return e;
  }
  return ffi::Error::Success();
}

// Needs no order check, since no right-hand side has to match the factor.
template <class E>
ffi::Error token_logdet(S64 token, F64Out out) {
  if (token.dimensions().size() < 1 || token.element_count() != 2)
    return invalid_argument(msg<E>("factor token must be int64[2]"));
  if (auto e = check_count<E>(out->element_count(), 1, "log-determinant result"); e.failure()) return e;
  typename E::Held held;
  if (auto e = resolve<E>(static_cast<uint64_t>(token.typed_data()[0]), held); e.failure()) return e;
  return finite_logdet<E>(*held.pattern, *held.numeric, out->typed_data());
}

template <class E>
ffi::Error token_logdet_batched(S64 token, F64Out out) {
  const auto td = token.dimensions();
  // Unlike token_solve_batched, there is no shared form: a single token of shape (2) is rejected
  // here.
  if (td.size() != 2 || td[1] != 2) return invalid_argument(msg<E>("batched token must be (batch, 2)"));
  const int64_t batch = td[0];
  if (auto e = check_count<E>(out->element_count(), batch, "log-determinant result"); e.failure()) return e;
  std::vector<uint64_t> ids(batch);
  for (int64_t k = 0; k < batch; ++k) ids[k] = static_cast<uint64_t>(token.typed_data()[2 * k]);
  for (int64_t k = 0; k < batch; ++k) {
    // Declared inside the loop so that each factor's handle is dropped before the next is
    // resolved. A failure ends the batch with earlier results already written.
    typename E::Held held;
    if (auto e = resolve<E>(ids[k], held); e.failure()) return e;
    if (auto e = finite_logdet<E>(*held.pattern, *held.numeric, out->typed_data() + k); e.failure()) return e;
  }
  return ffi::Error::Success();
}

}  // namespace korvane
