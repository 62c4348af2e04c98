// Handlers written once, generic over the engine policy E (see
// sparse/engine_policy.h): they decode and check a call's buffers, find the
// pattern and factorization through the caches, and hand the work to E.
#pragma once
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ffi/layout.h"
#include "ffi/signatures.h"
#include "ffi/status.h"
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

template <class E>
ffi::Error coo_factor(S32 Ai, S32 Aj, Values<E> Ax, S64Out token, int64_t n) {
  KORVANE_RETURN_IF_ERROR(same_length<E>(Ai, Aj, Ax));
  KORVANE_RETURN_IF_ERROR(check_count<E>(token->element_count(), 2, "factor token result"));
  typename E::Held f;
  KORVANE_ASSIGN_OR_RETURN(f, factorize<E>(Ai, Aj, Ax, n));
  issue_token<E>(std::move(f), token->typed_data());
  return ok();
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
  KORVANE_RETURN_IF_ERROR(check_held_order<E>(*held.pattern, n));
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
    KORVANE_RETURN_IF_ERROR(check_held_order<E>(*common.pattern, n));
  }
  std::vector<WideOf<E>> b_store;
  const WideOf<E>* bw = wide_in<E>(b, b_store);
  WideResult<E> xw(x->typed_data(), x->element_count());
  KORVANE_RETURN_IF_ERROR(for_each_element(batch, [&](int64_t k) -> ffi::Error {
    typename E::Held held = common;
    if (!once) {
      KORVANE_ASSIGN_OR_RETURN(held, resolve_token<E>(tokens + (per_element ? 2 * k : 0)));
      KORVANE_RETURN_IF_ERROR(check_held_order<E>(*held.pattern, n));
    }
    return E::solve(*held.pattern, *held.numeric, op, bw + k * stride, n, nrhs, xw.data() + k * stride, nrhs);
  }));
  xw.commit();
  return ok();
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

// ---- Targets that read their layout (ffi/layout.h) ---------------------------
// Operands: the matrix (Ai, Aj, Ax or a token), then the operation's own;
// results: the operation's, then the int32 status, one word per matrix.

// The order a call's matrices must have: the attribute n for COO operands,
// a token's own otherwise.
template <class E>
int64_t order_of(const Matrices<E>& m, int64_t n) {
  return m.source == kCooSource ? n : -1;
}

// x = op(A)^-1 b, b (n) or (n, k) for one system, (batch, n[, k]) for a
// batch (one token (2,) may serve it), (s, n[, k]) stacked for one matrix.
template <class E>
ffi::Error layout_solve(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t source, int64_t layout,
                        int64_t throws, int64_t op) {
  FormRules rules;
  rules.stacked = true;
  rules.shared_token = true;
  Matrices<E> m;
  KORVANE_RETURN_IF_ERROR(decode_matrices<E>(args, source, layout, throws, rules, m));
  KORVANE_RETURN_IF_ERROR(check_arity<E>(args.size(), m.next + 1, rets.size(), 2));
  KORVANE_ASSIGN_OR_RETURN(auto b, args.get<Values<E>>(m.next));
  KORVANE_ASSIGN_OR_RETURN(auto x, rets.get<Values<E>>(0));
  const auto bd = b.dimensions();
  int64_t lead = 1, n = 0, k = 1;
  if (layout == kOneSystem) {
    if (bd.size() != 1 && bd.size() != 2) return invalid_argument(msg<E>("b must be 1D or 2D"));
    n = bd[0];
    k = bd.size() == 2 ? bd[1] : 1;
  } else {
    if (bd.size() != 2 && bd.size() != 3)
      return invalid_argument(msg<E>(layout == kBatchLayout ? "batched b must be 2D or 3D" : "stacked b must be 2D or 3D"));
    lead = bd[0];
    n = bd[1];
    k = bd.size() == 3 ? bd[2] : 1;
  }
  if (layout == kBatchLayout) {
    if (m.shared) {
      m.count = lead;
    } else if (m.count != lead) {
      return invalid_argument(msg<E>(source == kCooSource ? "batched Ax must have shape (batch, nnz) matching b"
                                                          : "token must be int64[2] or (batch, 2) matching b"));
    }
  }
  if (!E::valid_op(op)) return invalid_argument(msg<E>("invalid solve mode"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(x->element_count(), b.element_count(), "x"));
  KORVANE_ASSIGN_OR_RETURN(int32_t* status, status_result<E>(rets, 1, m.count));
  std::vector<WideOf<E>> b_store;
  const WideOf<E>* bw = wide_in<E>(b, b_store);
  WideResult<E> xw(x->typed_data(), x->element_count());
  const int64_t stride = n * k;
  KORVANE_RETURN_IF_ERROR(for_each_matrix<E>(m, n, status, [&](int64_t e, typename E::Held& h) -> ffi::Error {
    if (layout == kStackedLayout) {
      if (lead == 0 || k == 0) return ok();
      return E::solve(*h.pattern, *h.numeric, op, bw, n, lead * k, xw.data(), k);
    }
    return E::solve(*h.pattern, *h.numeric, op, bw + e * stride, n, k, xw.data() + e * stride, k);
  }));
  xw.commit();
  const int64_t each = layout == kBatchLayout ? stride : static_cast<int64_t>(x->element_count());
  fill_where_failed(status, m.count, [&](int64_t e) { fill_failed(x->typed_data() + e * each, each); });
  return ok();
}

// A factor token per matrix, (2,) or (batch, 2); tokens are issued once
// every matrix has factorized, so a raised failure leaves none behind; a
// matrix that failed (throw 0) gets the empty token.
template <class E>
ffi::Error layout_factor(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t source, int64_t layout,
                         int64_t throws, int64_t n) {
  Matrices<E> m;
  KORVANE_RETURN_IF_ERROR(decode_coo_call<E>(args, rets, source, layout, throws, 0, 2, m));
  KORVANE_ASSIGN_OR_RETURN(auto token, rets.get<S64>(0));
  KORVANE_RETURN_IF_ERROR(check_count<E>(token->element_count(), 2 * m.count, "factor token result"));
  KORVANE_ASSIGN_OR_RETURN(int32_t* status, status_result<E>(rets, 1, m.count));
  std::vector<typename E::Held> held(m.count);
  KORVANE_RETURN_IF_ERROR(for_each_matrix<E>(m, n, status, [&](int64_t k, typename E::Held& h) -> ffi::Error {
    held[k] = h;
    return ok();
  }));
  int64_t* words = token->typed_data();
  for (int64_t k = 0; k < m.count; ++k) {
    if (status[k] == kStatusOk) {
      issue_token<E>(std::move(held[k]), words + 2 * k);
    } else {
      write_empty_token<E>(words + 2 * k);
    }
  }
  return ok();
}

// One real number per matrix (its ln det, or the estimate of ||inv A||_1),
// step(pattern, numeric, out) computing it.
template <class E, class Step>
ffi::Error layout_real(ffi::RemainingArgs& args, ffi::RemainingRets& rets, int64_t source, int64_t layout,
                       int64_t throws, int64_t n, const char* what, Step step) {
  Matrices<E> m;
  KORVANE_RETURN_IF_ERROR(decode_matrices<E>(args, source, layout, throws, FormRules{}, m));
  KORVANE_RETURN_IF_ERROR(check_arity<E>(args.size(), m.next, rets.size(), 2));
  KORVANE_ASSIGN_OR_RETURN(auto out, rets.get<Real<E>>(0));
  KORVANE_RETURN_IF_ERROR(check_count<E>(out->element_count(), m.count, what));
  KORVANE_ASSIGN_OR_RETURN(int32_t* status, status_result<E>(rets, 1, m.count));
  auto* r = out->typed_data();
  KORVANE_RETURN_IF_ERROR(for_each_matrix<E>(m, order_of(m, n), status, [&](int64_t k, typename E::Held& h) {
    return step(*h.pattern, *h.numeric, r + k);
  }));
  fill_where_failed(status, m.count, [&](int64_t k) { fill_failed(r + k, 1); });
  return ok();
}

template <class E>
ffi::Error layout_logdet(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t source, int64_t layout,
                         int64_t throws, int64_t n) {
  return layout_real<E>(args, rets, source, layout, throws, n, "log-determinant result",
                        [](auto& p, auto& num, auto* r) { return finite_logdet<E>(p, num, r); });
}

template <class E>
ffi::Error layout_inverse_norm(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t source, int64_t layout,
                               int64_t throws, int64_t n) {
  return layout_real<E>(args, rets, source, layout, throws, n, "inverse norm result",
                        [](auto& p, auto& num, auto* r) { return write_inverse_norm<E>(p, num, r); });
}

// (sign, ln |det|) per matrix; an exactly singular matrix is (0, -inf) with
// status 0, as jnp.linalg.slogdet has it.
template <class E>
ffi::Error layout_slogdet(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t source, int64_t layout,
                          int64_t throws, int64_t n) {
  Matrices<E> m;
  KORVANE_RETURN_IF_ERROR(decode_matrices<E>(args, source, layout, throws, FormRules{}, m));
  KORVANE_RETURN_IF_ERROR(check_arity<E>(args.size(), m.next, rets.size(), 3));
  KORVANE_ASSIGN_OR_RETURN(auto sign, rets.get<Values<E>>(0));
  KORVANE_ASSIGN_OR_RETURN(auto logabs, rets.get<Real<E>>(1));
  KORVANE_RETURN_IF_ERROR(check_count<E>(sign->element_count(), m.count, "sign result"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(logabs->element_count(), m.count, "log-determinant result"));
  KORVANE_ASSIGN_OR_RETURN(int32_t* status, status_result<E>(rets, 2, m.count));
  auto* s = sign->typed_data();
  auto* l = logabs->typed_data();
  // Only the factorization's own singular failure means det A = 0.
  auto singular = [&](int64_t k, const ffi::Error& e) {
    if (m.source != kCooSource || e.message() != E::kEmptyRowOrColumn) return false;
    write_singular(s + k, l + k);
    return true;
  };
  KORVANE_RETURN_IF_ERROR(for_each_matrix<E>(
      m, order_of(m, n), status,
      [&](int64_t k, typename E::Held& h) { return write_slogdet<E>(*h.pattern, *h.numeric, s + k, l + k); },
      singular));
  fill_where_failed(status, m.count, [&](int64_t k) {
    fill_failed(s + k, 1);
    fill_failed(l + k, 1);
  });
  return ok();
}

// One value per COO entry and matrix, (nnz,) or (batch, nnz), step(k,
// pattern, numeric, nnz, out) computing matrix k's in the library's type;
// extra(k) fills matrix k's other results where it failed.
template <class E, class Step, class Extra>
ffi::Error layout_entries(Matrices<E>& m, ValuesOut<E>& out, int32_t* status, int64_t n, const char* what, Step step,
                          Extra extra) {
  const int64_t nnz = m.nnz;
  KORVANE_RETURN_IF_ERROR(check_count<E>(out->element_count(), m.count * nnz, what));
  WideResult<E> values(out->typed_data(), m.count * nnz);
  KORVANE_RETURN_IF_ERROR(for_each_matrix<E>(m, n, status, [&](int64_t k, typename E::Held& h) {
    return step(k, *h.pattern, *h.numeric, nnz, values.data() + k * nnz);
  }));
  values.commit();
  fill_where_failed(status, m.count, [&](int64_t k) {
    fill_failed(out->typed_data() + k * nnz, nnz);
    extra(k);
  });
  return ok();
}

// d ln|det A| / dA at the COO positions ((inv A)(j, i) for entry (i, j)).
template <class E>
ffi::Error layout_logdet_grad(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t source, int64_t layout,
                              int64_t throws, int64_t n) {
  Matrices<E> m;
  KORVANE_RETURN_IF_ERROR(decode_coo_call<E>(args, rets, source, layout, throws, 0, 2, m));
  KORVANE_ASSIGN_OR_RETURN(auto out, rets.get<Values<E>>(0));
  KORVANE_ASSIGN_OR_RETURN(int32_t* status, status_result<E>(rets, 1, m.count));
  return layout_entries<E>(
      m, out, status, n, "log-determinant gradient result",
      [](int64_t, auto& p, auto& num, int64_t nnz, WideOf<E>* g) { return E::logdet_grad(p, num, nnz, g); },
      [](int64_t) {});
}

}  // namespace korvane
