/*
 * Answers the Cholesky-specific calls: the selected inverse and its tangent, the selected inverse
 * of an indefinite matrix, a solve after a rank-k change, and chains of solves that share one
 * factor. A handler decodes and checks its operands and results, has a shared driver factorize the
 * matrix or matrices, and passes a callback that computes with the pattern and numeric factor. The
 * indefinite handler differs, working straight from the value rows. Arithmetic runs in the wide
 * type, so a WideResult has to be committed before its values count as the call's output. In the
 * layout handlers, failed elements are overwritten after that commit, never before.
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

// coo_entries supplies the pattern, the numeric factor and a wide buffer z; the callback just
// fills z from them. An error it returns becomes the handler's own error, since this form has no
// status word.
template <class E>
ffi::Error chol_selinv(S32 Ai, S32 Aj, Values<E> Ax, ValuesOut<E> out, int64_t n) {
  EnforceBudgetOnExit budget;  // a simplicial factor's LDL' copy is charged here
  return coo_entries<E>(Ai, Aj, Ax, out, n, "selected inverse result",
                        [](CholPattern& p, CholNumeric& num, int64_t nnz, WideOf<E>* z) {
                          return selected_inverse<WideOf<E>>(p, num, nnz, z);
                        });
}

// The selected inverse of each matrix, with its ln det (a gradient's value
// and its selected inverse from one factorization).
template <class E>
ffi::Error chol_layout_selinv(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t source, int64_t layout,
                              int64_t throws, int64_t n) {
  EnforceBudgetOnExit budget;  // a simplicial factor's LDL' copy is charged here
  Matrices<E> m;
  // The 0 and 3 are the operands that follow the matrix and the results the call must have: here
  // none, and z, ln det and status. The other COO handlers follow the same scheme, for example 2
  // and 3 for C and b with x, ln det and status.
  KORVANE_RETURN_IF_ERROR(decode_coo_call<E>(args, rets, source, layout, throws, 0, 3, m));
  KORVANE_ASSIGN_OR_RETURN(auto z, rets.get<Values<E>>(0));
  KORVANE_ASSIGN_OR_RETURN(auto logdet, rets.get<Real<E>>(1));
  KORVANE_RETURN_IF_ERROR(check_count<E>(logdet->element_count(), m.count, "log-determinant result"));
  KORVANE_ASSIGN_OR_RETURN(int32_t* status, status_result<E>(rets, 2, m.count));
  auto* ld = logdet->typed_data();
  return layout_entries<E>(
      m, z, status, n, "selected inverse result",
      [&](int64_t k, CholPattern& p, CholNumeric& num, int64_t nnz, WideOf<E>* zk) -> ffi::Error {
        // The log-determinant comes first, so a factor whose ln det is refused costs no selected
        // inverse. Matrix k writes ln det to slot k alone, and the second callback overwrites that
        // same slot if the matrix fails.
        KORVANE_RETURN_IF_ERROR(finite_logdet<E>(p, num, ld + k));
        return selected_inverse<WideOf<E>>(p, num, nnz, zk);
      },
      [&](int64_t k) { fill_failed(ld + k, 1); });
}

// The selected inverse and its tangent in the direction dAx (Ax's shape).
template <class E>
ffi::Error chol_layout_selinv_jvp(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t source, int64_t layout,
                                  int64_t throws, int64_t n, int64_t fold) {
  EnforceBudgetOnExit budget;
  Matrices<E> m;
  KORVANE_RETURN_IF_ERROR(decode_coo_call<E>(args, rets, source, layout, throws, 1, 3, m));
  KORVANE_ASSIGN_OR_RETURN(auto dAx, args.get<Values<E>>(m.next));
  KORVANE_ASSIGN_OR_RETURN(auto z, rets.get<Values<E>>(0));
  KORVANE_ASSIGN_OR_RETURN(auto dz, rets.get<Values<E>>(1));
  // Value rows lie end to end, so matrix k owns the range from k * nnz up to (k + 1) * nnz. With 3
  // matrices of 5 entries, total is 15 and matrix 2 starts at offset 10, in dAx and in dz alike.
  const int64_t nnz = m.nnz, total = m.count * nnz;
  KORVANE_RETURN_IF_ERROR(check_count<E>(dAx.element_count(), total, "dAx"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(dz->element_count(), total, "selected inverse tangent"));
  KORVANE_ASSIGN_OR_RETURN(int32_t* status, status_result<E>(rets, 2, m.count));
  std::vector<WideOf<E>> store;
  // For a narrow type tangent points into store, which therefore has to stay alive and unchanged
  // until the last matrix is done.
  const WideOf<E>* tangent = wide_in<E>(dAx, store);
  WideResult<E> dzw(dz->typed_data(), total);
  // layout_entries looks after z, while dz is this handler's own second output. The failure
  // callback is empty because dz still awaits its commit at that point; its failed rows are filled
  // further down.
  KORVANE_RETURN_IF_ERROR(layout_entries<E>(
      m, z, status, n, "selected inverse result",
      [&](int64_t k, CholPattern& p, CholNumeric& num, int64_t, WideOf<E>* zk) {
        return selected_inverse_jvp(p, num, nnz, tangent + k * nnz, fold != 0, zk, dzw.data() + k * nnz);
      },
      [](int64_t) {}));
  // The fill writes to the call's own dz buffer, so it has to follow the commit, which would
  // otherwise put the failed rows' unfinished values over it.
  dzw.commit();
  fill_where_failed(status, m.count, [&](int64_t k) { fill_failed(dz->typed_data() + k * nnz, nnz); });
  return ok();
}

// ---- Symmetric indefinite selected inverse ----------------------------------

namespace {

// Each value row k of the call's matrices on the workers: z's row, the sign
// and ln |det|, and whether the block pivots could be trusted (an untrusted
// row is answered by an exact path: no numerical failure here).
template <class E>
ffi::Error indefinite_rows(Matrices<E>& m, ValuesOut<E>& z, ValuesOut<E>& sign, RealOut<E>& logdet,
                           ffi::ResultBuffer<ffi::S32>& trusted, int32_t* status, int64_t n) {
  // The counts of all four outputs are checked before any row runs, because the row callback
  // indexes them with k and does no check of its own.
  const int64_t nnz = m.nnz, batch = m.count;
  KORVANE_RETURN_IF_ERROR(check_count<E>(z->element_count(), batch * nnz, "selected inverse result"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(sign->element_count(), batch, "sign result"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(logdet->element_count(), batch, "log-determinant result"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(trusted->element_count(), batch, "trusted result"));
  WideResult<E> zw(z->typed_data(), batch * nnz), sw(sign->typed_data(), batch);
  auto* ld = logdet->typed_data();
  auto* ok_out = trusted->typed_data();
  // Row k touches nothing but its own nnz values of z and slot k of the other outputs, so rows can
  // run side by side without a lock.
  KORVANE_RETURN_IF_ERROR(for_each_element(batch, [&](int64_t k) -> ffi::Error {
    auto r = indefinite_selected_inverse<WideOf<E>>(m.Ai, m.Aj, m.Ax + k * nnz, nnz, n, zw.data() + k * nnz);
    // The failure is handed over with the throws setting and this row's status word, and what
    // comes back is the row's result. The row's outputs are not set here; the fill after the
    // commit takes care of them.
    if (r.has_error()) return settle_failure<E>(std::move(r).error(), m.throws, status + k);
    sw.data()[k] = r->sign;
    // decltype(ld[k]) is a reference type, so the reference is stripped to name the element type.
    // For a narrow value type this is where ln |det| drops to the result's precision.
    ld[k] = static_cast<std::remove_reference_t<decltype(ld[k])>>(r->log_abs_det);
    ok_out[k] = r->trusted ? 1 : 0;
    return ok();
  }));
  // Both commits precede the fill for the same reason as in the tangent handler: the fill writes
  // the call's buffers directly and must have the last word.
  zw.commit();
  sw.commit();
  fill_where_failed(status, batch, [&](int64_t k) {
    fill_failed(z->typed_data() + k * nnz, nnz);
    fill_failed(sign->typed_data() + k, 1);
    fill_failed(ld + k, 1);
    // trusted holds integers, which have no NaN, so a failed row reports 0, the same value as a
    // row with unstable pivots.
    ok_out[k] = 0;
  });
  return ok();
}

}  // namespace

// Takes the matrix's raw value rows and never asks for a Cholesky factor, since the matrix may be
// indefinite. Its five results are z, sign, ln |det|, trusted and the status word, in that order.
template <class E>
ffi::Error chol_layout_indefinite_selinv(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t source,
                                         int64_t layout, int64_t throws, int64_t n) {
  Matrices<E> m;
  KORVANE_RETURN_IF_ERROR(decode_coo_call<E>(args, rets, source, layout, throws, 0, 5, m));
  KORVANE_ASSIGN_OR_RETURN(auto z, rets.get<Values<E>>(0));
  KORVANE_ASSIGN_OR_RETURN(auto sign, rets.get<Values<E>>(1));
  KORVANE_ASSIGN_OR_RETURN(auto logdet, rets.get<Real<E>>(2));
  KORVANE_ASSIGN_OR_RETURN(auto trusted, rets.get<ffi::Buffer<ffi::S32>>(3));
  KORVANE_ASSIGN_OR_RETURN(int32_t* status, status_result<E>(rets, 4, m.count));
  return indefinite_rows<E>(m, z, sign, logdet, trusted, status, n);
}

// ---- Low-rank update or downdate, then solve ---------------------------------

namespace {

// Lets a unique_ptr own a CHOLMOD sparse matrix. cholmod_free_sparse takes the address of a
// pointer and nulls it, which here affects just the by-value parameter s.
struct SparseFree {
  void operator()(cholmod_sparse* s) const { cholmod_free_sparse(&s, &chol_workspace().common); }
};

// Shared by the real and the complex update, so that both refuse an indefinite result with the
// same message.
Failure not_positive_definite_update() {
  return internal_error("korvane: updated matrix A \xC2\xB1 C C' is not positive definite");
}

// Real values: CHOLMOD's rank-k update of a copy of A's LDL' factor, then a
// solve in any mode with the updated factor.
ffi::Error updown_real(CholNumeric& numeric, const double* c, int64_t n, int64_t k, const double* b, int64_t nrhs,
                       int mode, bool downdate, double* logdet, double* x) {
  // cholmod_updown changes the factor it is given in place. The numeric object's LDL' copy is
  // therefore copied once more, and the update is applied to upd, leaving A's own factor as it was
  // for later calls.
  KORVANE_RETURN_IF_ERROR(ensure_ldl_copy(numeric));
  CholWorkspace& ws = chol_workspace();
  SerialOpenMp serial_openmp;
  FactorPtr upd(cholmod_copy_factor(numeric.ldl_copy.get(), &ws.common));
  if (!upd) return internal_error("korvane: cholmod_copy_factor failed");
  // With k = 0 or n = 0 there is nothing to add, and the code goes on to the log-determinant and
  // solve with the unchanged copy.
  if (k > 0 && n > 0) {
    // CHOLMOD's update needs C's rows in the factor's permuted order.
    const int* perm = static_cast<const int*>(upd->Perm);
    // C arrives row by row, while CHOLMOD wants columns, so this loop transposes the storage as
    // well as permuting the rows. With n = 3, k = 2 and perm = {2, 0, 1}, row 0 of the result
    // comes from row 2 of C: w[0] = c[4] and w[3] = c[5].
    std::vector<double> w(n * k);
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < k; ++j) w[i + j * n] = c[perm[i] * k + j];
    // W is just a header over w's memory: w keeps ownership and has to outlive the conversion, and
    // W itself is never freed through CHOLMOD. d is the distance between columns, here n because
    // they are packed.
    cholmod_dense W{};
    W.nrow = n;
    W.ncol = k;
    W.nzmax = n * k;
    W.d = n;
    W.x = w.data();
    W.xtype = CHOLMOD_REAL;
    W.dtype = CHOLMOD_DOUBLE;
    // The argument 1 asks for the numerical values along with the pattern. The result is a
    // separate allocation, released by SparseFree on every return path.
    std::unique_ptr<cholmod_sparse, SparseFree> S(cholmod_dense_to_sparse(&W, 1, &ws.common));
    if (!S) return internal_error("korvane: cholmod_dense_to_sparse failed");
    // Cleared so that the check after the update reads the outcome of this call and not of an
    // earlier one on the same workspace.
    ws.common.status = 0;
    const int done = cholmod_updown(downdate ? 0 : 1, S.get(), upd.get(), &ws.common);
    // Negative CHOLMOD statuses are errors and positive ones are warnings, among them
    // CHOLMOD_NOT_POSDEF. A warning passes here, and the log-determinant test below decides
    // whether the updated matrix is accepted.
    if (!done || ws.common.status < 0)
      return internal_error("korvane: cholmod_updown failed (status " + std::to_string(ws.common.status) + ")");
  }
  const double ld = chol_log_det(upd.get());
  // Tested before logdet is assigned and before the solve, so a refused update writes neither
  // output.
  if (!is_finite(ld)) return not_positive_definite_update();
  *logdet = ld;
  // The last argument is the distance between rows of x: results are stored row by row with nrhs
  // values each.
  return chol_solve_one<double>(upd.get(), mode, b, n, nrhs, x, nrhs);
}

// Complex values (CHOLMOD updates real factors only): with s = +1 or -1,
// Y = A^-1 C and M = I + s C^H Y (k x k, Hermitian positive definite exactly
// when A + s C C^H is), ln det (A + s C C^H) = ln det A + ln det M and
// x = z - s Y M^-1 C^H z with z = A^-1 b (Woodbury), all from A's factor.
// Only the full system (mode 0) has this form.
ffi::Error updown_complex(CholNumeric& numeric, const Complex* C, int64_t n, int64_t k, const Complex* b,
                          int64_t nrhs, int mode, bool downdate, double* logdet, Complex* x) {
  if (mode != 0) return invalid_argument("korvane: a complex update solves the full system only (mode 0)");
  cholmod_factor* L = numeric.factor.get();
  const double s = downdate ? -1.0 : 1.0;
  // All three are stored row by row: Y is n x k, z is n x nrhs and M is k x k. When k = 0, Y and M
  // are empty, the loops over k do nothing, and the result is plainly x = z with A's own ln det.
  std::vector<Complex> Y(n * k), z(n * nrhs), M(k * k);
  if (n > 0 && k > 0) KORVANE_RETURN_IF_ERROR(chol_solve_one<Complex>(L, 0, C, n, k, Y.data(), k));
  if (n > 0 && nrhs > 0) KORVANE_RETURN_IF_ERROR(chol_solve_one<Complex>(L, 0, b, n, nrhs, z.data(), nrhs));
  // M = I + s C^H Y, then its Cholesky factor in place (lower, row-major).
  for (int64_t p = 0; p < k; ++p)
    for (int64_t q = 0; q < k; ++q) {
      // acc is entry (p, q) of C^H Y. For A = [4] and C = [1], Y is 0.25, so an update gives M =
      // 1.25 and a downdate gives M = 0.75.
      Complex acc(0);
      for (int64_t i = 0; i < n; ++i) acc += std::conj(C[i * k + p]) * Y[i * k + q];
      M[p * k + q] = (p == q ? 1.0 : 0.0) + s * acc;
    }
  // Starts from ln det A, and each pivot r of M's factor adds 2 ln r. In the 1 x 1 update above
  // that is ln 4 + ln 1.25 = ln 5, the log-determinant of 4 + 1.
  double ld = numeric.logdet;
  for (int64_t j = 0; j < k; ++j) {
    double d = M[j * k + j].real();
    for (int64_t t = 0; t < j; ++t) d -= std::norm(M[j * k + t]);
    // Written as !(d > 0.0) so that NaN is refused too; the second test refuses infinity.
    // Downdating A = [4] by C = [2] gives Y = 0.5 and d = 1 - 2 * 0.5 = 0, which is refused, as 4
    // - 4 is not positive.
    if (!(d > 0.0) || !is_finite(d)) return not_positive_definite_update();
    const double r = std::sqrt(d);
    M[j * k + j] = r;
    ld += 2.0 * std::log(r);
    for (int64_t i = j + 1; i < k; ++i) {
      // Entry (i, j) of the factor R, from the columns t < j already finished. Just the lower
      // triangle is replaced: entries above the diagonal still hold M's values and must not be
      // read as part of R.
      Complex v = M[i * k + j];
      for (int64_t t = 0; t < j; ++t) v -= M[i * k + t] * std::conj(M[j * k + t]);
      M[i * k + j] = v / r;
    }
  }
  if (!is_finite(ld)) return not_positive_definite_update();
  *logdet = ld;
  // Per column of z: w = C^H z, solve M u = w (R R^H u = w), x = z - s Y u.
  std::vector<Complex> u(k);
  // Continuing the 1 x 1 update with b = 10: z = 2.5, w = 2.5, u = 2.5 / 1.25 = 2 and x = 2.5 -
  // 0.25 * 2 = 2, which is 10 / 5.
  for (int64_t c = 0; c < nrhs; ++c) {
    for (int64_t p = 0; p < k; ++p) {
      Complex acc(0);
      for (int64_t i = 0; i < n; ++i) acc += std::conj(C[i * k + p]) * z[i * nrhs + c];
      u[p] = acc;
    }
    // Forward substitution with R. u is overwritten in place, so row p must come after all t < p,
    // whose entries are already solved.
    for (int64_t p = 0; p < k; ++p) {
      for (int64_t t = 0; t < p; ++t) u[p] -= M[p * k + t] * u[t];
      u[p] /= M[p * k + p];
    }
    // Back substitution with R^H, read from the stored lower triangle: its entry (p, t) is the
    // conjugate of M[t * k + p]. The diagonal is real, so the division needs no conjugate.
    for (int64_t p = k - 1; p >= 0; --p) {
      for (int64_t t = p + 1; t < k; ++t) u[p] -= std::conj(M[t * k + p]) * u[t];
      u[p] /= M[p * k + p];
    }
    for (int64_t i = 0; i < n; ++i) {
      Complex acc(0);
      for (int64_t p = 0; p < k; ++p) acc += Y[i * k + p] * u[p];
      x[i * nrhs + c] = z[i * nrhs + c] - s * acc;
    }
  }
  return ok();
}

// These two overloads let the handlers below call updown on any value type: the wide scalar of C
// and b picks the CHOLMOD update or the Woodbury form at compile time.
ffi::Error updown(CholNumeric& numeric, const double* C, int64_t n, int64_t k, const double* b, int64_t nrhs,
                  int mode, bool downdate, double* logdet, double* x) {
  return updown_real(numeric, C, n, k, b, nrhs, mode, downdate, logdet, x);
}
ffi::Error updown(CholNumeric& numeric, const Complex* C, int64_t n, int64_t k, const Complex* b, int64_t nrhs,
                  int mode, bool downdate, double* logdet, Complex* x) {
  return updown_complex(numeric, C, n, k, b, nrhs, mode, downdate, logdet, x);
}

}  // namespace

// b (n) or (n, nrhs) and C (n, k) of an update-and-solve, checked with the
// mode and the sizes of x and the log-determinant's result.
struct UpdownShape {
  // The callers unpack this by position as [n, nrhs, k]. All three fields share one type, so a
  // reordering here would compile and silently swap sizes.
  int64_t n, nrhs, k;
};
// The system size n is taken from b, as these calls carry no n of their own. b of shape (5, 2)
// with C of shape (5, 3) gives n = 5, nrhs = 2, k = 3, while a one-dimensional b counts as a
// single column.
template <class E, class B, class CM>
ffi::ErrorOr<UpdownShape> updown_shape(const B& b, const CM& C, int64_t mode, size_t x_count, size_t logdet_count) {
  const auto bd = b.dimensions();
  if (bd.size() != 1 && bd.size() != 2) return invalid_argument("korvane: b must be 1D or 2D");
  const int64_t n = bd[0], nrhs = bd.size() == 2 ? bd[1] : 1;
  const auto cd = C.dimensions();
  // The rank is tested first, so cd[0] is read only when it exists; the same holds for b above.
  if (cd.size() != 2 || cd[0] != n)
    return invalid_argument("korvane: C must have shape (n, k) matching b's dimension n");
  if (!chol_valid_mode(mode)) return invalid_argument("korvane: invalid solve mode");
  // Matching b's element count gives x room for the n * nrhs values that the solve writes.
  KORVANE_RETURN_IF_ERROR(check_count<E>(x_count, b.element_count(), "x"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(logdet_count, 1, "log-determinant result"));
  return UpdownShape{n, nrhs, cd[1]};
}

// Shapes are settled before the factorization, so a malformed call costs no numerical work. An
// error at any step ends the call before the commit and before ln det is stored.
template <class E>
ffi::Error chol_updown_solve(S32 Ai, S32 Aj, Values<E> Ax, Values<E> C, Values<E> b, ValuesOut<E> x,
                             RealOut<E> logdet, int64_t mode, int64_t downdate) {
  EnforceBudgetOnExit budget;  // the update works on an LDL' copy charged to A's factor
  KORVANE_ASSIGN_OR_RETURN(const UpdownShape shape, updown_shape<E>(b, C, mode, x->element_count(),
                                                                    logdet->element_count()));
  const auto [n, nrhs, k] = shape;
  KORVANE_RETURN_IF_ERROR(same_length<E>(Ai, Aj, Ax));

  typename E::Held f;
  // f has to live through the update, which reads the numeric factor it holds and may add an LDL'
  // copy to it.
  KORVANE_ASSIGN_OR_RETURN(f, factorize<E>(Ai, Aj, Ax, n));
  std::vector<WideOf<E>> c_store, b_store;
  const WideOf<E>* c = wide_in<E>(C, c_store);
  // C is part of the matrix A +- C C^H: the same refusal as A's values.
  if (!all_finite(c, n * k)) return invalid_argument(msg<E>(kNonFiniteValues));
  WideResult<E> xw(x->typed_data(), x->element_count());
  // The update works with a double, while the result may be of a narrower type, so ld is converted
  // when it is stored at the end.
  double ld = 0.0;
  KORVANE_RETURN_IF_ERROR(updown(*f.numeric, c, n, k, wide_in<E>(b, b_store), nrhs,
                                 static_cast<int>(mode), downdate != 0, &ld, xw.data()));
  xw.commit();
  logdet->typed_data()[0] = ld;
  return ok();
}

// The same, its status a word: a failed update (or A's failed
// factorization) is status 1, non-finite values in A or C status 2.
template <class E>
ffi::Error chol_layout_updown_solve(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t source,
                                    int64_t layout, int64_t throws, int64_t mode, int64_t downdate) {
  EnforceBudgetOnExit budget;
  Matrices<E> m;
  // The 2 stands for C and b, found at m.next and m.next + 1, directly after the matrix's own
  // operands.
  KORVANE_RETURN_IF_ERROR(decode_coo_call<E>(args, rets, source, layout, throws, 2, 3, m, false));
  KORVANE_ASSIGN_OR_RETURN(auto C, args.get<Values<E>>(m.next));
  KORVANE_ASSIGN_OR_RETURN(auto b, args.get<Values<E>>(m.next + 1));
  KORVANE_ASSIGN_OR_RETURN(auto x, rets.get<Values<E>>(0));
  KORVANE_ASSIGN_OR_RETURN(auto logdet, rets.get<Real<E>>(1));
  KORVANE_ASSIGN_OR_RETURN(const UpdownShape shape, updown_shape<E>(b, C, mode, x->element_count(),
                                                                    logdet->element_count()));
  const auto [n, nrhs, k] = shape;
  // One status word means one system. The callback below can therefore ignore its index and write
  // to the single ld and xw.
  KORVANE_ASSIGN_OR_RETURN(int32_t* status, status_result<E>(rets, 2, 1));
  std::vector<WideOf<E>> c_store, b_store;
  const WideOf<E>* c = wide_in<E>(C, c_store);
  const WideOf<E>* bw = wide_in<E>(b, b_store);
  WideResult<E> xw(x->typed_data(), x->element_count());
  double ld = 0.0;
  KORVANE_RETURN_IF_ERROR(for_each_matrix<E>(m, n, status, [&](int64_t, typename E::Held& f) -> ffi::Error {
    // C is part of the matrix A +- C C^H: the same refusal as A's values.
    if (!all_finite(c, n * k)) return invalid_argument(msg<E>(kNonFiniteValues));
    return updown(*f.numeric, c, n, k, bw, nrhs, static_cast<int>(mode), downdate != 0, &ld, xw.data());
  }));
  // On a recorded failure this first stores whatever xw and ld hold, ld perhaps still 0.0. The
  // fill that follows replaces both, so the order matters.
  xw.commit();
  logdet->typed_data()[0] = ld;
  fill_where_failed(status, 1, [&](int64_t) {
    fill_failed(x->typed_data(), static_cast<int64_t>(x->element_count()));
    fill_failed(logdet->typed_data(), 1);
  });
  return ok();
}

// ---- Chained solves -----------------------------------------------------------

namespace {

// The vectors run in parallel: index i in each belongs to right-hand side i and to chain_lens[i].
// decode_chain appends to all of them together.
template <class E>
struct Chains {
  using W = WideOf<E>;
  // rhs may point into these inner vectors. When the outer vector grows, the inner ones are moved
  // and keep their heap storage, so the pointers stay valid.
  std::vector<std::vector<W>> stores;  // widened right-hand sides (narrow types only)
  std::vector<const W*> rhs;
  std::vector<std::unique_ptr<WideResult<E>>> out;
  std::vector<int64_t> nrhs;
  std::vector<ffi::NativeType<E::kDtype>*> dst;  // the call's outputs, for failed elements' NaN
};

// Sums must stay within mode_chain: no mode outside it may ever be read.
ffi::Error check_chain_lens(I64Span mode_chain, I64Span chain_lens) {
  // Checked after each addition, so total never exceeds the chain's length going into the next one
  // and the sum can't wrap. With five modes, lengths {2, 3} pass and {2, 4} are refused; {2, 2}
  // pass and leave the last mode unread.
  uint64_t total = 0;
  for (int64_t len : chain_lens) {
    if (len < 0) return invalid_argument("korvane: chain_lens entries must be non-negative");
    total += static_cast<uint64_t>(len);
    if (total > mode_chain.size())
      return invalid_argument("korvane: chain_lens must sum to at most the length of mode_chain");
  }
  return ok();
}

// Has to run before the decode loops, which index operands and results by chain_lens. k_rets
// leaves out any status word: two right-hand sides with ln det make three results.
ffi::Error check_counts(size_t k_args, size_t k_rets, I64Span mode_chain, I64Span chain_lens, int64_t want_logdet) {
  if (k_args != chain_lens.size()) return invalid_argument("korvane: number of right-hand sides must match chain_lens");
  if (k_rets != chain_lens.size() + (want_logdet != 0 ? 1 : 0))
    return invalid_argument("korvane: number of results must match rhs count (+ logdet)");
  return check_chain_lens(mode_chain, chain_lens);
}

// Decodes rhs i and output i; with batched, n sits in the second dimension.
template <class E>
ffi::Error decode_chain(ffi::RemainingArgs& args, ffi::RemainingRets& rets, size_t arg, size_t i, int64_t batch,
                        int64_t n, bool batched, Chains<E>& chains) {
  // arg and i differ when matrix operands come before the right-hand sides in the same list; the
  // output position is i in either case.
  KORVANE_ASSIGN_OR_RETURN(auto b, args.get<Values<E>>(arg));
  KORVANE_ASSIGN_OR_RETURN(auto out, rets.get<ffi::Buffer<E::kDtype>>(i));
  const auto d = b.dimensions();
  int64_t nrhs;
  // Rank is tested ahead of the sizes so that d[0] and d[1] exist when read. For batch = 3, n = 4
  // and nrhs = 2 a right-hand side holds 24 values, and element 2 begins at 16.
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
  // The empty store goes in first because wide_in may fill it and return a pointer into it.
  chains.stores.emplace_back();
  chains.rhs.push_back(wide_in<E>(b, chains.stores.back()));
  chains.out.push_back(std::make_unique<WideResult<E>>(out->typed_data(), out->element_count()));
  chains.nrhs.push_back(nrhs);
  chains.dst.push_back(out->typed_data());
  return ok();
}

// Sets out only once the count matches. Callers pass k = chain_lens.size(), the place right after
// the last solution.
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
  // Two scratch vectors kept by the thread and reused between calls, so long chains don't allocate
  // at each step. The null pointer carries nothing but the type W.
  auto& buffers = chol_thread_workspace().of(static_cast<W*>(nullptr)).chain;
  // Start of the current chain within mode_chain. Lengths {2, 0, 1} give starts 0, 2 and 2.
  size_t s = 0;
  for (size_t i = 0; i < chains.rhs.size(); ++i) {
    const int64_t nrhs = chains.nrhs[i];
    const int64_t size = n * nrhs;
    const W* src = chains.rhs[i] + element * size;
    W* out = chains.out[i]->data() + element * size;
    const int64_t len = chain_lens[i];
    // An empty chain returns its right-hand side unchanged. memmove also copes with input and
    // output that overlap.
    if (len == 0) std::memmove(out, src, sizeof(W) * size);
    for (int64_t t = 0; t < len; ++t) {
      const int64_t mode = mode_chain[s + t];
      // Modes are checked as they are reached, so an invalid one is reported after the
      // factorization, and after earlier steps have run.
      if (!chol_valid_mode(mode)) return invalid_argument("korvane: invalid solve mode");
      W* dst = out;
      // Each step reads what the previous one wrote, so source and destination must differ;
      // alternating two buffers ensures that. A chain of three goes from the right-hand side to
      // buffer 0, to buffer 1, to the output. Resizing one buffer leaves the other, which src
      // points to, untouched.
      if (t != len - 1) {
        buffers[t % 2].resize(size);
        dst = buffers[t % 2].data();
      }
      KORVANE_RETURN_IF_ERROR(chol_solve_one<W>(factor, static_cast<int>(mode), src, n, nrhs, dst, nrhs));
      src = dst;
    }
    s += len;
  }
  return ok();
}

// Called after the last solve, once for all outputs, because every element of a batch writes into
// the same WideResults.
template <class E>
void commit(Chains<E>& chains) {
  for (auto& out : chains.out) out->commit();
}

}  // namespace

// Factorizes once and runs all chains on that factor, as the sole element 0. logdet stays null
// unless asked for, and that null is what later decides whether ln det is stored.
template <class E>
ffi::Error chol_factor_solve(S32 Ai, S32 Aj, Values<E> Ax, ffi::RemainingArgs rhs, ffi::RemainingRets outs,
                             I64Span mode_chain, I64Span chain_lens, int64_t want_logdet, int64_t n) {
  KORVANE_RETURN_IF_ERROR(same_length<E>(Ai, Aj, Ax));
  KORVANE_RETURN_IF_ERROR(check_counts(rhs.size(), outs.size(), mode_chain, chain_lens, want_logdet));
  Chains<E> chains;
  for (size_t i = 0; i < chain_lens.size(); ++i)
    KORVANE_RETURN_IF_ERROR(decode_chain<E>(rhs, outs, i, i, 0, n, false, chains));
  ffi::NativeType<E::kRealDtype>* logdet = nullptr;
  if (want_logdet != 0) KORVANE_RETURN_IF_ERROR(decode_logdet<E>(outs, chain_lens.size(), 1, logdet));

  typename E::Held f;
  KORVANE_ASSIGN_OR_RETURN(f, factorize<E>(Ai, Aj, Ax, n));
  KORVANE_RETURN_IF_ERROR(run_chains<E>(f.numeric->factor.get(), n, chains, 0, mode_chain, chain_lens));
  commit(chains);
  if (logdet) logdet[0] = f.numeric->logdet;
  return ok();
}

// Ai and Aj are shared by the batch, and each row of Ax gives one matrix. There are no status
// words here, so an error from the driver ends the call before any commit.
template <class E>
ffi::Error chol_factor_solve_batched(S32 Ai, S32 Aj, Values<E> Ax, ffi::RemainingArgs rhs, ffi::RemainingRets outs,
                                     I64Span mode_chain, I64Span chain_lens, int64_t want_logdet, int64_t n) {
  const int64_t nnz = Ai.element_count();
  const auto xd = Ax.dimensions();
  if (xd.size() != 2 || xd[1] != nnz) return invalid_argument("korvane: batched Ax must have shape (batch, nnz)");
  const int64_t batch = xd[0];
  if ((int64_t)Aj.element_count() != nnz) return invalid_argument("korvane: Ai, Aj must have the same length");
  KORVANE_RETURN_IF_ERROR(check_counts(rhs.size(), outs.size(), mode_chain, chain_lens, want_logdet));
  Chains<E> chains;
  for (size_t i = 0; i < chain_lens.size(); ++i)
    KORVANE_RETURN_IF_ERROR(decode_chain<E>(rhs, outs, i, i, batch, n, true, chains));
  ffi::NativeType<E::kRealDtype>* logdet = nullptr;
  if (want_logdet != 0) KORVANE_RETURN_IF_ERROR(decode_logdet<E>(outs, chain_lens.size(), batch, logdet));

  KORVANE_RETURN_IF_ERROR(for_each_batch_element<E>(
      Ai, Aj, Ax, batch, n, [&](int64_t j, CholPattern&, CholNumeric& numeric) -> ffi::Error {
        // Element j selects its slice of each right-hand side and output, and ln det goes to slot
        // j, so elements never write to the same place.
        KORVANE_RETURN_IF_ERROR(run_chains<E>(numeric.factor.get(), n, chains, j, mode_chain, chain_lens));
        if (logdet) logdet[j] = numeric.logdet;
        return ok();
      }));
  commit(chains);
  return ok();
}

// Chained solves of one matrix or of a batch of value rows (each rhs
// (batch, n[, nrhs]) then), with each matrix's ln det when asked for.
template <class E>
ffi::Error chol_layout_factor_solve(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t source, int64_t layout,
                                    int64_t throws, I64Span mode_chain, I64Span chain_lens, int64_t want_logdet,
                                    int64_t n) {
  FormRules rules;
  rules.tokens = false;
  Matrices<E> m;
  KORVANE_RETURN_IF_ERROR(decode_matrices<E>(args, source, layout, throws, rules, m));
  // Needed before the subtraction below: sizes are unsigned, and 0 - 1 would wrap to a huge count.
  if (rets.size() < 1) return invalid_argument("korvane: expected the status result");
  // Right-hand sides start at m.next, after the matrix operands, and the last result is the
  // status, so neither is counted here. With two chains and ln det the results are x0, x1, ln det,
  // status.
  KORVANE_RETURN_IF_ERROR(check_counts(args.size() - m.next, rets.size() - 1, mode_chain, chain_lens, want_logdet));
  const bool batched = layout == kBatchLayout;
  const int64_t batch = m.count;
  Chains<E> chains;
  for (size_t i = 0; i < chain_lens.size(); ++i)
    KORVANE_RETURN_IF_ERROR(decode_chain<E>(args, rets, m.next + i, i, batch, n, batched, chains));
  ffi::NativeType<E::kRealDtype>* logdet = nullptr;
  if (want_logdet != 0) KORVANE_RETURN_IF_ERROR(decode_logdet<E>(rets, chain_lens.size(), batch, logdet));
  KORVANE_ASSIGN_OR_RETURN(int32_t* status, status_result<E>(rets, rets.size() - 1, batch));
  KORVANE_RETURN_IF_ERROR(for_each_matrix<E>(m, n, status, [&](int64_t j, typename E::Held& f) -> ffi::Error {
    // Without a batch layout the right-hand sides have no leading batch dimension, so the offset
    // is held at element 0.
    KORVANE_RETURN_IF_ERROR(run_chains<E>(f.numeric->factor.get(), n, chains, batched ? j : 0, mode_chain, chain_lens));
    if (logdet) logdet[j] = f.numeric->logdet;
    return ok();
  }));
  commit(chains);
  // Runs after the commit and goes through dst, the call's own buffers. A failed matrix j loses
  // its slice of every solution and its ln det, while the other matrices keep theirs.
  fill_where_failed(status, batch, [&](int64_t j) {
    for (size_t i = 0; i < chains.dst.size(); ++i) {
      const int64_t size = n * chains.nrhs[i];
      fill_failed(chains.dst[i] + j * size, size);
    }
    if (logdet) fill_failed(logdet + j, 1);
  });
  return ok();
}

// The fixed float64 targets.
template ffi::Error chol_selinv<Cholmod>(S32, S32, Values<Cholmod>, ValuesOut<Cholmod>, int64_t);
// The templates are defined in this source file, so each value type used elsewhere has to be
// instantiated here, or its users would fail to link.
template ffi::Error chol_updown_solve<Cholmod>(S32, S32, Values<Cholmod>, Values<Cholmod>, Values<Cholmod>,
                                               ValuesOut<Cholmod>, RealOut<Cholmod>, int64_t, int64_t);
template ffi::Error chol_factor_solve<Cholmod>(S32, S32, Values<Cholmod>, ffi::RemainingArgs, ffi::RemainingRets,
                                               I64Span, I64Span, int64_t, int64_t);
template ffi::Error chol_factor_solve_batched<Cholmod>(S32, S32, Values<Cholmod>, ffi::RemainingArgs,
                                                       ffi::RemainingRets, I64Span, I64Span, int64_t, int64_t);

// The targets that read their layout, every value type.
#define KORVANE_CHOL_HANDLERS(E)                                                                              \
  template ffi::Error chol_layout_selinv<E>(ffi::RemainingArgs, ffi::RemainingRets, int64_t, int64_t, int64_t, \
                                            int64_t);                                                         \
  template ffi::Error chol_layout_indefinite_selinv<E>(ffi::RemainingArgs, ffi::RemainingRets, int64_t, int64_t, \
                                                       int64_t, int64_t);                                     \
  template ffi::Error chol_layout_updown_solve<E>(ffi::RemainingArgs, ffi::RemainingRets, int64_t, int64_t,   \
                                                  int64_t, int64_t, int64_t);                                 \
  template ffi::Error chol_layout_factor_solve<E>(ffi::RemainingArgs, ffi::RemainingRets, int64_t, int64_t,   \
                                                  int64_t, I64Span, I64Span, int64_t, int64_t);
// The tangent is instantiated by hand for the two real types and kept out of the macro, which
// would also request it for the complex ones.
template ffi::Error chol_layout_selinv_jvp<Cholmod>(ffi::RemainingArgs, ffi::RemainingRets, int64_t, int64_t,
                                                    int64_t, int64_t, int64_t);
template ffi::Error chol_layout_selinv_jvp<CholmodF32>(ffi::RemainingArgs, ffi::RemainingRets, int64_t, int64_t,
                                                       int64_t, int64_t, int64_t);
KORVANE_CHOL_HANDLERS(Cholmod)
KORVANE_CHOL_HANDLERS(CholmodC128)
KORVANE_CHOL_HANDLERS(CholmodF32)
KORVANE_CHOL_HANDLERS(CholmodC64)
#undef KORVANE_CHOL_HANDLERS

}  // namespace korvane
