#include "spqr/engine.h"

#include <SuiteSparseQR.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "sparse/columns.h"
#include "sparse/finite.h"
#include "sparse/memory_headroom.h"
#include "sparse/panel.h"

namespace korvane {

namespace {

// One cholmod_common per thread, started for CHOLMOD's 64-bit interface that
// SPQR calls; quiet (korvane reports every status itself).
struct SpqrCommon {
  cholmod_common c;
  SpqrCommon() {
    cholmod_l_start(&c);
    c.print = 0;
    c.error_handler = nullptr;
  }
  ~SpqrCommon() { cholmod_l_finish(&c); }
  SpqrCommon(const SpqrCommon&) = delete;
  SpqrCommon& operator=(const SpqrCommon&) = delete;
};

cholmod_common& spqr_common() {
  thread_local SpqrCommon common;
  common.c.status = CHOLMOD_OK;
  return common.c;
}

// The objects the caches hold may be freed at exit, after the thread's
// common is gone: their deleters start a common of their own.

template <class S>
constexpr int xtype_of() {
  return kIsComplex<S> ? CHOLMOD_COMPLEX : CHOLMOD_REAL;
}

// Every CHOLMOD status SPQR reports, as korvane's error.
Failure spqr_failure(const char* call, int status) {
  const std::string where = std::string(call) + " (status " + std::to_string(status) + ")";
  switch (status) {
    case CHOLMOD_OUT_OF_MEMORY:
      return internal_error(out_of_memory_message(Spqr::prefix, where));
    case CHOLMOD_TOO_LARGE:
      return invalid_argument(std::string(Spqr::prefix) + "matrix too large: " + where);
    case CHOLMOD_INVALID:
      return internal_error(std::string(Spqr::prefix) + where + " failed: invalid input");
    case CHOLMOD_NOT_INSTALLED:
      return internal_error(std::string(Spqr::prefix) + where + " failed: a method this build lacks");
    default:
      return internal_error(std::string(Spqr::prefix) + where + " failed");
  }
}

// A failed call whose status is CHOLMOD_OK still failed (SPQR returns NULL or
// FALSE for errors it does not record, such as a NULL argument).
int status_or_invalid(int status) { return status == CHOLMOD_OK ? CHOLMOD_INVALID : status; }

// A side's matrix as CHOLMOD's sparse matrix, borrowing its arrays.
template <class S>
cholmod_sparse view_of(const SpqrSide<S>& p, const S* values) {
  cholmod_sparse A{};
  A.nrow = static_cast<size_t>(p.rows);
  A.ncol = static_cast<size_t>(p.cols);
  A.nzmax = static_cast<size_t>(std::max<int64_t>(p.nz, 1));
  A.p = const_cast<int64_t*>(p.Fp.data());
  A.i = const_cast<int64_t*>(p.Fi.data());
  A.x = const_cast<S*>(values);
  A.stype = 0;
  A.itype = CHOLMOD_LONG;
  A.xtype = xtype_of<S>();
  A.dtype = CHOLMOD_DOUBLE;
  A.sorted = 1;
  A.packed = 1;
  return A;
}

// A dense block SPQR allocated (its results), freed with the thread's common.
struct DenseFree {
  void operator()(cholmod_dense* d) const { cholmod_l_free_dense(&d, &spqr_common()); }
};
using DensePtr = std::unique_ptr<cholmod_dense, DenseFree>;

template <class S>
cholmod_dense dense_view(S* x, int64_t rows, int64_t cols) {
  cholmod_dense d{};
  d.nrow = static_cast<size_t>(rows);
  d.ncol = static_cast<size_t>(cols);
  d.nzmax = static_cast<size_t>(std::max<int64_t>(rows * cols, 1));
  d.d = static_cast<size_t>(std::max<int64_t>(rows, 1));
  d.x = x;
  d.xtype = xtype_of<S>();
  d.dtype = CHOLMOD_DOUBLE;
  return d;
}

template <class S>
struct ThreadValues {
  std::vector<S> values;
};
template <class S>
std::vector<S>& thread_values() {
  thread_local ThreadValues<S> state;
  return state.values;
}

}  // namespace

template <class S>
struct SpqrAnalysis {
  SuiteSparseQR_factorization<S>* qr = nullptr;  // symbolic only: its QRnum stays NULL
};

template <class S>
void SpqrAnalysisFree<S>::operator()(SpqrAnalysis<S>* analysis) const {
  if (analysis->qr) {
    SpqrCommon own;
    SuiteSparseQR_free<S>(&analysis->qr, &own.c);
  }
  delete analysis;
}

// A numeric factorization: a copy of the analysis's object whose analysis
// parts (QRsym, Q1fill) point to the analysis's own, which it keeps alive;
// its numeric parts (QRnum, Rmap, RmapInv) are its own.
template <class S>
struct SpqrFactors {
  SuiteSparseQR_factorization<S>* qr = nullptr;
  std::shared_ptr<SpqrAnalysis<S>> analysis;
};

template <class S>
void SpqrFactorsFree<S>::operator()(SpqrFactors<S>* factors) const {
  if (factors->qr) {
    // The shared parts belong to the analysis: detached before the object
    // is freed (SuiteSparseQR_free skips NULL members).
    factors->qr->QRsym = nullptr;
    factors->qr->Q1fill = nullptr;
    factors->qr->P1inv = nullptr;
    factors->qr->HP1inv = nullptr;
    SpqrCommon own;
    SuiteSparseQR_free<S>(&factors->qr, &own.c);
  }
  delete factors;
}

namespace {

// Rows of a wide A's pattern are F = A^H's columns: each index below its own bound.
ffi::Error check_shape_indices(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t rows, int64_t cols) {
  for (int64_t k = 0; k < nnz; ++k) {
    if (Ai[k] < 0 || Ai[k] >= rows || Aj[k] < 0 || Aj[k] >= cols)
      return invalid_argument(std::string(Spqr::prefix) + "COO index out of range for a matrix of shape (" +
                              std::to_string(rows) + ", " + std::to_string(cols) + ")");
  }
  return ok();
}

// The bytes of a numeric factorization: R and H in the fronts' stacks, the
// Householder coefficients and staircases, H's row indices and permutation.
template <class S>
int64_t factor_bytes(const SuiteSparseQR_factorization<S>* qr) {
  const spqr_numeric<S>* num = qr->QRnum;
  if (!num) return 0;
  int64_t entries = 0;
  for (SuiteSparse_long s = 0; s < num->ns; ++s) entries += num->Stack_size ? num->Stack_size[s] : 0;
  const int64_t words = static_cast<int64_t>(sizeof(S));
  return entries * words + num->rjsize * (words + 8) + num->hisize * 8 + (num->m + 3 * num->nf) * 8 + num->n;
}

}  // namespace

namespace {

// The side whose rows are Ri and columns Rj (A's own indices, or swapped for
// A^H), analysed. build_csc bounds both indices by one order: given the
// larger side (the caller checked each index against its own bound), its
// columns past the side's are empty and cut off.
template <class S>
ffi::Error analyse_side(const int32_t* Ri, const int32_t* Rj, int64_t nnz, int64_t rows, int64_t cols,
                        bool conjugate, SpqrSide<S>& side, double* entries) {
  side.rows = rows;
  side.cols = cols;
  side.conjugate = conjugate;
  KORVANE_RETURN_IF_ERROR(build_csc(Ri, Rj, nnz, std::max(rows, cols), Spqr::prefix, false, side));
  side.col_ptr.resize(cols + 1);
  side.Fp.assign(side.col_ptr.begin(), side.col_ptr.end());
  side.Fi.assign(side.row_idx.begin(), side.row_idx.end());
  if (std::min(rows, cols) == 0) return ok();  // no analysis: every solution is 0
  cholmod_common& cc = spqr_common();
  std::vector<S> zeros(std::max<int64_t>(side.nz, 1), S(0));
  cholmod_sparse A = view_of<S>(side, zeros.data());
  std::shared_ptr<SpqrAnalysis<S>> analysis(new SpqrAnalysis<S>(), SpqrAnalysisFree<S>());
  // allow_tol: rank detection at the tolerance each factorization asks for.
  analysis->qr = SuiteSparseQR_symbolic<S>(SPQR_ORDERING_DEFAULT, 1, &A, &cc);
  if (!analysis->qr) return spqr_failure("SuiteSparseQR_symbolic", status_or_invalid(cc.status));
  side.analysis = std::move(analysis);
  // SPQR's bounds on the entries of R and H.
  if (entries) *entries = std::max(0.0, cc.SPQR_istat[0] + static_cast<double>(cc.SPQR_istat[1]));
  return ok();
}

// The tolerance of a factorization of the side's values (scattered): the
// key's own when >= 0; else the default at unit roundoff eps, SPQR's own
// (SPQR_DEFAULT_TOL) for double precision, for a narrower one 20 (m + n) eps
// times the largest column norm, as SPQR computes its default.
template <class S>
double side_tolerance(const SpqrSide<S>& side, const std::vector<S>& values, double key) {
  if (key >= 0) return key;
  const double eps = -key;
  if (eps <= std::numeric_limits<double>::epsilon()) return SPQR_DEFAULT_TOL;
  double largest = 0;
  for (int64_t j = 0; j < side.cols; ++j) {
    double sum = 0;
    for (int32_t q = side.col_ptr[j]; q < side.col_ptr[j + 1]; ++q) sum += std::norm(values[q]);
    largest = std::max(largest, sum);
  }
  return 20.0 * static_cast<double>(side.rows + side.cols) * eps * std::sqrt(largest);
}

// A numeric factorization of the side's values (from COO values Ax) at key
// tolerance, into recycled (a victim's factorization of the same side) or a
// new object sharing the side's analysis.
template <class S>
ffi::ErrorOr<SpqrFactorsPtr<S>> factorize_side(const SpqrSide<S>& side, const S* Ax, int64_t nnz, double key,
                                               SpqrFactorsPtr<S> recycled) {
  cholmod_common& cc = spqr_common();
  SpqrFactorsPtr<S> factors = std::move(recycled);
  if (factors) {
    // The previous values' rank map goes with them.
    const size_t n = static_cast<size_t>(factors->qr->nacols);
    cholmod_l_free(n, sizeof(SuiteSparse_long), factors->qr->Rmap, &cc);
    cholmod_l_free(n, sizeof(SuiteSparse_long), factors->qr->RmapInv, &cc);
    factors->qr->Rmap = factors->qr->RmapInv = nullptr;
  } else {
    factors.reset(new SpqrFactors<S>());
    factors->analysis = side.analysis;
    auto* copy = static_cast<SuiteSparseQR_factorization<S>*>(
        cholmod_l_malloc(1, sizeof(SuiteSparseQR_factorization<S>), &cc));
    if (!copy) return spqr_failure("cholmod_l_malloc", status_or_invalid(cc.status));
    *copy = *side.analysis->qr;
    copy->QRnum = nullptr;
    copy->Rmap = copy->RmapInv = nullptr;
    factors->qr = copy;
  }
  auto& values = thread_values<S>();
  scatter_values(side, Ax, nnz, values);
  if (side.conjugate)
    for (auto& v : values) v = conj_of(v);
  cholmod_sparse A = view_of<S>(side, values.data());
  const double tol = side_tolerance(side, values, key);
  BlasWorkspace blas;
  KORVANE_RETURN_IF_ERROR(blas.acquire(Spqr::prefix));
  if (!SuiteSparseQR_numeric<S>(tol, &A, factors->qr, &cc) || !factors->qr->QRnum)
    return spqr_failure("SuiteSparseQR_numeric", status_or_invalid(cc.status));
  return factors;
}

}  // namespace

template <class S>
ffi::ErrorOr<SpqrPatternRef<S>> spqr_analyse(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t rows,
                                             int64_t cols) {
  KORVANE_RETURN_IF_ERROR(check_dimensions(rows, nnz, Spqr::prefix));
  KORVANE_RETURN_IF_ERROR(check_dimensions(cols, nnz, Spqr::prefix));
  KORVANE_RETURN_IF_ERROR(check_shape_indices(Ai, Aj, nnz, rows, cols));
  auto p = std::make_shared<SpqrPattern<S>>();
  p->rows = rows;
  p->cols = cols;
  p->assign_key(Ai, Aj, nnz, spqr_shape_key(rows, cols));
  if (rows >= cols) {
    KORVANE_RETURN_IF_ERROR(analyse_side(Ai, Aj, nnz, rows, cols, false, p->f, &p->factor_entries));
  } else {
    KORVANE_RETURN_IF_ERROR(analyse_side(Aj, Ai, nnz, cols, rows, true, p->f, &p->factor_entries));
  }
  return p;
}

template <class S>
ffi::ErrorOr<SpqrNumericRef<S>> spqr_factorize(SpqrPattern<S>& p, const S* keyed, int64_t count,
                                               SpqrFactorsPtr<S> recycled) {
  const int64_t nnz = count - 1;
  const double key = real_of(keyed[nnz]);
  auto holder = std::make_shared<SpqrNumeric<S>>();
  if (!p.f.analysis) return holder;
  KORVANE_ASSIGN_OR_RETURN(holder->factors, factorize_side(p.f, keyed, nnz, key, std::move(recycled)));
  holder->rank = holder->factors->qr->rank;
  holder->tol = holder->factors->qr->tol;
  holder->charge.add(factor_bytes(holder->factors->qr));
  if (p.transposed() && holder->rank < p.rows) {
    // A rank-deficient wide A: its basic solution needs the QR of A itself.
    std::shared_ptr<SpqrSide<S>> direct;
    {
      std::lock_guard<std::mutex> lock(p.direct_mutex);
      if (!p.direct) {
        auto side = std::make_shared<SpqrSide<S>>();
        KORVANE_RETURN_IF_ERROR(analyse_side(p.ai_key.data(), p.aj_key.data(), nnz, p.rows, p.cols, false, *side,
                                             nullptr));
        p.direct = std::move(side);
      }
      direct = p.direct;
    }
    KORVANE_ASSIGN_OR_RETURN(holder->basic, factorize_side(*direct, keyed, nnz, key, SpqrFactorsPtr<S>()));
    holder->charge.add(factor_bytes(holder->basic->qr));
  }
  return holder;
}

namespace {

// The three products with F's factors F E = Q R, each on a column-major
// block: W := F^+ B (m_F -> n_F), (F^+)^H B (n_F -> m_F), (F^H F)^-1 B.
enum class FOp { kPinv, kPinvAdjoint, kGramInverse };

template <class S>
ffi::ErrorOr<DensePtr> spqr_apply(SuiteSparseQR_factorization<S>* qr, FOp op, S* block, int64_t rows,
                                  int64_t width, cholmod_common& cc) {
  cholmod_dense B = dense_view(block, rows, width);
  DensePtr mid, out;
  switch (op) {
    case FOp::kPinv:  // E R^-1 (Q^H B)
      mid.reset(SuiteSparseQR_qmult<S>(SPQR_QTX, qr, &B, &cc));
      if (!mid) return spqr_failure("SuiteSparseQR_qmult", status_or_invalid(cc.status));
      out.reset(SuiteSparseQR_solve<S>(SPQR_RETX_EQUALS_B, qr, mid.get(), &cc));
      if (!out) return spqr_failure("SuiteSparseQR_solve", status_or_invalid(cc.status));
      return out;
    case FOp::kPinvAdjoint:  // Q (R^-H E^T B)
      mid.reset(SuiteSparseQR_solve<S>(SPQR_RTX_EQUALS_ETB, qr, &B, &cc));
      if (!mid) return spqr_failure("SuiteSparseQR_solve", status_or_invalid(cc.status));
      out.reset(SuiteSparseQR_qmult<S>(SPQR_QX, qr, mid.get(), &cc));
      if (!out) return spqr_failure("SuiteSparseQR_qmult", status_or_invalid(cc.status));
      return out;
    case FOp::kGramInverse:  // E R^-1 (R^-H E^T B)
      mid.reset(SuiteSparseQR_solve<S>(SPQR_RTX_EQUALS_ETB, qr, &B, &cc));
      if (!mid) return spqr_failure("SuiteSparseQR_solve", status_or_invalid(cc.status));
      out.reset(SuiteSparseQR_solve<S>(SPQR_RETX_EQUALS_B, qr, mid.get(), &cc));
      if (!out) return spqr_failure("SuiteSparseQR_solve", status_or_invalid(cc.status));
      return out;
  }
  return spqr_failure("spqr_apply", CHOLMOD_INVALID);
}

// op of A (0 A^+, 1 (A^+)^H, 2 the Gram inverse) as an operation on F.
FOp f_op(int64_t op, bool transposed) {
  if (op == 2) return FOp::kGramInverse;
  return (op == 0) != transposed ? FOp::kPinv : FOp::kPinvAdjoint;
}

}  // namespace

template <class S>
ffi::Error spqr_solve(const SpqrPattern<S>& p, const SpqrNumeric<S>& num, int64_t op, const S* b, int64_t nrhs,
                      S* x, int64_t ld) {
  const int64_t in = spqr_in_rows(op, p.rows, p.cols), out = spqr_out_rows(op, p.rows, p.cols);
  if (nrhs == 0 || out == 0) return ok();
  const Columns bcols{in, ld}, xcols{out, ld};
  if (!num.factors) {  // min(m, n) = 0: A^+ is the zero matrix
    std::vector<S> zeros(out * nrhs, S(0));
    scatter_columns(zeros.data(), xcols, 0, nrhs, x);
    return ok();
  }
  // A rank-deficient wide A's basic solution (and its adjoint) come from
  // the QR of A itself.
  const bool basic = op != 2 && num.basic;
  SuiteSparseQR_factorization<S>* qr = basic ? num.basic->qr : num.factors->qr;
  const FOp fop = f_op(op, basic ? false : p.transposed());
  const int64_t workers = worker_count(nrhs);
  // SPQR only reads the factorization: panels share it, each with its
  // thread's common and blocks.
  return for_each_panel(nrhs, workers, [&]() -> PanelRoutine {
    return [&, qr, fop](int64_t c, int64_t width) -> ffi::Error {
      cholmod_common& cc = spqr_common();
      std::vector<S> panel(in * width);
      gather_columns(b, bcols, c, width, panel.data());
      KORVANE_ASSIGN_OR_RETURN(DensePtr result, spqr_apply<S>(qr, fop, panel.data(), in, width, cc));
      scatter_columns(static_cast<const S*>(result->x), xcols, c, width, x);
      return ok();
    };
  });
}

template <class S>
void spqr_r_diagonal(const SpqrPattern<S>& p, const SpqrNumeric<S>& num, double* out) {
  const int64_t size = std::min(p.rows, p.cols);
  std::fill(out, out + size, 0.0);
  if (!num.factors) return;
  const spqr_symbolic* sym = num.factors->qr->QRsym;
  const spqr_numeric<S>* fac = num.factors->qr->QRnum;
  // Each front's block of R holds its pivot columns in turn, column-packed:
  // a live column (a nonzero staircase, rows left in the front) adds a row
  // to the block and ends on its diagonal, followed by its Householder
  // vector to the staircase; a dead column holds the block's rows so far.
  int64_t row = 0;
  for (SuiteSparse_long f = 0; f < sym->nf && row < size; ++f) {
    const S* R = fac->Rblock[f];
    const int64_t pivots = sym->Super[f + 1] - sym->Super[f];
    const SuiteSparse_long* stair = fac->HStair + sym->Rp[f];
    const int64_t front_rows = fac->Hm[f];
    int64_t rm = 0;
    for (int64_t k = 0; k < pivots; ++k) {
      const int64_t t = stair[k];
      if (t == 0) {  // dead
        R += rm;
        continue;
      }
      if (rm < front_rows) {
        ++rm;
        if (row < size) out[row++] = magnitude_of(R[rm - 1]);
      }
      R += t;  // rm entries of R, then t - rm of H
    }
  }
}

#define KORVANE_SPQR_INSTANTIATE(S)                                                                            \
  template struct SpqrAnalysisFree<S>;                                                                         \
  template struct SpqrFactorsFree<S>;                                                                          \
  template ffi::ErrorOr<SpqrPatternRef<S>> spqr_analyse<S>(const int32_t*, const int32_t*, int64_t, int64_t,    \
                                                           int64_t);                                           \
  template ffi::ErrorOr<SpqrNumericRef<S>> spqr_factorize<S>(SpqrPattern<S>&, const S*, int64_t,               \
                                                             SpqrFactorsPtr<S>);                               \
  template ffi::Error spqr_solve<S>(const SpqrPattern<S>&, const SpqrNumeric<S>&, int64_t, const S*, int64_t,  \
                                    S*, int64_t);                                                              \
  template void spqr_r_diagonal<S>(const SpqrPattern<S>&, const SpqrNumeric<S>&, double*);
KORVANE_SPQR_INSTANTIATE(double)
KORVANE_SPQR_INSTANTIATE(Complex)
#undef KORVANE_SPQR_INSTANTIATE

}  // namespace korvane
