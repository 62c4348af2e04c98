/*
 * Computes selected inverses, their tangents, rank-k updated solves and chained solves for sparse
 * matrices given as coordinate entries Ai, Aj, Ax. Handlers check shapes first, obtain a
 * factorization, work in the widened type WideOf<E>, and commit widened results once the
 * computation has succeeded. Batched forms share one pattern among the rows of Ax, and row k works
 * at offsets scaled by k, so rows never write the same slot. The indefinite handlers use no
 * Cholesky factor: they call indefinite_selected_inverse, which may mark a row untrusted instead
 * of failing.
 */
#include "cholmod/handlers.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cholmod/indefinite.h"
#include "cholmod/selinv.h"
#include "ffi/generic_handlers.h"
#include "sparse/openmp.h"

namespace korvane {

template <class E>
ffi::Error chol_selinv(S32 Ai, S32 Aj, Values<E> Ax, ValuesOut<E> out, int64_t n) {
  EnforceBudgetOnExit budget;  // a simplicial factor's LDL' copy is charged here
  return coo_entries<E>(Ai, Aj, Ax, out, n, "selected inverse result",
                        [](CholPattern& p, CholNumeric& num, int64_t nnz, WideOf<E>* z) {
                          return selected_inverse<WideOf<E>>(p, num, nnz, z);
                        });
}

template <class E>
ffi::Error chol_selinv_jvp(S32 Ai, S32 Aj, Values<E> Ax, Values<E> dAx, ValuesOut<E> z, ValuesOut<E> dz, int64_t n,
                           int64_t fold) {
  // Declared before f, so its destructor runs after f has been destroyed on every return path.
  EnforceBudgetOnExit budget;
  KORVANE_RETURN_IF_ERROR(same_length<E>(Ai, Aj, Ax));
  const int64_t nnz = Ai.element_count();
  // The derivative reads dAx and writes z and dz entry by entry along the pattern, so these
  // lengths are settled before the cost of a factorization is paid.
  KORVANE_RETURN_IF_ERROR(check_count<E>(dAx.element_count(), nnz, "dAx"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(z->element_count(), nnz, "selected inverse result"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(dz->element_count(), nnz, "selected inverse tangent"));
  typename E::Held f;
  KORVANE_ASSIGN_OR_RETURN(f, factorize<E>(Ai, Aj, Ax, n));
  std::vector<WideOf<E>> store;
  WideResult<E> zw(z->typed_data(), nnz), dzw(dz->typed_data(), nnz);
  KORVANE_RETURN_IF_ERROR(selected_inverse_jvp(*f.pattern, *f.numeric, nnz, wide_in<E>(dAx, store), fold != 0,
                                               zw.data(), dzw.data()));
  // Reached only when both the inverse and its tangent were computed; an error above returns with
  // neither result committed.
  zw.commit();
  dzw.commit();
  return ok();
}

template <class E>
ffi::Error chol_selinv_batched(S32 Ai, S32 Aj, Values<E> Ax, ValuesOut<E> out, RealOut<E> logdet, int64_t n) {
  EnforceBudgetOnExit budget;
  const auto xd = Ax.dimensions();
  // One log-determinant is expected per row: Ax of shape (3, 10) needs 3. An Ax that is not 2D has
  // no row count, so 0 is expected and a non-empty logdet is refused here, before xd[0] could be
  // misread as a batch size.
  KORVANE_RETURN_IF_ERROR(check_count<E>(logdet->element_count(), xd.size() == 2 ? xd[0] : 0,
                                         "log-determinant result"));
  auto* ld = logdet->typed_data();
  return coo_entries_batched<E>(
      Ai, Aj, Ax, out, n, "selected inverse result",
      [&](int64_t k, CholPattern& p, CholNumeric& num, int64_t nnz, WideOf<E>* z) -> ffi::Error {
        // Runs before the inverse, so a row whose log-determinant is refused costs no inverse. The
        // value goes straight into the result buffer at slot k, with no commit step.
        KORVANE_RETURN_IF_ERROR(finite_logdet<E>(p, num, ld + k));
        return selected_inverse<WideOf<E>>(p, num, nnz, z);
      });
}

template <class E>
ffi::Error chol_selinv_jvp_batched(S32 Ai, S32 Aj, Values<E> Ax, Values<E> dAx, ValuesOut<E> z, ValuesOut<E> dz,
                                   int64_t n, int64_t fold) {
  EnforceBudgetOnExit budget;
  const int64_t nnz = Ai.element_count();
  // Comparing with the whole of Ax, not with nnz, is what keeps the k * nnz offsets into tangent
  // and dzw inside their buffers for each row of Ax.
  KORVANE_RETURN_IF_ERROR(check_count<E>(dAx.element_count(), Ax.element_count(), "dAx"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(dz->element_count(), Ax.element_count(), "selected inverse tangent"));
  std::vector<WideOf<E>> store;
  // For narrow value types the pointer leads into store, so store must live as long as tangent is
  // read, which is until the batched call returns.
  const WideOf<E>* tangent = wide_in<E>(dAx, store);
  WideResult<E> dzw(dz->typed_data(), dz->element_count());
  KORVANE_RETURN_IF_ERROR(coo_entries_batched<E>(
      Ai, Aj, Ax, z, n, "selected inverse result",
      [&](int64_t k, CholPattern& p, CholNumeric& num, int64_t, WideOf<E>* zk) {
        // zk is the row handed in by coo_entries_batched, while the tangent row is located here.
        // With nnz = 10, element 2 reads dAx from entry 20 and writes dz from entry 20.
        return selected_inverse_jvp(p, num, nnz, tangent + k * nnz, fold != 0, zk, dzw.data() + k * nnz);
      }));
  dzw.commit();
  return ok();
}

// ---- Symmetric indefinite selected inverse ----------------------------------

namespace {

// Each value row k of Ax (batch of them, nnz each) on the workers: z's row,
// the sign and ln |det|, and whether the block pivots could be trusted.
template <class E>
ffi::Error indefinite_rows(const S32& Ai, const S32& Aj, Values<E>& Ax, ValuesOut<E>& z, ValuesOut<E>& sign,
                           RealOut<E>& logdet, ffi::ResultBuffer<ffi::S32>& trusted, int64_t batch, int64_t n) {
  const int64_t nnz = Ai.element_count();
  // The caller supplies batch, so these four checks are what bound the writes at k * nnz and at k
  // in the loop below.
  KORVANE_RETURN_IF_ERROR(check_count<E>(z->element_count(), batch * nnz, "selected inverse result"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(sign->element_count(), batch, "sign result"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(logdet->element_count(), batch, "log-determinant result"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(trusted->element_count(), batch, "trusted result"));
  std::vector<WideOf<E>> store;
  const WideOf<E>* values = wide_in<E>(Ax, store);
  WideResult<E> zw(z->typed_data(), batch * nnz), sw(sign->typed_data(), batch);
  auto* ld = logdet->typed_data();
  auto* ok_out = trusted->typed_data();
  // Iterations may run on different workers and touch only row k of z and slot k of the other
  // results. On an error zw and sw stay uncommitted, but ld and ok_out are written directly and
  // may already hold values.
  KORVANE_RETURN_IF_ERROR(for_each_element(batch, [&](int64_t k) -> ffi::Error {
    KORVANE_ASSIGN_OR_RETURN(auto r, indefinite_selected_inverse<WideOf<E>>(Ai.typed_data(), Aj.typed_data(),
                                                                            values + k * nnz, nnz, n,
                                                                            zw.data() + k * nnz));
    sw.data()[k] = r.sign;
    // Indexing ld gives a reference type, so the reference is stripped to name the element type,
    // and the double logarithm is converted explicitly, to float for the narrow policies.
    ld[k] = static_cast<std::remove_reference_t<decltype(ld[k])>>(r.log_abs_det);
    // An untrusted row is not an error: its z is left at zeros and the other rows still count.
    // Callers must read this flag before using z, the sign or the logarithm of a row.
    ok_out[k] = r.trusted ? 1 : 0;
    return ok();
  }));
  zw.commit();
  sw.commit();
  return ok();
}

}  // namespace

template <class E>
ffi::Error indefinite_selinv(S32 Ai, S32 Aj, Values<E> Ax, ValuesOut<E> z, ValuesOut<E> sign, RealOut<E> logdet,
                             ffi::ResultBuffer<ffi::S32> trusted, int64_t n) {
  KORVANE_RETURN_IF_ERROR(same_length<E>(Ai, Aj, Ax));
  // The single matrix is a batch of one, so both entry points share the same checks and loop. The
  // length check must come first, because indefinite_rows takes nnz from Ai alone.
  return indefinite_rows<E>(Ai, Aj, Ax, z, sign, logdet, trusted, 1, n);
}

template <class E>
ffi::Error indefinite_selinv_batched(S32 Ai, S32 Aj, Values<E> Ax, ValuesOut<E> z, ValuesOut<E> sign,
                                     RealOut<E> logdet, ffi::ResultBuffer<ffi::S32> trusted, int64_t n) {
  int64_t batch = 0;
  KORVANE_ASSIGN_OR_RETURN(batch, batch_rows<E>(Ai, Aj, Ax));
  return indefinite_rows<E>(Ai, Aj, Ax, z, sign, logdet, trusted, batch, n);
}

// ---- Low-rank update or downdate, then solve ---------------------------------

namespace {

// Frees through the same workspace common that cholmod_dense_to_sparse allocates from below.
// CHOLMOD wants the address of the pointer, and here that is the local parameter, so only this
// copy is cleared.
struct SparseFree {
  void operator()(cholmod_sparse* s) const { cholmod_free_sparse(&s, &chol_workspace().common); }
};

// Shared by the real and complex paths so both refuse with the same words. The space after the
// plus-minus bytes matters: without it the letter C would be read as another digit of the hex
// escape.
Failure not_positive_definite_update() {
  return internal_error("korvane: updated matrix A \xC2\xB1 C C' is not positive definite");
}

// Real values: CHOLMOD's rank-k update of a copy of A's LDL' factor, then a
// solve in any mode with the updated factor.
ffi::Error updown_real(CholNumeric& numeric, const double* c, int64_t n, int64_t k, const double* b, int64_t nrhs,
                       int mode, bool downdate, double* logdet, double* x) {
  KORVANE_RETURN_IF_ERROR(ensure_ldl_copy(numeric));
  CholWorkspace& ws = chol_workspace();
  SerialOpenMp serial_openmp;
  // cholmod_updown overwrites the factor it is given, so it gets a fresh copy and numeric's own
  // LDL' copy goes on describing A.
  FactorPtr upd(cholmod_copy_factor(numeric.ldl_copy.get(), &ws.common));
  if (!upd) return internal_error("korvane: cholmod_copy_factor failed");
  if (k > 0 && n > 0) {
    // CHOLMOD's update needs C's rows in the factor's permuted order.
    const int* perm = static_cast<const int*>(upd->Perm);
    std::vector<double> w(n * k);
    // Permutes rows and turns C from row-major into the column-major layout CHOLMOD reads. With n
    // = 3, k = 2 and perm[0] = 2, row 0 of w takes w[0] = c[4] and w[3] = c[5].
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < k; ++j) w[i + j * n] = c[perm[i] * k + j];
    // A header on the stack that borrows w's storage, so it is never passed to a CHOLMOD free
    // routine. The leading dimension d equals n because the columns are packed.
    cholmod_dense W{};
    W.nrow = n;
    W.ncol = k;
    W.nzmax = n * k;
    W.d = n;
    W.x = w.data();
    W.xtype = CHOLMOD_REAL;
    W.dtype = CHOLMOD_DOUBLE;
    std::unique_ptr<cholmod_sparse, SparseFree> S(cholmod_dense_to_sparse(&W, 1, &ws.common));
    if (!S) return internal_error("korvane: cholmod_dense_to_sparse failed");
    // Cleared so that the test after the call sees only this call's status. Negative codes are
    // errors; positive ones are warnings and pass, which leaves lost definiteness to the
    // log-determinant test below.
    ws.common.status = 0;
    const int done = cholmod_updown(downdate ? 0 : 1, S.get(), upd.get(), &ws.common);
    if (!done || ws.common.status < 0)
      return internal_error("korvane: cholmod_updown failed (status " + std::to_string(ws.common.status) + ")");
  }
  // With k = 0 or n = 0 the update was skipped, so this is the log-determinant of A itself and the
  // solve uses A's factor.
  const double ld = chol_log_det(upd.get());
  if (!is_finite(ld)) return not_positive_definite_update();
  *logdet = ld;
  return chol_solve_one<double>(upd.get(), mode, b, n, nrhs, x, nrhs);
}

// Complex values (CHOLMOD updates real factors only): with s = +1 or -1,
// Y = A^-1 C and M = I + s C^H Y (k x k, Hermitian positive definite exactly
// when A + s C C^H is), ln det (A + s C C^H) = ln det A + ln det M and
// x = z - s Y M^-1 C^H z with z = A^-1 b (Woodbury), all from A's factor.
// Only the full system (mode 0) has this form.
ffi::Error updown_complex(CholNumeric& numeric, const Complex* C, int64_t n, int64_t k, const Complex* b,
                          int64_t nrhs, int mode, bool downdate, double* logdet, Complex* x) {
  // The other modes solve with pieces of a factor, and the factor of the updated matrix is never
  // formed here.
  if (mode != 0) return invalid_argument("korvane: a complex update solves the full system only (mode 0)");
  cholmod_factor* L = numeric.factor.get();
  // Worked case with A = 4, C = 2, b = 8: Y = 0.5 and z = 2, so for an update M = 1 + 2 * 0.5 = 2
  // and ln det = ln 4 + ln 2 = ln 8. Then w = 4, u = 4 / 2 = 2 and x = 2 - 0.5 * 2 = 1, which is 8
  // / (4 + 4).
  const double s = downdate ? -1.0 : 1.0;
  std::vector<Complex> Y(n * k), z(n * nrhs), M(k * k);
  // C is solved as k right-hand sides. Empty dimensions skip the solve; with n = 0 the sums below
  // are empty, M stays the identity and ln det is unchanged.
  if (n > 0 && k > 0) KORVANE_RETURN_IF_ERROR(chol_solve_one<Complex>(L, 0, C, n, k, Y.data(), k));
  if (n > 0 && nrhs > 0) KORVANE_RETURN_IF_ERROR(chol_solve_one<Complex>(L, 0, b, n, nrhs, z.data(), nrhs));
  // M = I + s C^H Y, then its Cholesky factor in place (lower, row-major).
  for (int64_t p = 0; p < k; ++p)
    for (int64_t q = 0; q < k; ++q) {
      Complex acc(0);
      for (int64_t i = 0; i < n; ++i) acc += std::conj(C[i * k + p]) * Y[i * k + q];
      M[p * k + q] = (p == q ? 1.0 : 0.0) + s * acc;
    }
  double ld = numeric.logdet;
  for (int64_t j = 0; j < k; ++j) {
    // M is Hermitian, so a diagonal's imaginary part is only rounding and is dropped. From here on
    // only the diagonal and the lower triangle are read; entries above the diagonal keep their old
    // values.
    double d = M[j * k + j].real();
    for (int64_t t = 0; t < j; ++t) d -= std::norm(M[j * k + t]);
    // Written as a negated comparison so that NaN is refused as well. Downdating A = 4 by C = 2
    // gives M = 1 - 2 * 0.5 = 0, and the singular result is refused here.
    if (!(d > 0.0) || !is_finite(d)) return not_positive_definite_update();
    const double r = std::sqrt(d);
    M[j * k + j] = r;
    // det M is the product of the squared diagonal entries of R, hence twice the logarithm of each
    // r.
    ld += 2.0 * std::log(r);
    for (int64_t i = j + 1; i < k; ++i) {
      Complex v = M[i * k + j];
      for (int64_t t = 0; t < j; ++t) v -= M[i * k + t] * std::conj(M[j * k + t]);
      M[i * k + j] = v / r;
    }
  }
  if (!is_finite(ld)) return not_positive_definite_update();
  *logdet = ld;
  // Per column of z: w = C^H z, solve M u = w (R R^H u = w), x = z - s Y u.
  std::vector<Complex> u(k);
  for (int64_t c = 0; c < nrhs; ++c) {
    for (int64_t p = 0; p < k; ++p) {
      Complex acc(0);
      for (int64_t i = 0; i < n; ++i) acc += std::conj(C[i * k + p]) * z[i * nrhs + c];
      u[p] = acc;
    }
    // Forward substitution with R, in place: u[t] for t < p is already solved when row p needs it.
    for (int64_t p = 0; p < k; ++p) {
      for (int64_t t = 0; t < p; ++t) u[p] -= M[p * k + t] * u[t];
      u[p] /= M[p * k + p];
    }
    // Back substitution with R^H, read as the conjugated column p of the stored lower triangle.
    // The diagonal is real and needs no conjugate. The index must stay signed for the loop to end
    // at p = 0.
    for (int64_t p = k - 1; p >= 0; --p) {
      for (int64_t t = p + 1; t < k; ++t) u[p] -= std::conj(M[t * k + p]) * u[t];
      u[p] /= M[p * k + p];
    }
    // With k = 0 the sum is empty and x is simply z, the solution for A alone.
    for (int64_t i = 0; i < n; ++i) {
      Complex acc(0);
      for (int64_t p = 0; p < k; ++p) acc += Y[i * k + p] * u[p];
      x[i * nrhs + c] = z[i * nrhs + c] - s * acc;
    }
  }
  return ok();
}

// Overloads let chol_updown_solve stay one template: the widened value type picks the path, double
// for the LDL' update and Complex for the Woodbury form.
ffi::Error updown(CholNumeric& numeric, const double* C, int64_t n, int64_t k, const double* b, int64_t nrhs,
                  int mode, bool downdate, double* logdet, double* x) {
  return updown_real(numeric, C, n, k, b, nrhs, mode, downdate, logdet, x);
}
ffi::Error updown(CholNumeric& numeric, const Complex* C, int64_t n, int64_t k, const Complex* b, int64_t nrhs,
                  int mode, bool downdate, double* logdet, Complex* x) {
  return updown_complex(numeric, C, n, k, b, nrhs, mode, downdate, logdet, x);
}

}  // namespace

template <class E>
ffi::Error chol_updown_solve(S32 Ai, S32 Aj, Values<E> Ax, Values<E> C, Values<E> b, ValuesOut<E> x,
                             RealOut<E> logdet, int64_t mode, int64_t downdate) {
  EnforceBudgetOnExit budget;  // the update works on an LDL' copy charged to A's factor
  const auto bd = b.dimensions();
  if (bd.size() != 1 && bd.size() != 2) return invalid_argument("korvane: b must be 1D or 2D");
  // n comes from b, not from an argument, so C and the factorization are held to b's first
  // dimension. The rank test above must pass before bd[0] is read.
  const int64_t n = bd[0], nrhs = bd.size() == 2 ? bd[1] : 1;
  KORVANE_RETURN_IF_ERROR(same_length<E>(Ai, Aj, Ax));
  const auto cd = C.dimensions();
  if (cd.size() != 2 || cd[0] != n)
    return invalid_argument("korvane: C must have shape (n, k) matching b's dimension n");
  const int64_t k = cd[1];
  if (!chol_valid_mode(mode)) return invalid_argument("korvane: invalid solve mode");
  KORVANE_RETURN_IF_ERROR(check_count<E>(x->element_count(), b.element_count(), "x"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(logdet->element_count(), 1, "log-determinant result"));

  typename E::Held f;
  KORVANE_ASSIGN_OR_RETURN(f, factorize<E>(Ai, Aj, Ax, n));
  std::vector<WideOf<E>> c_store, b_store;
  const WideOf<E>* c = wide_in<E>(C, c_store);
  // C is part of the matrix A +- C C^H: the same refusal as A's values.
  if (!all_finite(c, n * k)) return invalid_argument(msg<E>(kNonFiniteValues));
  WideResult<E> xw(x->typed_data(), x->element_count());
  // A local double receives the log-determinant, because both paths set it before the solution is
  // complete; the result buffer is written only after the solve has succeeded.
  double ld = 0.0;
  KORVANE_RETURN_IF_ERROR(updown(*f.numeric, c, n, k, wide_in<E>(b, b_store), nrhs,
                                 static_cast<int>(mode), downdate != 0, &ld, xw.data()));
  xw.commit();
  logdet->typed_data()[0] = ld;
  return ok();
}

// ---- Chained solves -----------------------------------------------------------

namespace {

// Parallel vectors: index i in each belongs to right-hand side i, and decode_chain appends to all
// of them together.
template <class E>
struct Chains {
  using W = WideOf<E>;
  // rhs may point into these inner vectors. Growing the outer vector moves them, which keeps their
  // heap storage, so earlier pointers stay valid; resizing an inner vector after decoding could
  // break them.
  std::vector<std::vector<W>> stores;  // widened right-hand sides (narrow types only)
  std::vector<const W*> rhs;
  std::vector<std::unique_ptr<WideResult<E>>> out;
  std::vector<int64_t> nrhs;
};

// Sums must stay within mode_chain: no mode outside it may ever be read.
ffi::Error check_chain_lens(I64Span mode_chain, I64Span chain_lens) {
  // Testing after each addition keeps the sum from wrapping. With 3 modes, lengths {2, 1} pass,
  // {2, 2} fail at the second entry, and {1, 1} pass with the last mode unused.
  uint64_t total = 0;
  for (int64_t len : chain_lens) {
    if (len < 0) return invalid_argument("korvane: chain_lens entries must be non-negative");
    total += static_cast<uint64_t>(len);
    if (total > mode_chain.size())
      return invalid_argument("korvane: chain_lens must sum to at most the length of mode_chain");
  }
  return ok();
}

// Must run before any decoding, which indexes arguments and results by chain number. Results are
// ordered as one per right-hand side, then the optional log-determinant last.
ffi::Error check_counts(size_t k_args, size_t k_rets, I64Span mode_chain, I64Span chain_lens, int64_t want_logdet) {
  if (k_args != chain_lens.size()) return invalid_argument("korvane: number of right-hand sides must match chain_lens");
  if (k_rets != chain_lens.size() + (want_logdet != 0 ? 1 : 0))
    return invalid_argument("korvane: number of results must match rhs count (+ logdet)");
  return check_chain_lens(mode_chain, chain_lens);
}

// Decodes rhs i and output i; with batched, n sits in the second dimension.
template <class E>
ffi::Error decode_chain(ffi::RemainingArgs& args, ffi::RemainingRets& rets, size_t i, int64_t batch, int64_t n,
                        bool batched, Chains<E>& chains) {
  KORVANE_ASSIGN_OR_RETURN(auto b, args.get<Values<E>>(i));
  KORVANE_ASSIGN_OR_RETURN(auto out, rets.get<ffi::Buffer<E::kDtype>>(i));
  const auto d = b.dimensions();
  int64_t nrhs;
  // The shape alone is ambiguous, hence the flag: (4, 5) means n = 4 with 5 right-hand sides when
  // unbatched, but 4 elements with n = 5 and one right-hand side when batched.
  if (!batched) {
    if ((d.size() != 1 && d.size() != 2) || d[0] != n)
      return invalid_argument("korvane: each rhs must be (n) or (n, nrhs) with matching n");
    nrhs = d.size() == 2 ? d[1] : 1;
  } else {
    if ((d.size() != 2 && d.size() != 3) || d[0] != batch || d[1] != n)
      return invalid_argument("korvane: each batched rhs must be (batch, n[, nrhs])");
    nrhs = d.size() == 3 ? d[2] : 1;
  }
  KORVANE_RETURN_IF_ERROR(check_count<E>(out->element_count(), b.element_count(), "each output"));
  // The empty store must exist first, since wide_in may fill it and return a pointer into it.
  chains.stores.emplace_back();
  chains.rhs.push_back(wide_in<E>(b, chains.stores.back()));
  chains.out.push_back(std::make_unique<WideResult<E>>(out->typed_data(), out->element_count()));
  chains.nrhs.push_back(nrhs);
  return ok();
}

// Sets out only on success. Callers start from a null pointer and later use it as the sign that a
// log-determinant was requested.
template <class E>
ffi::Error decode_logdet(ffi::RemainingRets& rets, size_t k, int64_t count,
                         ffi::NativeType<E::kRealDtype>*& out) {
  KORVANE_ASSIGN_OR_RETURN(auto ret, rets.get<ffi::Buffer<E::kRealDtype>>(k));
  KORVANE_RETURN_IF_ERROR(check_count<E>(ret->element_count(), count, "log-determinant result"));
  out = ret->typed_data();
  return ok();
}

// Applies each right-hand side's chain of modes; element j of a batch reads
// and writes at offset j * n * nrhs_i.
template <class E>
ffi::Error run_chains(cholmod_factor* factor, int64_t n, const Chains<E>& chains, int64_t element,
                      I64Span mode_chain, I64Span chain_lens) {
  using W = WideOf<E>;
  // The null pointer carries only the type W, to select the buffers of that value type.
  auto& buffers = chol_thread_workspace().of(static_cast<W*>(nullptr)).chain;
  size_t s = 0;
  for (size_t i = 0; i < chains.rhs.size(); ++i) {
    const int64_t nrhs = chains.nrhs[i];
    const int64_t size = n * nrhs;
    const W* src = chains.rhs[i] + element * size;
    W* out = chains.out[i]->data() + element * size;
    const int64_t len = chain_lens[i];
    // An empty chain is the identity: the right-hand side is copied to the output. memmove stays
    // correct even if the two ranges overlap.
    if (len == 0) std::memmove(out, src, sizeof(W) * size);
    // Intermediate results alternate between two buffers and the last step writes out. For len =
    // 3: b to buffers[0], buffers[0] to buffers[1], buffers[1] to out. The buffer being resized is
    // thus never the one src points to.
    for (int64_t t = 0; t < len; ++t) {
      const int64_t mode = mode_chain[s + t];
      // Modes are checked only as they are reached, so a bad one surfaces after factorization and
      // perhaps after earlier solves; the caller then returns without committing.
      if (!chol_valid_mode(mode)) return invalid_argument("korvane: invalid solve mode");
      W* dst = out;
      if (t != len - 1) {
        buffers[t % 2].resize(size);
        dst = buffers[t % 2].data();
      }
      KORVANE_RETURN_IF_ERROR(chol_solve_one<W>(factor, static_cast<int>(mode), src, n, nrhs, dst, nrhs));
      src = dst;
    }
    // Start of the next chain in the flat mode list: lengths {2, 0, 1} give starts 0, 2 and 2.
    s += len;
  }
  return ok();
}

template <class E>
void commit(Chains<E>& chains) {
  for (auto& out : chains.out) out->commit();
}

}  // namespace

template <class E>
ffi::Error chol_factor_solve(S32 Ai, S32 Aj, Values<E> Ax, ffi::RemainingArgs rhs, ffi::RemainingRets outs,
                             I64Span mode_chain, I64Span chain_lens, int64_t want_logdet, int64_t n) {
  KORVANE_RETURN_IF_ERROR(same_length<E>(Ai, Aj, Ax));
  KORVANE_RETURN_IF_ERROR(check_counts(rhs.size(), outs.size(), mode_chain, chain_lens, want_logdet));
  Chains<E> chains;
  // The batch argument 0 is a filler that the unbatched branch does not read.
  for (size_t i = 0; i < chain_lens.size(); ++i)
    KORVANE_RETURN_IF_ERROR(decode_chain<E>(rhs, outs, i, 0, n, false, chains));
  ffi::NativeType<E::kRealDtype>* logdet = nullptr;
  if (want_logdet != 0) KORVANE_RETURN_IF_ERROR(decode_logdet<E>(outs, chain_lens.size(), 1, logdet));

  // f must outlive run_chains, which receives a bare pointer to the factor it holds.
  typename E::Held f;
  KORVANE_ASSIGN_OR_RETURN(f, factorize<E>(Ai, Aj, Ax, n));
  KORVANE_RETURN_IF_ERROR(run_chains<E>(f.numeric->factor.get(), n, chains, 0, mode_chain, chain_lens));
  commit(chains);
  if (logdet) logdet[0] = f.numeric->logdet;
  return ok();
}

template <class E>
ffi::Error chol_factor_solve_batched(S32 Ai, S32 Aj, Values<E> Ax, ffi::RemainingArgs rhs, ffi::RemainingRets outs,
                                     I64Span mode_chain, I64Span chain_lens, int64_t want_logdet, int64_t n) {
  const int64_t nnz = Ai.element_count();
  const auto xd = Ax.dimensions();
  // The rank is tested first so that xd[1] is read only when it exists.
  if (xd.size() != 2 || xd[1] != nnz) return invalid_argument("korvane: batched Ax must have shape (batch, nnz)");
  const int64_t batch = xd[0];
  if ((int64_t)Aj.element_count() != nnz) return invalid_argument("korvane: Ai, Aj must have the same length");
  KORVANE_RETURN_IF_ERROR(check_counts(rhs.size(), outs.size(), mode_chain, chain_lens, want_logdet));
  Chains<E> chains;
  for (size_t i = 0; i < chain_lens.size(); ++i)
    KORVANE_RETURN_IF_ERROR(decode_chain<E>(rhs, outs, i, batch, n, true, chains));
  ffi::NativeType<E::kRealDtype>* logdet = nullptr;
  if (want_logdet != 0) KORVANE_RETURN_IF_ERROR(decode_logdet<E>(outs, chain_lens.size(), batch, logdet));

  // Right-hand sides were decoded once above and are shared read-only among elements; element j
  // writes only its own slice of each output and slot j of logdet. The commit waits until the
  // whole batch has succeeded.
  KORVANE_RETURN_IF_ERROR(for_each_batch_element<E>(
      Ai, Aj, Ax, batch, n, [&](int64_t j, CholPattern&, CholNumeric& numeric) -> ffi::Error {
        KORVANE_RETURN_IF_ERROR(run_chains<E>(numeric.factor.get(), n, chains, j, mode_chain, chain_lens));
        if (logdet) logdet[j] = numeric.logdet;
        return ok();
      }));
  commit(chains);
  return ok();
}

// The template bodies live in this source file, so other files can link only against the
// instantiations listed here; a new policy needs its own line below.
#define KORVANE_CHOL_HANDLERS(E)                                                                              \
  template ffi::Error chol_selinv<E>(S32, S32, Values<E>, ValuesOut<E>, int64_t);                             \
  template ffi::Error chol_selinv_batched<E>(S32, S32, Values<E>, ValuesOut<E>, RealOut<E>, int64_t);         \
  template ffi::Error indefinite_selinv<E>(S32, S32, Values<E>, ValuesOut<E>, ValuesOut<E>, RealOut<E>,         \
                                           ffi::ResultBuffer<ffi::S32>, int64_t);                               \
  template ffi::Error indefinite_selinv_batched<E>(S32, S32, Values<E>, ValuesOut<E>, ValuesOut<E>, RealOut<E>, \
                                                   ffi::ResultBuffer<ffi::S32>, int64_t);                       \
  template ffi::Error chol_updown_solve<E>(S32, S32, Values<E>, Values<E>, Values<E>, ValuesOut<E>,           \
                                           RealOut<E>, int64_t, int64_t);                                     \
  template ffi::Error chol_factor_solve<E>(S32, S32, Values<E>, ffi::RemainingArgs, ffi::RemainingRets,       \
                                           I64Span, I64Span, int64_t, int64_t);                               \
  template ffi::Error chol_factor_solve_batched<E>(S32, S32, Values<E>, ffi::RemainingArgs, ffi::RemainingRets, \
                                                   I64Span, I64Span, int64_t, int64_t);
// The tangent handlers stay out of the macro because they are instantiated only for the real
// policies, while the macro is also applied to the complex ones.
template ffi::Error chol_selinv_jvp<Cholmod>(S32, S32, Values<Cholmod>, Values<Cholmod>, ValuesOut<Cholmod>,
                                             ValuesOut<Cholmod>, int64_t, int64_t);
template ffi::Error chol_selinv_jvp<CholmodF32>(S32, S32, Values<CholmodF32>, Values<CholmodF32>,
                                                ValuesOut<CholmodF32>, ValuesOut<CholmodF32>, int64_t, int64_t);
template ffi::Error chol_selinv_jvp_batched<Cholmod>(S32, S32, Values<Cholmod>, Values<Cholmod>, ValuesOut<Cholmod>,
                                                     ValuesOut<Cholmod>, int64_t, int64_t);
template ffi::Error chol_selinv_jvp_batched<CholmodF32>(S32, S32, Values<CholmodF32>, Values<CholmodF32>,
                                                        ValuesOut<CholmodF32>, ValuesOut<CholmodF32>, int64_t,
                                                        int64_t);
KORVANE_CHOL_HANDLERS(Cholmod)
KORVANE_CHOL_HANDLERS(CholmodC128)
KORVANE_CHOL_HANDLERS(CholmodF32)
KORVANE_CHOL_HANDLERS(CholmodC64)
#undef KORVANE_CHOL_HANDLERS

}  // namespace korvane
