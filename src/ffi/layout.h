// The matrix operands of a target that reads its layout, and the walk over
// its matrices. The attribute `source` says where the matrix comes from (0:
// COO operands Ai, Aj, Ax; 1: a factor token in their place), `layout` how
// many there are (0: one system; 1: a batch, Ax (batch, nnz) or tokens
// (batch, 2), every result leading with the batch; 2: one matrix under
// right-hand sides stacked on a leading axis), and `throw` whether a
// numerical failure is an error (1) or the matrix's status word (0).
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ffi/signatures.h"
#include "ffi/status.h"
#include "sparse/coo.h"
#include "sparse/engine_policy.h"
#include "sparse/panel.h"
#include "sparse/token_registry.h"
#include "sparse/value_type.h"

namespace korvane {

constexpr int64_t kCooSource = 0;
constexpr int64_t kTokenSource = 1;
constexpr int64_t kOneSystem = 0;
constexpr int64_t kBatchLayout = 1;
constexpr int64_t kStackedLayout = 2;

// What a target accepts beyond COO operands for one system or a batch.
struct FormRules {
  bool tokens = true;        // source 1
  bool stacked = false;      // layout 2 (solves)
  bool shared_token = false;  // one token (2,) for a whole batch (solves)
  bool batch = true;         // layout 1
};

template <class E>
struct Matrices {
  int64_t source = kCooSource, layout = kOneSystem;
  bool throws = true;
  int64_t count = 1;  // matrices: the batch under layout 1, else 1 (-1: a shared token, the caller sets it)
  // COO operands: the values of every matrix, in the library's type
  const int32_t* Ai = nullptr;
  const int32_t* Aj = nullptr;
  int64_t nnz = 0;
  std::vector<typename E::Wide> store;
  const typename E::Wide* Ax = nullptr;
  // or tokens, two words each
  const int64_t* tokens = nullptr;
  bool shared = false;
  size_t next = 0;  // the operand after the matrix
  std::shared_ptr<typename E::Pattern> pattern;
};

// The attributes common to every such target, checked before any operand is read.
template <class E>
ffi::Error check_form(int64_t source, int64_t layout, int64_t throws, const FormRules& rules) {
  if (source != kCooSource && source != kTokenSource)
    return invalid_argument(std::string(E::prefix) + "source must be 0 (COO entries) or 1 (a factor token)");
  if (source == kTokenSource && !rules.tokens)
    return invalid_argument(std::string(E::prefix) + "this operation takes COO entries (source 0), not a factor token");
  if (layout != kOneSystem && layout != kBatchLayout && layout != kStackedLayout)
    return invalid_argument(std::string(E::prefix) +
                            "layout must be 0 (one system), 1 (a batch) or 2 (stacked right-hand sides)");
  if (layout == kStackedLayout && !rules.stacked)
    return invalid_argument(std::string(E::prefix) + "layout 2 (stacked right-hand sides) is for solves only");
  if (layout == kBatchLayout && !rules.batch)
    return invalid_argument(std::string(E::prefix) + "this operation takes one system (layout 0)");
  if (throws != 0 && throws != 1) return invalid_argument(std::string(E::prefix) + "throw must be 0 or 1");
  return ok();
}

// The operand and result counts a call must have.
template <class E>
ffi::Error check_arity(size_t args, size_t want_args, size_t rets, size_t want_rets) {
  if (args != want_args)
    return invalid_argument(std::string(E::prefix) + "expected " + std::to_string(want_args) + " operands, got " +
                            std::to_string(args));
  if (rets != want_rets)
    return invalid_argument(std::string(E::prefix) + "expected " + std::to_string(want_rets) + " results, got " +
                            std::to_string(rets));
  return ok();
}

// Decodes and checks the matrix operands at the front of args.
template <class E>
ffi::Error decode_matrices(ffi::RemainingArgs& args, int64_t source, int64_t layout, int64_t throws,
                           const FormRules& rules, Matrices<E>& m) {
  KORVANE_RETURN_IF_ERROR(check_form<E>(source, layout, throws, rules));
  m.source = source;
  m.layout = layout;
  m.throws = throws != 0;
  const std::string prefix = E::prefix;
  if (source == kCooSource) {
    if (args.size() < 3) return invalid_argument(prefix + "expected the COO operands Ai, Aj, Ax");
    KORVANE_ASSIGN_OR_RETURN(auto Ai, args.get<S32>(0));
    KORVANE_ASSIGN_OR_RETURN(auto Aj, args.get<S32>(1));
    KORVANE_ASSIGN_OR_RETURN(auto Ax, args.get<Values<E>>(2));
    m.nnz = static_cast<int64_t>(Ai.element_count());
    const auto xd = Ax.dimensions();
    if (layout == kBatchLayout) {
      if (xd.size() != 2 || xd[1] != m.nnz) return invalid_argument(prefix + "batched Ax must have shape (batch, nnz)");
      if (static_cast<int64_t>(Aj.element_count()) != m.nnz)
        return invalid_argument(prefix + "Ai, Aj must have the same length");
      m.count = xd[0];
    } else {
      if (static_cast<int64_t>(Aj.element_count()) != m.nnz || static_cast<int64_t>(Ax.element_count()) != m.nnz)
        return invalid_argument(prefix + "Ai, Aj, Ax must have the same length");
      if (layout == kStackedLayout && xd.size() != 1)
        return invalid_argument(prefix + "stacked solve takes one Ax of shape (nnz,)");
      m.count = 1;
    }
    m.Ai = Ai.typed_data();
    m.Aj = Aj.typed_data();
    m.Ax = widen<typename E::Wide>(Ax.typed_data(), static_cast<int64_t>(Ax.element_count()), m.store);
    m.next = 3;
    return ok();
  }
  if (args.size() < 1) return invalid_argument(prefix + "expected a factor token operand");
  KORVANE_ASSIGN_OR_RETURN(auto token, args.get<S64>(0));
  const auto td = token.dimensions();
  if (layout == kBatchLayout) {
    if (td.size() == 2 && td[1] == 2) {
      m.count = td[0];
    } else if (rules.shared_token && td.size() == 1 && td[0] == 2) {
      m.shared = true;
      m.count = -1;
    } else {
      return invalid_argument(prefix + (rules.shared_token ? "token must be int64[2] or (batch, 2) matching b"
                                                           : "batched token must be (batch, 2)"));
    }
  } else {
    if (td.size() < 1 || token.element_count() != 2 || (layout == kStackedLayout && td.size() != 1))
      return invalid_argument(prefix + "factor token must be int64[2]");
    m.count = 1;
  }
  m.tokens = token.typed_data();
  m.next = 1;
  return ok();
}

// The COO operands of an operation that takes no token (a factorization's
// own work), then `extra` operands more and `results` results.
template <class E>
ffi::Error decode_coo_call(ffi::RemainingArgs& args, ffi::RemainingRets& rets, int64_t source, int64_t layout,
                           int64_t throws, size_t extra, size_t results, Matrices<E>& m, bool batch = true) {
  FormRules rules;
  rules.tokens = false;
  rules.batch = batch;
  KORVANE_RETURN_IF_ERROR(decode_matrices<E>(args, source, layout, throws, rules, m));
  return check_arity<E>(args.size(), m.next + extra, rets.size(), results);
}

// A held factor serves only right-hand sides of its own order.
template <class E>
ffi::Error check_held_order(const typename E::Pattern& p, int64_t n) {
  if (n < 0 || p.n == n) return ok();
  return invalid_argument(std::string(E::prefix) + "b has " + std::to_string(n) + " rows but the factor has order " +
                          std::to_string(p.n));
}

// The empty token: what a failed factorization leaves (id 0, this
// process's word with the engine's kind).
template <class E>
void write_empty_token(int64_t* token) {
  token[0] = 0;
  token[1] = static_cast<int64_t>(process_token_word() | token_kind<E>());
}

// The int32 status result at index i, one word per matrix.
template <class E>
ffi::ErrorOr<int32_t*> status_result(ffi::RemainingRets& rets, size_t i, int64_t count) {
  KORVANE_ASSIGN_OR_RETURN(auto status, rets.get<ffi::Buffer<ffi::S32>>(i));
  if (static_cast<int64_t>(status->element_count()) != count)
    return invalid_argument(std::string(E::prefix) + "status result must have " + std::to_string(count) +
                            " elements, got " + std::to_string(status->element_count()));
  int32_t* words = status->typed_data();
  std::fill(words, words + count, kStatusOk);
  return words;
}

// Never recovers: every failure is settled by throw.
struct NoRecovery {
  bool operator()(int64_t, const ffi::Error&) const { return false; }
};

// Runs body(k, held) for each matrix k of the call, on the workers for a
// batch; n is the order (from b or the attribute; -1: a token's own). A
// failure that recover(k, error) takes as an answer (slogdet's singular
// matrix) is one; any other is settled by throw (ffi/status.h): with throw 0
// a numerical failure is the matrix's status word and the caller fills its
// results after writing them (fill_failed).
// (The work and the recovery come type-erased: the walk is compiled once per
// engine, not once per operation.)
template <class E>
using MatrixWork = std::function<ffi::Error(int64_t, typename E::Held&)>;
using FailureRecovery = std::function<bool(int64_t, const ffi::Error&)>;

template <class E>
ffi::Error for_each_matrix(Matrices<E>& m, int64_t n, int32_t* status, const MatrixWork<E>& body,
                           const FailureRecovery& recover = NoRecovery{}) {
  auto settle = [&](int64_t k, ffi::Error e) -> ffi::Error {
    if (e.failure() && recover(k, e)) return ok();
    return settle_failure<E>(std::move(e), m.throws, status + k);
  };
  typename E::Held common;
  bool have_common = false;
  if (m.source == kCooSource) {
    // One pattern for every matrix: its failure (an empty row or column) is each one's.
    ffi::Error screened =
        screen_order(m.Ai, m.Aj, m.nnz, n, E::prefix, E::kEmptyRowOrColumn, fewest_entries<E>(n));
    std::shared_ptr<typename E::Pattern> pattern;
    if (screened.success()) {
      const typename E::Wide* values = (m.nnz >= 1 && m.count >= 1) ? m.Ax : nullptr;
      auto found = E::find_pattern(m.Ai, m.Aj, values, m.nnz, n);
      if (found.has_error()) {
        screened = std::move(found).error();
      } else {
        m.pattern = std::move(found).value();
      }
    }
    if (screened.failure()) {
      if (m.count == 0) {
        int32_t unused = kStatusOk;
        return settle_failure<E>(std::move(screened), m.throws, &unused);
      }
      for (int64_t k = 0; k < m.count; ++k)
        KORVANE_RETURN_IF_ERROR(settle(k, ffi::Error(screened.errc().value(), screened.message())));
      return ok();
    }
  } else if (m.shared && E::kResolveSharedOnce) {
    auto held = resolve_token<E>(m.tokens);
    ffi::Error e = held.has_error() ? std::move(held).error() : check_held_order<E>(*held->pattern, n);
    if (e.failure()) {
      for (int64_t k = 0; k < m.count; ++k)
        KORVANE_RETURN_IF_ERROR(settle(k, ffi::Error(e.errc().value(), e.message())));
      return ok();
    }
    common = std::move(held).value();
    have_common = true;
  }
  auto one = [&](int64_t k) -> ffi::Error {
    typename E::Held held;
    if (have_common) {
      held = common;
    } else if (m.source == kCooSource) {
      const int64_t row = m.layout == kBatchLayout ? k : 0;
      auto numeric = cached_numeric<E>(*m.pattern, m.Ax + row * m.nnz, m.nnz);
      if (numeric.has_error()) return settle(k, std::move(numeric).error());
      held.pattern = m.pattern;
      held.numeric = std::move(numeric).value();
    } else {
      auto resolved = resolve_token<E>(m.tokens + (m.shared ? 0 : 2 * k));
      if (resolved.has_error()) return settle(k, std::move(resolved).error());
      held = std::move(resolved).value();
      ffi::Error order = check_held_order<E>(*held.pattern, n);
      if (order.failure()) return order;
    }
    return settle(k, body(k, held));
  };
  if (m.layout != kBatchLayout) return one(0);
  return for_each_element(m.count, one);
}

// fill(k) for every matrix k whose status word says it failed.
template <class Fill>
void fill_where_failed(const int32_t* status, int64_t count, Fill&& fill) {
  for (int64_t k = 0; k < count; ++k)
    if (status[k] != kStatusOk) fill(k);
}

}  // namespace korvane
