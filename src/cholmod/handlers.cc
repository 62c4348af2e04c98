#include "cholmod/handlers.h"

#include <cstring>
#include <string>
#include <vector>

#include "cholmod/selinv.h"
#include "ffi/generic_handlers.h"

namespace korvane {

using E = Cholmod;

ffi::Error chol_selinv(S32 Ai, S32 Aj, CholValues Ax, CholValuesOut out, int64_t n) {
  KORVANE_RETURN_IF_ERROR(same_length<E>(Ai, Aj, Ax));
  const int64_t nnz = Ai.element_count();
  KORVANE_RETURN_IF_ERROR(check_count<E>(out->element_count(), nnz, "selected inverse result"));
  E::Held f;
  KORVANE_ASSIGN_OR_RETURN(f, factorize<E>(Ai, Aj, Ax, n));
  return selected_inverse(*f.pattern, *f.numeric, nnz, out->typed_data());
}

// ---- Low-rank update or downdate, then solve ---------------------------------

namespace {

struct SparseFree {
  void operator()(cholmod_sparse* s) const { cholmod_free_sparse(&s, &chol_workspace().common); }
};

}  // namespace

ffi::Error chol_updown_solve(S32 Ai, S32 Aj, CholValues Ax, CholValues C, CholValues b, CholValuesOut x,
                             RealOut<Cholmod> logdet, int64_t mode, int64_t downdate) {
  const auto bd = b.dimensions();
  if (bd.size() != 1 && bd.size() != 2) return invalid_argument("korvane: b must be 1D or 2D");
  const int64_t n = bd[0], nrhs = bd.size() == 2 ? bd[1] : 1;
  KORVANE_RETURN_IF_ERROR(same_length<E>(Ai, Aj, Ax));
  const auto cd = C.dimensions();
  if (cd.size() != 2 || cd[0] != n)
    return invalid_argument("korvane: C must have shape (n, k) matching b's dimension n");
  const int64_t k = cd[1];
  if (!chol_valid_mode(mode)) return invalid_argument("korvane: invalid solve mode");
  KORVANE_RETURN_IF_ERROR(check_count<E>(x->element_count(), b.element_count(), "x"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(logdet->element_count(), 1, "log-determinant result"));

  E::Held f;
  KORVANE_ASSIGN_OR_RETURN(f, factorize<E>(Ai, Aj, Ax, n));
  KORVANE_RETURN_IF_ERROR(ensure_ldl_copy(*f.numeric));

  CholWorkspace& ws = chol_workspace();
  FactorPtr upd(cholmod_copy_factor(f.numeric->ldl_copy.get(), &ws.common));
  if (!upd) return internal_error("korvane: cholmod_copy_factor failed");
  if (k > 0 && n > 0) {
    // CHOLMOD's update needs C's rows in the factor's permuted order.
    const int* perm = static_cast<const int*>(upd->Perm);
    const double* c = C.typed_data();
    std::vector<double> w(n * k);
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < k; ++j) w[i + j * n] = c[perm[i] * k + j];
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
    ws.common.status = 0;
    const int done = cholmod_updown(downdate == 0 ? 1 : 0, S.get(), upd.get(), &ws.common);
    if (!done || ws.common.status < 0)
      return internal_error("korvane: cholmod_updown failed (status " + std::to_string(ws.common.status) + ")");
  }
  const double ld = chol_log_det(upd.get());
  if (!is_finite(ld)) return internal_error("korvane: updated matrix A \xC2\xB1 C C' is not positive definite");
  logdet->typed_data()[0] = ld;
  return chol_solve_one(upd.get(), static_cast<int>(mode), b.typed_data(), n, nrhs, x->typed_data());
}

// ---- Chained solves -----------------------------------------------------------

namespace {

struct Chains {
  std::vector<const double*> rhs;
  std::vector<double*> out;
  std::vector<int64_t> nrhs;
};

// Sums must stay within mode_chain: no mode outside it may ever be read.
ffi::Error check_chain_lens(I64Span mode_chain, I64Span chain_lens) {
  uint64_t total = 0;
  for (int64_t len : chain_lens) {
    if (len < 0) return invalid_argument("korvane: chain_lens entries must be non-negative");
    total += static_cast<uint64_t>(len);
    if (total > mode_chain.size())
      return invalid_argument("korvane: chain_lens must sum to at most the length of mode_chain");
  }
  return ok();
}

ffi::Error check_counts(size_t k_args, size_t k_rets, I64Span mode_chain, I64Span chain_lens, int64_t want_logdet) {
  if (k_args != chain_lens.size()) return invalid_argument("korvane: number of right-hand sides must match chain_lens");
  if (k_rets != chain_lens.size() + (want_logdet != 0 ? 1 : 0))
    return invalid_argument("korvane: number of results must match rhs count (+ logdet)");
  return check_chain_lens(mode_chain, chain_lens);
}

// Decodes rhs i and output i; with batched, n sits in the second dimension.
ffi::Error decode_chain(ffi::RemainingArgs& args, ffi::RemainingRets& rets, size_t i, int64_t batch, int64_t n,
                        bool batched, Chains& chains) {
  KORVANE_ASSIGN_OR_RETURN(auto b, args.get<CholValues>(i));
  KORVANE_ASSIGN_OR_RETURN(auto out, rets.get<ffi::Buffer<E::kDtype>>(i));
  const auto d = b.dimensions();
  int64_t nrhs;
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
  chains.rhs.push_back(b.typed_data());
  chains.out.push_back(out->typed_data());
  chains.nrhs.push_back(nrhs);
  return ok();
}

ffi::Error decode_logdet(ffi::RemainingRets& rets, size_t k, int64_t count, double*& out) {
  KORVANE_ASSIGN_OR_RETURN(auto ret, rets.get<ffi::Buffer<E::kRealDtype>>(k));
  KORVANE_RETURN_IF_ERROR(check_count<E>(ret->element_count(), count, "log-determinant result"));
  out = ret->typed_data();
  return ok();
}

// Applies each right-hand side's chain of modes; element j of a batch reads
// and writes at offset j * n * nrhs_i.
ffi::Error run_chains(cholmod_factor* factor, int64_t n, const Chains& chains, int64_t element, I64Span mode_chain,
                      I64Span chain_lens) {
  CholWorkspace& ws = chol_thread_workspace();
  size_t s = 0;
  for (size_t i = 0; i < chains.rhs.size(); ++i) {
    const int64_t nrhs = chains.nrhs[i];
    const int64_t size = n * nrhs;
    const double* src = chains.rhs[i] + element * size;
    double* out = chains.out[i] + element * size;
    const int64_t len = chain_lens[i];
    if (len == 0) std::memmove(out, src, sizeof(double) * size);
    for (int64_t t = 0; t < len; ++t) {
      const int64_t mode = mode_chain[s + t];
      if (!chol_valid_mode(mode)) return invalid_argument("korvane: invalid solve mode");
      double* dst = out;
      if (t != len - 1) {
        ws.chain[t % 2].resize(size);
        dst = ws.chain[t % 2].data();
      }
      KORVANE_RETURN_IF_ERROR(chol_solve_one(factor, static_cast<int>(mode), src, n, nrhs, dst));
      src = dst;
    }
    s += len;
  }
  return ok();
}

}  // namespace

ffi::Error chol_factor_solve(S32 Ai, S32 Aj, CholValues Ax, ffi::RemainingArgs rhs, ffi::RemainingRets outs,
                             I64Span mode_chain, I64Span chain_lens, int64_t want_logdet, int64_t n) {
  KORVANE_RETURN_IF_ERROR(same_length<E>(Ai, Aj, Ax));
  KORVANE_RETURN_IF_ERROR(check_counts(rhs.size(), outs.size(), mode_chain, chain_lens, want_logdet));
  Chains chains;
  for (size_t i = 0; i < chain_lens.size(); ++i)
    KORVANE_RETURN_IF_ERROR(decode_chain(rhs, outs, i, 0, n, false, chains));
  double* logdet = nullptr;
  if (want_logdet != 0) KORVANE_RETURN_IF_ERROR(decode_logdet(outs, chain_lens.size(), 1, logdet));

  E::Held f;
  KORVANE_ASSIGN_OR_RETURN(f, factorize<E>(Ai, Aj, Ax, n));
  KORVANE_RETURN_IF_ERROR(run_chains(f.numeric->factor.get(), n, chains, 0, mode_chain, chain_lens));
  if (logdet) logdet[0] = f.numeric->logdet;
  return ok();
}

ffi::Error chol_factor_solve_batched(S32 Ai, S32 Aj, CholValues Ax, ffi::RemainingArgs rhs, ffi::RemainingRets outs,
                                     I64Span mode_chain, I64Span chain_lens, int64_t want_logdet, int64_t n) {
  const int64_t nnz = Ai.element_count();
  const auto xd = Ax.dimensions();
  if (xd.size() != 2 || xd[1] != nnz) return invalid_argument("korvane: batched Ax must have shape (batch, nnz)");
  const int64_t batch = xd[0];
  if ((int64_t)Aj.element_count() != nnz) return invalid_argument("korvane: Ai, Aj must have the same length");
  KORVANE_RETURN_IF_ERROR(check_counts(rhs.size(), outs.size(), mode_chain, chain_lens, want_logdet));
  Chains chains;
  for (size_t i = 0; i < chain_lens.size(); ++i)
    KORVANE_RETURN_IF_ERROR(decode_chain(rhs, outs, i, batch, n, true, chains));
  double* logdet = nullptr;
  if (want_logdet != 0) KORVANE_RETURN_IF_ERROR(decode_logdet(outs, chain_lens.size(), batch, logdet));

  return for_each_batch_element<E>(Ai, Aj, Ax, batch, n, [&](int64_t j, CholPattern&, CholNumeric& numeric) -> ffi::Error {
    KORVANE_RETURN_IF_ERROR(run_chains(numeric.factor.get(), n, chains, j, mode_chain, chain_lens));
    if (logdet) logdet[j] = numeric.logdet;
    return ok();
  });
}

}  // namespace korvane
