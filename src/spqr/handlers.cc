/*
 * Serves the engine's three calls (solve, factorize, report the rank) on buffers handed over by
 * the runtime. Each target checks its attributes, reads the matrices through QrMatrices, compares
 * every result's shape with what the operands imply, and then runs its elements through
 * for_each_status. QrMatrices hides whether a matrix comes as COO operands or as a factor token;
 * read must come first, then find_pattern, and only then held, which may run on several workers at
 * once. Numerical failures travel as ordinary errors whose text decides whether they become a
 * status code.
 */
#include "spqr/handlers.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "ffi/layout.h"
#include "sparse/finite.h"
#include "sparse/panel.h"

namespace korvane {

namespace {

// Every message starts with the engine's prefix. numerical_status compares whole texts, prefix
// included, so an error built without this helper would not be recognised there.
template <class E>
Failure bad(const std::string& text) {
  return invalid_argument(std::string(E::prefix) + text);
}

// Writes shapes as Python tuples: {3, 4} gives "(3, 4)", {5} gives "(5,)" with its trailing comma,
// and no dimensions give "()".
std::string shape_text(ffi::Span<const int64_t> dims) {
  std::string s = "(";
  for (size_t k = 0; k < dims.size(); ++k) s += (k ? ", " : "") + std::to_string(dims[k]);
  return s + (dims.size() == 1 ? ",)" : ")");
}

const char* type_text(ffi::DataType t) {
  switch (t) {
    case ffi::DataType::S32: return "int32";
    case ffi::DataType::S64: return "int64";
    default: return dtype_name(t);
  }
}

// Tests the index, then that the argument is a buffer, then its element type. Callers cast
// untyped_data() on the strength of that last test; shapes are left to them because they depend on
// the layout.
template <class E>
ffi::ErrorOr<ffi::AnyBuffer> operand(const ffi::RemainingArgs& args, size_t i, ffi::DataType type,
                                     const char* what) {
  if (i >= args.size()) return bad<E>(std::string("missing operand ") + what);
  auto a = args.get<ffi::AnyBuffer>(i);
  if (a.has_error()) return bad<E>(std::string("operand ") + what + " is not a buffer");
  if (a->element_type() != type) return bad<E>(std::string(what) + " must hold " + type_text(type) + " values");
  return *a;
}

// The counterpart of operand for outputs. The shape is checked later by expect_shape, once the
// operands have fixed what it must be.
template <class E>
ffi::ErrorOr<ffi::AnyBuffer> result(const ffi::RemainingRets& rets, size_t i, ffi::DataType type,
                                    const char* what) {
  if (i >= rets.size()) return bad<E>(std::string("missing result ") + what);
  auto r = rets.get<ffi::AnyBuffer>(i);
  if (r.has_error()) return bad<E>(std::string("result ") + what + " is not a buffer");
  ffi::AnyBuffer out = *r.value();
  if (out.element_type() != type) return bad<E>(std::string(what) + " must hold " + type_text(type) + " values");
  return out;
}

// Both the number of axes and each extent must match. An empty `want` therefore accepts only a
// scalar buffer, which is how unbatched calls describe their status.
template <class E>
ffi::Error expect_shape(const ffi::AnyBuffer& buf, std::vector<int64_t> want, const char* what) {
  const auto d = buf.dimensions();
  if (d.size() == want.size() && std::equal(want.begin(), want.end(), d.begin())) return ok();
  return bad<E>(std::string(what) + " has shape " + shape_text(d) + ", expected " +
                shape_text(ffi::Span<const int64_t>(want.data(), want.size())));
}

// What each op takes: solves every source and layout, factor COO only, rank
// no stacked layout.
FormRules solve_rules() {
  FormRules r;
  r.stacked = r.shared_token = true;
  return r;
}
FormRules factor_rules() {
  FormRules r;
  r.tokens = false;
  return r;
}

template <class E>
ffi::Error check_attributes(int64_t m, int64_t n, double tol, int64_t layout, int64_t source, int64_t throw_,
                            const FormRules& rules) {
  // source, layout and throw in the words of every layout-reading target.
  KORVANE_RETURN_IF_ERROR(check_form<E>(source, layout, throw_, rules));
  // Zero is accepted: an empty matrix is a valid input.
  if (m < 0 || n < 0) return bad<E>("matrix shape must be non-negative, got (" + std::to_string(m) + ", " +
                                    std::to_string(n) + ")");
  // Besides fitting the int32 indices, the bound keeps spqr_shape_key unambiguous, since n must
  // stay within the low 31 bits. A 3 x 2 matrix packs to 3 * 2^31 + 2 = 6442450946.
  if (m >= std::numeric_limits<int32_t>::max() || n >= std::numeric_limits<int32_t>::max())
    return bad<E>("matrix too large for 32-bit indices (shape (" + std::to_string(m) + ", " + std::to_string(n) +
                  "))");
  // A NaN would fail the later `tol >= 0` test and pass silently for a request for the default.
  // Negative values are let through because they are that request.
  if (!is_finite(tol)) return bad<E>("tol must be finite");
  return ok();
}

// The status a numerical failure (the only ones that may become data) has,
// 0 for every other error. Written once for every target of the engine.
template <class E>
int32_t numerical_status(const ffi::Error& e) {
  // Classification rests on the message text alone, so rewording any of these errors where they
  // are raised turns a status into a raised error.
  const std::string& text = e.message();
  if (text == std::string(E::prefix) + kNonFiniteValues) return 2;
  // A starts-with test, because rank_deficient appends the actual rank and shape after the fixed
  // words.
  if (text.rfind(std::string(E::prefix) + E::kRankDeficient, 0) == 0) return 1;
  // Must equal, word for word, the message the solve and rank targets raise for a token whose
  // first word is 0.
  if (text == std::string(E::prefix) + "invalid factor token (empty)") return 1;
  return 0;
}

// Raised for op 2 only. For a 5 x 3 matrix of rank 2 the text reads "(rank 2 < min(m, n) = 3)";
// its beginning must stay prefix + kRankDeficient for numerical_status to return 1.
template <class E>
Failure rank_deficient(int64_t rank, int64_t m, int64_t n) {
  return internal_error(std::string(E::prefix) + E::kRankDeficient + " (rank " + std::to_string(rank) +
                        " < min(m, n) = " + std::to_string(std::min(m, n)) +
                        "): its least-squares solution has no derivative there");
}

// Where a call's matrices come from: COO operands (one pattern, a value row
// per element) or factor tokens.
template <class E>
struct QrMatrices {
  using W = typename E::Wide;
  using Real = typename ValueType<typename E::Scalar>::Real;
  int64_t m = 0, n = 0, count = 1;  // count: matrices (value rows or tokens; 1 when shared)
  // Any negative value selects the default tolerance. It is used for COO sources only; a token
  // brings the tolerance it was factorized with.
  double tol = -1;
  int64_t source = 0;
  // COO
  const int32_t* Ai = nullptr;
  const int32_t* Aj = nullptr;
  int64_t nnz = 0;
  const W* Ax = nullptr;
  // Room for the values converted to W. Ax may point into it, so this object has to outlive every
  // use of Ax.
  std::vector<W> store;
  // Set by find_pattern for COO sources and left null for tokens, whose pattern comes with the
  // resolved factorization.
  std::shared_ptr<typename E::Pattern> pattern;
  // tokens
  const int64_t* tokens = nullptr;
  // One token serves all elements; count then stays 1 whatever b's batch size is.
  bool shared = false;

  QrMatrices(int64_t rows, int64_t cols, double tolerance, int64_t from)
      : m(rows), n(cols), tol(tolerance), source(from) {}

  // Reads the matrix operands from args; `next` is the first operand after them.
  ffi::Error read(const ffi::RemainingArgs& args, int64_t layout, size_t& next) {
    if (source == 0) {
      KORVANE_ASSIGN_OR_RETURN(auto ai, operand<E>(args, 0, ffi::DataType::S32, "Ai"));
      KORVANE_ASSIGN_OR_RETURN(auto aj, operand<E>(args, 1, ffi::DataType::S32, "Aj"));
      KORVANE_ASSIGN_OR_RETURN(auto ax, operand<E>(args, 2, E::kDtype, "Ax"));
      // Ai's length defines nnz, and the other two operands are measured against it.
      nnz = static_cast<int64_t>(ai.element_count());
      if (ai.dimensions().size() != 1 || aj.dimensions().size() != 1 || (int64_t)aj.element_count() != nnz)
        return bad<E>("Ai and Aj must be one-dimensional, of one length");
      const auto xd = ax.dimensions();
      // Only the batched layout has a value row per element. The stacked layout (2) shares one
      // matrix among its right-hand sides, so it takes the one-dimensional Ax below.
      if (layout == 1) {
        if (xd.size() != 2 || xd[1] != nnz) return bad<E>("batched Ax must have shape (batch, nnz)");
        count = xd[0];
      } else if (xd.size() != 1 || xd[0] != nnz) {
        return bad<E>("Ai, Aj, Ax must have the same length");
      }
      Ai = static_cast<const int32_t*>(ai.untyped_data());
      Aj = static_cast<const int32_t*>(aj.untyped_data());
      // The rows lie one after another: with count 4 and nnz 10 there are 40 values, and element 3
      // starts at 30.
      Ax = widen<W>(static_cast<const typename E::Scalar*>(ax.untyped_data()), count * nnz, store);
      next = 3;
      return ok();
    }
    KORVANE_ASSIGN_OR_RETURN(auto token, operand<E>(args, 0, ffi::DataType::S64, "token"));
    const auto td = token.dimensions();
    // The number of axes tells the forms apart: int64[2] is one token for everybody, (1, 2) a
    // batch of one.
    shared = td.size() == 1 && td[0] == 2;
    if (layout == 1 && td.size() == 2 && td[1] == 2) {
      count = td[0];
    } else if (!shared) {
      return bad<E>(layout == 1 ? "token must be int64[2] or (batch, 2)" : "factor token must be int64[2]");
    }
    tokens = static_cast<const int64_t*>(token.untyped_data());
    next = 1;
    return ok();
  }

  // The pattern of a COO source, analysed on a miss.
  ffi::Error find_pattern() {
    // Runs once, before the elements do, so that all value rows of a batch share a single analysis
    // and held only reads `pattern`.
    if (source != 0) return ok();
    const int32_t* i = Ai;
    const int32_t* j = Aj;
    const int64_t rows = m, cols = n, entries = nnz;
    KORVANE_ASSIGN_OR_RETURN(pattern, E::patterns().find_or_build(i, j, entries, spqr_shape_key(rows, cols), [&] {
      return spqr_analyse<W>(i, j, entries, rows, cols);
    }));
    return ok();
  }

  // The factorization of element k (0 for a shared token).
  ffi::ErrorOr<typename E::Held> held(int64_t k) {
    typename E::Held h;
    if (source == 0) {
      // The numeric cache keys on the values followed by the tolerance.
      std::vector<W> keyed(nnz + 1);
      // Copies value row k and leaves the last slot for the tolerance, so the same values under
      // another tolerance count as a different factorization.
      std::copy(Ax + k * nnz, Ax + (k + 1) * nnz, keyed.begin());
      // A negative tolerance asks for the default at the call's precision.
      keyed[nnz] = W(tol >= 0 ? tol : -static_cast<double>(std::numeric_limits<Real>::epsilon()));
      h.pattern = pattern;
      // The default's epsilon is part of the key as well: a float call stores about -1.19e-7 and a
      // double call about -2.2e-16, so equal values at the two precisions do not share a
      // default-tolerance factorization.
      KORVANE_ASSIGN_OR_RETURN(h.numeric, find_or_factor<E>(*pattern, keyed.data(), nnz + 1));
      return h;
    }
    // A token is two words, so element k's starts at 2 * k; a shared one is read from the start
    // for every k.
    KORVANE_ASSIGN_OR_RETURN(h, resolve_token<E>(tokens + (shared ? 0 : 2 * k)));
    // The targets size b, x and the diagonal from the call's m and n. A factorization of another
    // shape would read and write past those buffers.
    if (h.pattern->rows != m || h.pattern->cols != n)
      return bad<E>("the factor token holds a matrix of shape (" + std::to_string(h.pattern->rows) + ", " +
                    std::to_string(h.pattern->cols) + "), the call expects (" + std::to_string(m) + ", " +
                    std::to_string(n) + ")");
    return h;
  }
};

// Runs body(k) for the `count` elements (on the workers when more than one);
// with throw 0 an element's numerical failure is written to its status and
// its results by fail(k); status is all 0 otherwise.
template <class E, class Body, class Fail>
ffi::Error for_each_status(int64_t count, bool parallel, int64_t throw_, int32_t* status, Body&& body,
                           Fail&& fail) {
  // Each element touches only its own slots, which lets elements run in any order.
  auto one = [&](int64_t k) -> ffi::Error {
    ffi::Error e = body(k);
    if (e.success()) {
      status[k] = 0;
      return ok();
    }
    const int32_t code = numerical_status<E>(e);
    // Errors that are not numerical, such as a bad token shape, are returned even with throw 0.
    if (throw_ || code == 0) return e;
    status[k] = code;
    fail(k);
    return ok();
  };
  // A single element runs on the calling thread; the loop below also covers an empty batch, doing
  // nothing.
  if (parallel && count > 1) return for_each_element(count, one);
  for (int64_t k = 0; k < count; ++k) KORVANE_RETURN_IF_ERROR(one(k));
  return ok();
}

// The NaN is made as a double and converted to T, so one body serves real and complex values at
// both precisions.
template <class T>
void fill_nan(T* p, int64_t count) {
  std::fill(p, p + count, T(std::numeric_limits<double>::quiet_NaN()));
}

}  // namespace

template <class E>
ffi::Error spqr_solve_target(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t m, int64_t n, int64_t op,
                             double tol, int64_t layout, int64_t source, int64_t throw_) {
  using W = typename E::Wide;
  KORVANE_RETURN_IF_ERROR(check_attributes<E>(m, n, tol, layout, source, throw_,
                                              solve_rules()));
  if (op < 0 || op > 2) return bad<E>("op must be 0, 1 or 2, got " + std::to_string(op));
  QrMatrices<E> A(m, n, tol, source);
  size_t next = 0;
  // `next` comes back as 3 after COO operands and 1 after a token, which is where b stands.
  KORVANE_RETURN_IF_ERROR(A.read(args, layout, next));
  KORVANE_ASSIGN_OR_RETURN(auto b, operand<E>(args, next, E::kDtype, "b"));
  KORVANE_ASSIGN_OR_RETURN(auto x, result<E>(rets, 0, E::kDtype, "x"));
  KORVANE_ASSIGN_OR_RETURN(auto st, result<E>(rets, 1, ffi::DataType::S32, "status"));
  // For a 5 x 3 matrix, op 0 reads 5 rows and writes 3, op 1 reads 3 and writes 5, and op 2 reads
  // and writes 3.
  const int64_t in = spqr_in_rows(op, m, n), out = spqr_out_rows(op, m, n);
  const auto bd = b.dimensions();
  const size_t lead = layout == 0 ? 0 : 1;  // b's batch or stacking axis
  if (bd.size() != lead + 1 && bd.size() != lead + 2)
    return bad<E>(layout == 0 ? "b must be 1D or 2D" : "batched or stacked b must be 2D or 3D");
  if (bd[lead] != in)
    return bad<E>("b has " + std::to_string(bd[lead]) + " rows but the system needs " + std::to_string(in) +
                  " (A is " + std::to_string(m) + " x " + std::to_string(n) + ")");
  const int64_t k = bd.size() == lead + 2 ? bd[lead + 1] : 1;
  const int64_t outer = layout == 0 ? 1 : bd[0];
  // x has b's shape with only the row axis replaced: b of (4, 5, 2) under op 0 with a 5 x 3 matrix
  // needs x of (4, 3, 2).
  std::vector<int64_t> xshape(bd.begin(), bd.end());
  xshape[lead] = out;
  KORVANE_RETURN_IF_ERROR(expect_shape<E>(x, xshape, "x"));
  int64_t elements = 1;
  if (layout == 1) {
    elements = outer;
    // A shared token has count 1 and goes with any batch size, so only separate matrices are
    // compared with b.
    if (!A.shared && A.count != outer)
      return bad<E>("batched Ax (or tokens) and b must have one batch size, got " + std::to_string(A.count) +
                    " and " + std::to_string(outer));
    KORVANE_RETURN_IF_ERROR(expect_shape<E>(st, {outer}, "status"));
  } else {
    KORVANE_RETURN_IF_ERROR(expect_shape<E>(st, {}, "status"));
  }
  // Per element: its columns (nrhs) and where they lie (ld, strides).
  const int64_t nrhs = layout == 2 ? outer * k : k;
  // Only batched elements have strides. A stacked b of 2 blocks with 3 columns each is one element
  // with nrhs 6 and ld 3, starting at offset 0.
  const int64_t bstride = layout == 1 ? in * k : 0, xstride = layout == 1 ? out * k : 0;
  // Comes after all shape checks, so a malformed call never pays for an analysis.
  KORVANE_RETURN_IF_ERROR(A.find_pattern());
  std::vector<W> b_store;
  const W* bw = widen<W>(static_cast<const typename E::Scalar*>(b.untyped_data()),
                         static_cast<int64_t>(b.element_count()), b_store);
  WideOut<W, typename E::Scalar> xw(static_cast<typename E::Scalar*>(x.untyped_data()),
                                    static_cast<int64_t>(x.element_count()));
  int32_t* status = static_cast<int32_t*>(st.untyped_data());
  // What a failed element overwrites with NaN: its own block when batched, otherwise the whole of
  // x, every column of which depended on the one matrix.
  const int64_t per_element = layout == 1 ? xstride : static_cast<int64_t>(x.element_count());
  KORVANE_RETURN_IF_ERROR(for_each_status<E>(
      elements, true, throw_, status,
      [&](int64_t e) -> ffi::Error {
        // Catches the token the factor target writes for a failed element, giving status 1 and NaN
        // results. With throw set, the token goes on to resolve_token instead.
        if (A.source == 1 && A.tokens[A.shared ? 0 : 2 * e] == 0 && !throw_)
          return bad<E>("invalid factor token (empty)");
        KORVANE_ASSIGN_OR_RETURN(auto h, A.held(e));
        // Ops 0 and 1 carry on at a lower rank with the basic solution; op 2 needs the inverse of
        // the Gram matrix, which exists only at full rank.
        if (op == 2 && h.numeric->rank < std::min(m, n)) return rank_deficient<E>(h.numeric->rank, m, n);
        return spqr_solve<W>(*h.pattern, *h.numeric, op, bw + e * bstride, nrhs, xw.data() + e * xstride, k);
      },
      [&](int64_t e) { fill_nan(xw.data() + e * per_element, per_element); }));
  // Reached only when no element raised, so it has to stay after the loop.
  xw.commit();
  return ok();
}

template <class E>
ffi::Error spqr_factor_target(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t m, int64_t n, double tol,
                              int64_t layout, int64_t source, int64_t throw_) {
  KORVANE_RETURN_IF_ERROR(check_attributes<E>(m, n, tol, layout, source, throw_, factor_rules()));
  QrMatrices<E> A(m, n, tol, /*from=*/0);  // a factorization reads COO operands
  size_t next = 0;
  KORVANE_RETURN_IF_ERROR(A.read(args, layout, next));
  KORVANE_ASSIGN_OR_RETURN(auto token, result<E>(rets, 0, ffi::DataType::S64, "token"));
  KORVANE_ASSIGN_OR_RETURN(auto st, result<E>(rets, 1, ffi::DataType::S32, "status"));
  const int64_t count = A.count;
  KORVANE_RETURN_IF_ERROR(expect_shape<E>(token, layout == 1 ? std::vector<int64_t>{count, 2}
                                                             : std::vector<int64_t>{2}, "token"));
  KORVANE_RETURN_IF_ERROR(expect_shape<E>(st, layout == 1 ? std::vector<int64_t>{count} : std::vector<int64_t>{},
                                          "status"));
  KORVANE_RETURN_IF_ERROR(A.find_pattern());
  int32_t* status = static_cast<int32_t*>(st.untyped_data());
  // Keeps each finished factorization alive until its token is issued. Workers fill separate
  // entries of a vector that is already at full size.
  std::vector<typename E::Held> held(count);
  KORVANE_RETURN_IF_ERROR(for_each_status<E>(
      count, true, throw_, status,
      [&](int64_t e) -> ffi::Error {
        KORVANE_ASSIGN_OR_RETURN(held[e], A.held(e));
        return ok();
      },
      [](int64_t) {}));
  // Tokens are issued once every element has factorized, so a failure that
  // raises leaves none behind; a failed element's is the empty token.
  int64_t* out = static_cast<int64_t*>(token.untyped_data());
  for (int64_t e = 0; e < count; ++e) {
    // A failed element returned before its entry was assigned, so a null numeric marks it.
    if (held[e].numeric) {
      issue_token<E>(std::move(held[e]), out + 2 * e);
    } else {
      // The zero first word is what the solve and rank targets test. An element that failed here
      // with status 2 therefore shows status 1 when its token is used there with throw 0.
      out[2 * e] = 0;
      out[2 * e + 1] = static_cast<int64_t>(process_token_word() | token_kind<E>());
    }
  }
  return ok();
}

template <class E>
ffi::Error spqr_rank_target(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t m, int64_t n, double tol,
                            int64_t layout, int64_t source, int64_t throw_) {
  using R = typename ValueType<typename E::Scalar>::Real;
  KORVANE_RETURN_IF_ERROR(check_attributes<E>(m, n, tol, layout, source, throw_, FormRules{}));
  QrMatrices<E> A(m, n, tol, source);
  size_t next = 0;
  KORVANE_RETURN_IF_ERROR(A.read(args, layout, next));
  KORVANE_ASSIGN_OR_RETURN(auto rank, result<E>(rets, 0, ffi::DataType::S64, "rank"));
  KORVANE_ASSIGN_OR_RETURN(auto diag, result<E>(rets, 1, E::kRealDtype, "R diagonal"));
  KORVANE_ASSIGN_OR_RETURN(auto used, result<E>(rets, 2, E::kRealDtype, "tolerance"));
  KORVANE_ASSIGN_OR_RETURN(auto st, result<E>(rets, 3, ffi::DataType::S32, "status"));
  const int64_t count = A.shared && layout == 1 ? 1 : A.count;
  const int64_t size = std::min(m, n);
  // A shared token describes one matrix, so even in the batched layout its results have no batch
  // axis. A batch of 4 matrices of 5 x 3 gives rank (4,) and a diagonal of (4, 3).
  const bool batched = layout == 1 && !(A.shared && source == 1);
  const std::vector<int64_t> lead = batched ? std::vector<int64_t>{count} : std::vector<int64_t>{};
  std::vector<int64_t> dshape = lead;
  dshape.push_back(size);
  KORVANE_RETURN_IF_ERROR(expect_shape<E>(rank, lead, "rank"));
  KORVANE_RETURN_IF_ERROR(expect_shape<E>(diag, dshape, "R diagonal"));
  KORVANE_RETURN_IF_ERROR(expect_shape<E>(used, lead, "tolerance"));
  KORVANE_RETURN_IF_ERROR(expect_shape<E>(st, lead, "status"));
  KORVANE_RETURN_IF_ERROR(A.find_pattern());
  int64_t* ranks = static_cast<int64_t*>(rank.untyped_data());
  R* diagonal = static_cast<R*>(diag.untyped_data());
  R* tols = static_cast<R*>(used.untyped_data());
  int32_t* status = static_cast<int32_t*>(st.untyped_data());
  return for_each_status<E>(
      count, true, throw_, status,
      [&](int64_t e) -> ffi::Error {
        if (A.source == 1 && A.tokens[A.shared ? 0 : 2 * e] == 0 && !throw_)
          return bad<E>("invalid factor token (empty)");
        KORVANE_ASSIGN_OR_RETURN(auto h, A.held(e));
        ranks[e] = h.numeric->rank;
        // The tolerance actually applied, with the default already resolved, not the call's
        // attribute.
        tols[e] = static_cast<R>(h.numeric->tol);
        // spqr_r_diagonal writes doubles, so they pass through here before the conversion to R.
        std::vector<double> d(size);
        spqr_r_diagonal(*h.pattern, *h.numeric, d.data());
        std::copy(d.begin(), d.end(), diagonal + e * size);
        return ok();
      },
      [&](int64_t e) {
        // No matrix has a negative rank, so -1 cannot be taken for a result, whereas 0 is the rank
        // of a zero matrix.
        ranks[e] = -1;
        tols[e] = std::numeric_limits<R>::quiet_NaN();
        fill_nan(diagonal + e * size, size);
      });
}

#define KORVANE_INSTANTIATE(E)                                                                                 \
  template ffi::Error spqr_solve_target<E>(ffi::RemainingArgs, ffi::RemainingRets, int64_t, int64_t, int64_t,  \
                                           double, int64_t, int64_t, int64_t);                                 \
  template ffi::Error spqr_factor_target<E>(ffi::RemainingArgs, ffi::RemainingRets, int64_t, int64_t, double,   \
                                            int64_t, int64_t, int64_t);                                        \
  template ffi::Error spqr_rank_target<E>(ffi::RemainingArgs, ffi::RemainingRets, int64_t, int64_t, double,     \
                                          int64_t, int64_t, int64_t);
// The templates are defined in this source file, so other units can link only against the engines
// instantiated here; a new one needs its own line.
KORVANE_INSTANTIATE(Spqr)
KORVANE_INSTANTIATE(SpqrC128)
KORVANE_INSTANTIATE(SpqrF32)
KORVANE_INSTANTIATE(SpqrC64)
#undef KORVANE_INSTANTIATE

}  // namespace korvane
