// Handlers written once, generic over the engine policy E (see
// sparse/engine_policy.h): they decode and check a call's buffers, find the
// pattern and factorization through the caches, and hand the work to E.
#pragma once
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ffi/signatures.h"
#include "sparse/coo.h"
#include "sparse/finite.h"
#include "sparse/inverse_norm.h"
#include "sparse/panel.h"
#include "sparse/token_registry.h"
#include "sparse/value_type.h"

namespace korvane {

template <class E>
std::string msg(const char* text) {
  return std::string(E::prefix) + text;
}

template <class E>
ffi::Error check_count(size_t have, size_t need, const char* what) {
  if (have == need) return ok();
  return invalid_argument(std::string(E::prefix) + what + " must have " + std::to_string(need) + " elements, got " +
                          std::to_string(have));
}

// Values handed to the pattern lookup: only the UMFPACK analysis uses them.
template <class T>
const T* analysis_values(const T* Ax, int64_t nnz, int64_t rows) {
  return (nnz >= 1 && rows >= 1) ? Ax : nullptr;
}

// The three COO operands must have one length.
template <class E>
ffi::Error same_length(const S32& Ai, const S32& Aj, const Values<E>& Ax) {
  const size_t nnz = Ai.element_count();
  if (Aj.element_count() != nnz || Ax.element_count() != nnz)
    return invalid_argument(msg<E>("Ai, Aj, Ax must have the same length"));
  return ok();
}

// The pattern of (Ai, Aj, n), after screening out, before anything is sized
// from n, a matrix whose empty row or column fails the factorization anyway.
template <class E>
using WideOf = typename E::Wide;

// A call's values or right-hand sides in the library's type (no copy unless
// E is a narrower value type).
template <class E, class Buf>
const WideOf<E>* wide_in(Buf& buffer, std::vector<WideOf<E>>& store) {
  return widen<WideOf<E>>(buffer.typed_data(), static_cast<int64_t>(buffer.element_count()), store);
}

template <class E>
using WideResult = WideOut<WideOf<E>, typename E::Scalar>;

template <class E>
ffi::ErrorOr<std::shared_ptr<typename E::Pattern>> find_pattern(const S32& Ai, const S32& Aj,
                                                                 const WideOf<E>* values, int64_t n) {
  const int64_t nnz = Ai.element_count();
  KORVANE_RETURN_IF_ERROR(
      screen_order(Ai.typed_data(), Aj.typed_data(), nnz, n, E::prefix, E::kEmptyRowOrColumn, fewest_entries<E>(n)));
  return E::find_pattern(Ai.typed_data(), Aj.typed_data(), values, nnz, n);
}

// Pattern, then numeric factorization of one matrix, through the caches.
template <class E>
ffi::ErrorOr<typename E::Held> factorize(const S32& Ai, const S32& Aj, const WideOf<E>* Ax, int64_t n) {
  const int64_t nnz = Ai.element_count();
  typename E::Held held;
  KORVANE_ASSIGN_OR_RETURN(held.pattern, find_pattern<E>(Ai, Aj, analysis_values(Ax, nnz, 1), n));
  KORVANE_ASSIGN_OR_RETURN(held.numeric, cached_numeric<E>(*held.pattern, Ax, nnz));
  return held;
}

// The same for a call's Ax buffer.
template <class E>
ffi::ErrorOr<typename E::Held> factorize(const S32& Ai, const S32& Aj, Values<E>& Ax, int64_t n) {
  std::vector<WideOf<E>> store;
  return factorize<E>(Ai, Aj, wide_in<E>(Ax, store), n);
}

// The batch of value rows Ax (batch, nnz) of one pattern (Ai, Aj).
template <class E>
ffi::ErrorOr<int64_t> batch_rows(const S32& Ai, const S32& Aj, const Values<E>& Ax) {
  const int64_t nnz = Ai.element_count();
  const auto xd = Ax.dimensions();
  if (xd.size() != 2 || xd[1] != nnz) return invalid_argument(msg<E>("batched Ax must have shape (batch, nnz)"));
  if ((int64_t)Aj.element_count() != nnz) return invalid_argument(msg<E>("Ai, Aj must have the same length"));
  return xd[0];
}

// One pattern for a batch of value rows (batch, nnz), then each row's
// factorization through the numeric cache, handed to each(k, pattern, numeric).
// each(k, pattern, numeric) takes the shared references (to hold them).
template <class E, class Each>
ffi::Error for_each_batch_factorization(const S32& Ai, const S32& Aj, Values<E>& Ax_buffer, int64_t batch,
                                        int64_t n, Each&& each) {
  const int64_t nnz = Ai.element_count();
  std::vector<WideOf<E>> store;
  const WideOf<E>* Ax = wide_in<E>(Ax_buffer, store);
  std::shared_ptr<typename E::Pattern> pattern;
  KORVANE_ASSIGN_OR_RETURN(pattern, find_pattern<E>(Ai, Aj, analysis_values(Ax, nnz, batch), n));
  // Elements are independent: they run on the workers, sharing the pattern
  // and its caches, each writing its own slice of the results.
  return for_each_element(batch, [&](int64_t k) -> ffi::Error {
    KORVANE_ASSIGN_OR_RETURN(auto numeric, cached_numeric<E>(*pattern, Ax + k * nnz, nnz));
    return each(k, pattern, numeric);
  });
}

template <class E, class Each>
ffi::Error for_each_batch_element(const S32& Ai, const S32& Aj, Values<E>& Ax_buffer, int64_t batch, int64_t n,
                                  Each&& each) {
  return for_each_batch_factorization<E>(Ai, Aj, Ax_buffer, batch, n, [&](int64_t k, auto& pattern, auto& numeric) {
    return each(k, *pattern, *numeric);
  });
}

template <class E>
ffi::Error coo_solve(S32 Ai, S32 Aj, Values<E> Ax, Values<E> b, ValuesOut<E> x, int64_t op) {
  const auto bd = b.dimensions();
  if (bd.size() != 1 && bd.size() != 2) return invalid_argument(msg<E>("b must be 1D or 2D"));
  KORVANE_RETURN_IF_ERROR(same_length<E>(Ai, Aj, Ax));
  if (!E::valid_op(op)) return invalid_argument(msg<E>("invalid solve mode"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(x->element_count(), b.element_count(), "x"));
  const int64_t n = bd[0];
  const int64_t nrhs = bd.size() == 2 ? bd[1] : 1;
  typename E::Held f;
  KORVANE_ASSIGN_OR_RETURN(f, factorize<E>(Ai, Aj, Ax, n));
  std::vector<WideOf<E>> b_store;
  WideResult<E> xw(x->typed_data(), x->element_count());
  KORVANE_RETURN_IF_ERROR(E::solve(*f.pattern, *f.numeric, op, wide_in<E>(b, b_store), n, nrhs, xw.data(), nrhs));
  xw.commit();
  return ok();
}

template <class E>
ffi::Error coo_solve_batched(S32 Ai, S32 Aj, Values<E> Ax, Values<E> b, ValuesOut<E> x, int64_t op) {
  const auto bd = b.dimensions();
  if (bd.size() != 2 && bd.size() != 3) return invalid_argument(msg<E>("batched b must be 2D or 3D"));
  const int64_t batch = bd[0], n = bd[1], nrhs = bd.size() == 3 ? bd[2] : 1;
  const int64_t nnz = Ai.element_count();
  const auto xd = Ax.dimensions();
  if (xd.size() != 2 || xd[0] != batch || xd[1] != nnz)
    return invalid_argument(msg<E>("batched Ax must have shape (batch, nnz) matching b"));
  if ((int64_t)Aj.element_count() != nnz) return invalid_argument(msg<E>("Ai, Aj must have the same length"));
  if (!E::valid_op(op)) return invalid_argument(msg<E>("invalid solve mode"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(x->element_count(), b.element_count(), "x"));
  const int64_t stride = n * nrhs;
  std::vector<WideOf<E>> b_store;
  const WideOf<E>* bw = wide_in<E>(b, b_store);
  WideResult<E> xw(x->typed_data(), x->element_count());
  KORVANE_RETURN_IF_ERROR(for_each_batch_element<E>(Ai, Aj, Ax, batch, n, [&](int64_t k, auto& p, auto& num) {
    return E::solve(p, num, op, bw + k * stride, n, nrhs, xw.data() + k * stride, nrhs);
  }));
  xw.commit();
  return ok();
}

// Right-hand sides stacked on a leading axis, b (batch, n) or (batch, n, k),
// all for one matrix: one solve of batch * k columns, read and written where
// they lie (vmap's layout for a batch of right-hand sides, with no
// transposes around the call).
template <class E>
ffi::Error stacked_dims(Values<E>& b, ValuesOut<E>& x, int64_t op, int64_t& batch, int64_t& n,
                        int64_t& ld) {
  const auto bd = b.dimensions();
  if (bd.size() != 2 && bd.size() != 3) return invalid_argument(msg<E>("stacked b must be 2D or 3D"));
  if (!E::valid_op(op)) return invalid_argument(msg<E>("invalid solve mode"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(x->element_count(), b.element_count(), "x"));
  batch = bd[0];
  n = bd[1];
  ld = bd.size() == 3 ? bd[2] : 1;
  return ok();
}

template <class E>
ffi::Error solve_stacked(typename E::Held& f, Values<E>& b, ValuesOut<E>& x, int64_t op, int64_t batch, int64_t n,
                         int64_t ld) {
  if (batch == 0 || ld == 0) return ok();
  std::vector<WideOf<E>> b_store;
  WideResult<E> xw(x->typed_data(), x->element_count());
  KORVANE_RETURN_IF_ERROR(E::solve(*f.pattern, *f.numeric, op, wide_in<E>(b, b_store), n, batch * ld, xw.data(), ld));
  xw.commit();
  return ok();
}

// The matrix from its COO entries Ax (nnz,).
template <class E>
ffi::Error coo_solve_stacked(S32 Ai, S32 Aj, Values<E> Ax, Values<E> b, ValuesOut<E> x, int64_t op) {
  int64_t batch, n, ld;
  KORVANE_RETURN_IF_ERROR(stacked_dims<E>(b, x, op, batch, n, ld));
  KORVANE_RETURN_IF_ERROR(same_length<E>(Ai, Aj, Ax));
  if (Ax.dimensions().size() != 1) return invalid_argument(msg<E>("stacked solve takes one Ax of shape (nnz,)"));
  typename E::Held f;
  KORVANE_ASSIGN_OR_RETURN(f, factorize<E>(Ai, Aj, Ax, n));
  return solve_stacked<E>(f, b, x, op, batch, n, ld);
}

template <class E, class R>
ffi::Error finite_logdet(const typename E::Pattern& p, const typename E::Numeric& num, R* out) {
  const double value = E::log_abs_det(p, num);
  if (!is_finite(value)) return internal_error(msg<E>("matrix is singular"));
  *out = static_cast<R>(value);
  return ok();
}

// A few numbers of a matrix (count of them in out), step(pattern, numeric,
// out) computes them from the cached factorization of the COO input or of a
// token's held factor.
template <class E, class Out, class Step>
ffi::Error coo_scalar(S32& Ai, S32& Aj, Values<E>& Ax, Out& out, int64_t n, const char* what, Step step,
                      size_t count = 1) {
  KORVANE_RETURN_IF_ERROR(same_length<E>(Ai, Aj, Ax));
  KORVANE_RETURN_IF_ERROR(check_count<E>(out->element_count(), count, what));
  typename E::Held f;
  KORVANE_ASSIGN_OR_RETURN(f, factorize<E>(Ai, Aj, Ax, n));
  return step(*f.pattern, *f.numeric, out->typed_data());
}

template <class E, class Out, class Step>
ffi::Error token_scalar(S64& token, Out& out, const char* what, Step step, size_t count = 1) {
  if (token.dimensions().size() < 1 || token.element_count() != 2)
    return invalid_argument(msg<E>("factor token must be int64[2]"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(out->element_count(), count, what));
  typename E::Held held;
  KORVANE_ASSIGN_OR_RETURN(held, resolve_token<E>(token.typed_data()));
  return step(*held.pattern, *held.numeric, out->typed_data());
}

template <class E>
ffi::Error coo_logdet(S32 Ai, S32 Aj, Values<E> Ax, RealOut<E> out, int64_t n) {
  return coo_scalar<E>(Ai, Aj, Ax, out, n, "log-determinant result",
                       [](auto& p, auto& num, auto* r) { return finite_logdet<E>(p, num, r); });
}

template <class E>
ffi::Error coo_logdet_batched(S32 Ai, S32 Aj, Values<E> Ax, RealOut<E> out, int64_t n) {
  const int64_t nnz = Ai.element_count();
  int64_t batch = 0;
  KORVANE_ASSIGN_OR_RETURN(batch, batch_rows<E>(Ai, Aj, Ax));
  KORVANE_RETURN_IF_ERROR(check_count<E>(out->element_count(), batch, "log-determinant result"));
  return for_each_batch_element<E>(Ai, Aj, Ax, batch, n, [&](int64_t k, auto& p, auto& num) {
    return finite_logdet<E>(p, num, out->typed_data() + k);
  });
}

// A singular matrix has slogdet (0, -inf), as jnp.linalg.slogdet has it.
template <class T, class R>
ffi::Error write_singular(T* sign, R* logabs) {
  *sign = T(0);
  *logabs = -std::numeric_limits<R>::infinity();
  return ok();
}

// Sign (a unit phase for complex values) and ln |det| of a factorization. A
// zero pivot is singular; a non-finite log with a nonzero sign (an
// overflowed pivot) is an error, not a plausible (0, -inf).
template <class E, class T, class R>
ffi::Error write_slogdet(const typename E::Pattern& p, const typename E::Numeric& num, T* sign, R* logabs) {
  const auto s = E::sign_of_det(p, num);
  if (s == decltype(s)(0)) return write_singular(sign, logabs);
  KORVANE_RETURN_IF_ERROR(finite_logdet<E>(p, num, logabs));
  *sign = static_cast<T>(s);
  return ok();
}

template <class E>
ffi::Error coo_slogdet(S32 Ai, S32 Aj, Values<E> Ax, ValuesOut<E> sign, RealOut<E> logabs, int64_t n) {
  KORVANE_RETURN_IF_ERROR(same_length<E>(Ai, Aj, Ax));
  KORVANE_RETURN_IF_ERROR(check_count<E>(sign->element_count(), 1, "sign result"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(logabs->element_count(), 1, "log-determinant result"));
  auto f = factorize<E>(Ai, Aj, Ax, n);
  if (f.has_error()) {
    // Only the factorization's own singular failure means det A = 0.
    if (f.error().message() != E::kEmptyRowOrColumn) return std::move(f).error();
    return write_singular(sign->typed_data(), logabs->typed_data());
  }
  return write_slogdet<E>(*f->pattern, *f->numeric, sign->typed_data(), logabs->typed_data());
}

template <class E>
ffi::Error token_slogdet(S64 token, ValuesOut<E> sign, RealOut<E> logabs) {
  if (token.dimensions().size() < 1 || token.element_count() != 2)
    return invalid_argument(msg<E>("factor token must be int64[2]"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(sign->element_count(), 1, "sign result"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(logabs->element_count(), 1, "log-determinant result"));
  KORVANE_ASSIGN_OR_RETURN(auto held, resolve_token<E>(token.typed_data()));
  return write_slogdet<E>(*held.pattern, *held.numeric, sign->typed_data(), logabs->typed_data());
}

// One value per COO entry, step(pattern, numeric, nnz, out) computes them
// from the cached factorization (in the library's type).
template <class E, class Step>
ffi::Error coo_entries(S32& Ai, S32& Aj, Values<E>& Ax, ValuesOut<E>& out, int64_t n, const char* what, Step step) {
  KORVANE_RETURN_IF_ERROR(same_length<E>(Ai, Aj, Ax));
  const int64_t nnz = Ai.element_count();
  KORVANE_RETURN_IF_ERROR(check_count<E>(out->element_count(), nnz, what));
  typename E::Held f;
  KORVANE_ASSIGN_OR_RETURN(f, factorize<E>(Ai, Aj, Ax, n));
  WideResult<E> values(out->typed_data(), nnz);
  KORVANE_RETURN_IF_ERROR(step(*f.pattern, *f.numeric, nnz, values.data()));
  values.commit();
  return ok();
}

// The same for a batch of value rows Ax (batch, nnz): out (batch, nnz), the
// elements on the workers.
template <class E, class Step>
ffi::Error coo_entries_batched(S32& Ai, S32& Aj, Values<E>& Ax, ValuesOut<E>& out, int64_t n, const char* what,
                               Step step) {
  const int64_t nnz = Ai.element_count();
  int64_t batch = 0;
  KORVANE_ASSIGN_OR_RETURN(batch, batch_rows<E>(Ai, Aj, Ax));
  KORVANE_RETURN_IF_ERROR(check_count<E>(out->element_count(), batch * nnz, what));
  WideResult<E> values(out->typed_data(), batch * nnz);
  KORVANE_RETURN_IF_ERROR(for_each_batch_element<E>(Ai, Aj, Ax, batch, n, [&](int64_t k, auto& p, auto& num) {
    return step(k, p, num, nnz, values.data() + k * nnz);
  }));
  values.commit();
  return ok();
}

// d ln|det A| / dA at the COO positions ((inv A)(j, i) for entry (i, j)),
// from the cached factorization by selected inversion.
template <class E>
ffi::Error coo_logdet_grad(S32 Ai, S32 Aj, Values<E> Ax, ValuesOut<E> out, int64_t n) {
  return coo_entries<E>(Ai, Aj, Ax, out, n, "log-determinant gradient result", [](auto& p, auto& num, int64_t nnz,
                                                                                   WideOf<E>* g) {
    return E::logdet_grad(p, num, nnz, g);
  });
}

template <class E>
ffi::Error coo_logdet_grad_batched(S32 Ai, S32 Aj, Values<E> Ax, ValuesOut<E> out, int64_t n) {
  return coo_entries_batched<E>(Ai, Aj, Ax, out, n, "log-determinant gradient result",
                                [](int64_t, auto& p, auto& num, int64_t nnz, WideOf<E>* g) {
                                  return E::logdet_grad(p, num, nnz, g);
                                });
}

template <class E>
ffi::Error coo_factor(S32 Ai, S32 Aj, Values<E> Ax, S64Out token, int64_t n) {
  KORVANE_RETURN_IF_ERROR(same_length<E>(Ai, Aj, Ax));
  KORVANE_RETURN_IF_ERROR(check_count<E>(token->element_count(), 2, "factor token result"));
  typename E::Held f;
  KORVANE_ASSIGN_OR_RETURN(f, factorize<E>(Ai, Aj, Ax, n));
  issue_token<E>(std::move(f), token->typed_data());
  return ok();
}

// A token for each value row of Ax (batch, nnz), the factorizations on the
// workers; tokens are issued once every row has factorized, so a failure
// leaves none behind.
template <class E>
ffi::Error coo_factor_batched(S32 Ai, S32 Aj, Values<E> Ax, S64Out token, int64_t n) {
  int64_t batch = 0;
  KORVANE_ASSIGN_OR_RETURN(batch, batch_rows<E>(Ai, Aj, Ax));
  KORVANE_RETURN_IF_ERROR(check_count<E>(token->element_count(), 2 * batch, "factor token result"));
  std::vector<typename E::Held> held(batch);
  KORVANE_RETURN_IF_ERROR(
      for_each_batch_factorization<E>(Ai, Aj, Ax, batch, n, [&](int64_t k, auto& pattern, auto& numeric) {
        held[k].pattern = pattern;
        held[k].numeric = numeric;
        return ok();
      }));
  for (int64_t k = 0; k < batch; ++k) issue_token<E>(std::move(held[k]), token->typed_data() + 2 * k);
  return ok();
}

// A held factor solves only right-hand sides of its own order; anything else
// would make the solver read and write past the ends of b and x.
template <class E>
ffi::Error check_order(const typename E::Pattern& p, int64_t n) {
  if (p.n == n) return ok();
  return invalid_argument(std::string(E::prefix) + "b has " + std::to_string(n) + " rows but the factor has order " +
                          std::to_string(p.n));
}

template <class E>
ffi::Error token_solve(S64 token, Values<E> b, ValuesOut<E> x, int64_t op) {
  const auto bd = b.dimensions();
  if (bd.size() != 1 && bd.size() != 2) return invalid_argument(msg<E>("b must be 1D or 2D"));
  if (token.dimensions().size() < 1 || token.element_count() != 2)
    return invalid_argument(msg<E>("factor token must be int64[2]"));
  if (!E::valid_op(op)) return invalid_argument(msg<E>("invalid solve mode"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(x->element_count(), b.element_count(), "x"));
  const int64_t n = bd[0], nrhs = bd.size() == 2 ? bd[1] : 1;
  typename E::Held held;
  KORVANE_ASSIGN_OR_RETURN(held, resolve_token<E>(token.typed_data()));
  KORVANE_RETURN_IF_ERROR(check_order<E>(*held.pattern, n));
  std::vector<WideOf<E>> b_store;
  WideResult<E> xw(x->typed_data(), x->element_count());
  KORVANE_RETURN_IF_ERROR(E::solve(*held.pattern, *held.numeric, op, wide_in<E>(b, b_store), n, nrhs, xw.data(), nrhs));
  xw.commit();
  return ok();
}

template <class E>
ffi::Error token_solve_batched(S64 token, Values<E> b, ValuesOut<E> x, int64_t op) {
  const auto bd = b.dimensions();
  if (bd.size() != 2 && bd.size() != 3) return invalid_argument(msg<E>("batched b must be 2D or 3D"));
  const int64_t batch = bd[0], n = bd[1], nrhs = bd.size() == 3 ? bd[2] : 1;
  const auto td = token.dimensions();
  const bool per_element = td.size() == 2 && td[0] == batch && td[1] == 2;
  const bool shared = td.size() == 1 && td[0] == 2;
  if (!per_element && !shared) return invalid_argument(msg<E>("token must be int64[2] or (batch, 2) matching b"));
  if (!E::valid_op(op)) return invalid_argument(msg<E>("invalid solve mode"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(x->element_count(), b.element_count(), "x"));
  if (batch == 0) return ok();
  const int64_t* tokens = token.typed_data();
  const int64_t stride = n * nrhs;
  typename E::Held common;
  const bool once = !per_element && E::kResolveSharedOnce;
  if (once) {
    KORVANE_ASSIGN_OR_RETURN(common, resolve_token<E>(tokens));
    KORVANE_RETURN_IF_ERROR(check_order<E>(*common.pattern, n));
  }
  std::vector<WideOf<E>> b_store;
  const WideOf<E>* bw = wide_in<E>(b, b_store);
  WideResult<E> xw(x->typed_data(), x->element_count());
  KORVANE_RETURN_IF_ERROR(for_each_element(batch, [&](int64_t k) -> ffi::Error {
    typename E::Held held = common;
    if (!once) {
      KORVANE_ASSIGN_OR_RETURN(held, resolve_token<E>(tokens + (per_element ? 2 * k : 0)));
      KORVANE_RETURN_IF_ERROR(check_order<E>(*held.pattern, n));
    }
    return E::solve(*held.pattern, *held.numeric, op, bw + k * stride, n, nrhs, xw.data() + k * stride, nrhs);
  }));
  xw.commit();
  return ok();
}

// The held factor of one token (int64[2]).
template <class E>
ffi::Error token_solve_stacked(S64 token, Values<E> b, ValuesOut<E> x, int64_t op) {
  int64_t batch, n, ld;
  KORVANE_RETURN_IF_ERROR(stacked_dims<E>(b, x, op, batch, n, ld));
  if (token.dimensions().size() != 1 || token.element_count() != 2)
    return invalid_argument(msg<E>("factor token must be int64[2]"));
  typename E::Held held;
  KORVANE_ASSIGN_OR_RETURN(held, resolve_token<E>(token.typed_data()));
  KORVANE_RETURN_IF_ERROR(check_order<E>(*held.pattern, n));
  return solve_stacked<E>(held, b, x, op, batch, n, ld);
}

template <class E>
ffi::Error token_logdet(S64 token, RealOut<E> out) {
  return token_scalar<E>(token, out, "log-determinant result",
                         [](auto& p, auto& num, auto* r) { return finite_logdet<E>(p, num, r); });
}

template <class E>
ffi::Error token_logdet_batched(S64 token, RealOut<E> out) {
  const auto td = token.dimensions();
  if (td.size() != 2 || td[1] != 2) return invalid_argument(msg<E>("batched token must be (batch, 2)"));
  const int64_t batch = td[0];
  KORVANE_RETURN_IF_ERROR(check_count<E>(out->element_count(), batch, "log-determinant result"));
  const int64_t* tokens = token.typed_data();
  return for_each_element(batch, [&](int64_t k) -> ffi::Error {
    KORVANE_ASSIGN_OR_RETURN(auto held, resolve_token<E>(tokens + 2 * k));
    return finite_logdet<E>(*held.pattern, *held.numeric, out->typed_data() + k);
  });
}

// ||inv(A)||_1, estimated from the cached factorization by a few solves
// (the reciprocal condition number's part that needs the factors).
template <class E, class R>
ffi::Error write_inverse_norm(typename E::Pattern& p, typename E::Numeric& num, R* out) {
  KORVANE_ASSIGN_OR_RETURN(const double norm, inverse_norm1<E>(p, num, p.n));
  *out = static_cast<R>(norm);
  return ok();
}

template <class E>
ffi::Error coo_inverse_norm(S32 Ai, S32 Aj, Values<E> Ax, RealOut<E> out, int64_t n) {
  return coo_scalar<E>(Ai, Aj, Ax, out, n, "inverse norm result",
                       [](auto& p, auto& num, auto* r) { return write_inverse_norm<E>(p, num, r); });
}

template <class E>
ffi::Error token_inverse_norm(S64 token, RealOut<E> out) {
  return token_scalar<E>(token, out, "inverse norm result",
                         [](auto& p, auto& num, auto* r) { return write_inverse_norm<E>(p, num, r); });
}

}  // namespace korvane
