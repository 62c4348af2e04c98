#include "mumps/engine.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "sparse/columns.h"
#include "sparse/finite.h"
#include "sparse/memory_headroom.h"
#include "sparse/mumps_library.h"
#include "sparse/mumps_workspace.h"
#include "sparse/refinement.h"

namespace korvane {

namespace {

// MUMPS's instances share Fortran module state: one call at a time, process-wide.
std::mutex& mumps_lock() {
  static std::mutex lock;
  return lock;
}

constexpr int kUseCommWorld = -987654;  // MUMPS's Fortran MPI_COMM_WORLD (the sequential build's fake one)
constexpr int kWorkspaceRetries = 3;

constexpr TriangleReader kReader{
    "korvane(mumps): ", /*hermitian=*/false,
    "the LDL' functions read one triangle of a symmetric matrix, so they would solve another matrix. For an "
    "unsymmetric matrix use the LU functions (lu_solve, lu_factor, lu_slogdet)"};

}  // namespace

template <class S>
struct MumpsInstance {
  typename MumpsLib<S>::Struct id{};
  int64_t n = 0;
  MumpsWorkspace<S> workspace;  // freed after JOB=-2 (members outlive the deleter's call)
  bool given_ordering = false;  // analysed on the pattern's first ordering (ICNTL(7) = 1)

  // job under the process-wide lock; MUMPS's INFOG(1) after it.
  int run(int job) {
    // The mutex is not recursive, so run() must not be called by code that already holds it.
    std::lock_guard<std::mutex> lock(mumps_lock());
    id.job = job;
    MumpsLib<S>::call(&id);
    return id.infog[0];
  }
};

// JOB=-2 lets MUMPS free what it allocated, which has to come before the struct itself goes. It
// takes the process-wide lock through run(), so an instance pointer must not be dropped while that
// lock is held.
template <class S>
void MumpsInstanceFree<S>::operator()(MumpsInstance<S>* instance) const {
  instance->run(-2);
  delete instance;
}

namespace {

// What one process changes in the shared settings (the MPI module chooses
// its own), measured by bench/bench_mumps.py on one thread:
// - SCOTCH's nested dissection (ICNTL(7) = 3) rather than AMF: its
//   refactorizations and solves are the fastest of the orderings Debian's
//   sequential build has (AMD, AMF, QAMD, PORD, SCOTCH; no METIS) on every
//   matrix measured, LU and LDL', whatever the analysis' flop count says:
//   refactor / warm solve against AMF's, KKT n = 50k 90 / 7.9 ms against
//   111 / 12.5, n = 200k 486 / 46 against 606 / 69; bayer10 9.3 / 0.89
//   against 17.5 / 2.1; rajat19 0.60 / 0.082 against 1.4 / 0.26, though
//   its analysis counts 30x AMF's flops (RINFOG(1)); adder_dcop_05 1.3 /
//   0.11 against 2.4 / 0.40, at 8x. Its analysis costs more (KKT 50k cold
//   0.26 s against 0.14 s), paid once per pattern: refactor loops are the
//   common case. (Debian's SCOTCH runs threads, whose orderings vary
//   slightly from one process to the next; SCOTCH_PTHREAD_NUMBER=1 fixes
//   them.)
// - LU: MUMPS's default matching (ICNTL(6) = 7, a maximum-product
//   transversal of the analysis' values). Without it bayer10's pivots are
//   delayed by the thousand (65 M factor entries, out of workspace twice,
//   17 s) where the matching leaves 1.2 M entries and 0.08 s. New values
//   on the analysed pattern keep the matching of the first: threshold
//   pivoting still holds the factorization stable, and refinement its
//   backward error. LDL' keeps it off: MUMPS's symmetric matching makes a
//   KKT n = 50k cold 0.30 s against 0.26 and its refactor 105 ms against 90.
constexpr int kOneProcessOrdering = 3;  // ICNTL(7): SCOTCH

template <class Struct>
void one_process_settings(Struct& id, bool symmetric) {
  id.icntl[6] = kOneProcessOrdering;
  if (!symmetric) id.icntl[5] = 7;  // ICNTL(6): automatic matching
}

template <class S>
ffi::ErrorOr<MumpsInstancePtr<S>> new_instance(int64_t n, bool symmetric) {
  MumpsInstancePtr<S> inst(new MumpsInstance<S>());
  auto& id = inst->id;
  id.par = 1;
  id.sym = symmetric ? 2 : 0;  // LDL' with 1x1 and 2x2 pivots (complex: symmetric, not Hermitian), or LU
  id.comm_fortran = kUseCommWorld;
  const int status = inst->run(-1);
  if (status < 0) {
    inst.release();  // JOB=-1 failed: nothing to free through MUMPS
    return internal_error("korvane(mumps): MUMPS initialisation failed (INFOG(1) = " + std::to_string(status) + ")");
  }
  inst->n = n;
  mumps_settings(id);
  one_process_settings(id, symmetric);
  return inst;
}

// The error of a failed job, in korvane's words.
Failure job_error(const char* job, int s, int s2) {
  // s is INFOG(1), which selects the message, and s2 is INFOG(2), the detail. Memory and workspace
  // failures share one message; other statuses are reported as they are.
  if (mumps_singular(s)) return internal_error(Mumps::kEmptyRowOrColumn);
  if (mumps_out_of_memory(s) || mumps_out_of_workspace(s))
    return internal_error(out_of_memory_message(Mumps::prefix, mumps_status(job, s, s2)));
  return internal_error(std::string(Mumps::prefix) + "MUMPS failed in " + mumps_status(job, s, s2));
}

}  // namespace

namespace {

// The whole matrix of the upper triangle read, column by column.
template <class S>
void whole_of_upper(MumpsPattern<S>& p) {
  const int64_t n = p.n;
  CscPattern& w = p.whole;
  w.col_ptr.assign(n + 1, 0);
  for (int64_t c = 0; c < n; ++c) {
    for (int32_t s = p.col_ptr[c]; s < p.col_ptr[c + 1]; ++s) {
      ++w.col_ptr[c + 1];
      if (p.row_idx[s] != c) ++w.col_ptr[p.row_idx[s] + 1];
    }
  }
  for (int64_t c = 0; c < n; ++c) w.col_ptr[c + 1] += w.col_ptr[c];
  w.nz = w.col_ptr[n];
  w.row_idx.resize(std::max<int64_t>(w.nz, 1));
  p.whole_from.resize(std::max<int64_t>(w.nz, 1));
  std::vector<int32_t> next(w.col_ptr.begin(), w.col_ptr.end() - 1);
  for (int64_t c = 0; c < n; ++c) {
    for (int32_t s = p.col_ptr[c]; s < p.col_ptr[c + 1]; ++s) {
      const int32_t r = p.row_idx[s];
      w.row_idx[next[c]] = r;
      p.whole_from[next[c]++] = s;
      if (r != c) {
        w.row_idx[next[r]] = static_cast<int32_t>(c);
        p.whole_from[next[r]++] = s;
      }
    }
  }
}

}  // namespace

template <class S>
ffi::ErrorOr<std::shared_ptr<MumpsPattern<S>>> mumps_analyse(const int32_t* Ai, const int32_t* Aj, int64_t nnz,
                                                            int64_t n, bool symmetric) {
  auto p = std::make_shared<MumpsPattern<S>>();
  p->symmetric = symmetric;
  KORVANE_RETURN_IF_ERROR(build_csc(Ai, Aj, nnz, n, Mumps::prefix, /*upper_only=*/symmetric, *p));
  p->assign_key(Ai, Aj, nnz, n);
  if (symmetric) KORVANE_RETURN_IF_ERROR(find_mirrors(Ai, Aj, nnz, *p, kReader, p->mirrors));
  p->irn.resize(p->nz);
  p->jcn.resize(p->nz);
  for (int64_t c = 0; c < n; ++c) {
    for (int32_t s = p->col_ptr[c]; s < p->col_ptr[c + 1]; ++s) {
      p->irn[s] = p->row_idx[s] + 1;
      p->jcn[s] = static_cast<int>(c) + 1;
    }
  }
  if (symmetric) whole_of_upper(*p);
  // MUMPS's 2x2 pivots need the diagonal in the structure: a matrix whose
  // diagonal is structurally zero (a KKT block) is otherwise "singular".
  for (int64_t c = 0; symmetric && c < n; ++c) {
    const int32_t last = p->col_ptr[c + 1] - 1;
    if (last < p->col_ptr[c] || p->row_idx[last] != c) {
      p->irn.push_back(static_cast<int>(c) + 1);
      p->jcn.push_back(static_cast<int>(c) + 1);
    }
  }
  return p;
}

template <class S>
ffi::Error mumps_check_values(const MumpsPattern<S>& p, const S* Ax, int64_t nnz, double tol) {
  // One buffer per thread, reused between calls without a lock.
  thread_local std::vector<S> scratch;
  return check_mirrors(p, p.mirrors, Ax, nnz, tol, kReader, scratch);
}

template <class S>
ffi::ErrorOr<std::shared_ptr<MumpsNumeric<S>>> mumps_factorize(MumpsPattern<S>& p, const S* Ax, int64_t nnz,
                                                               MumpsInstancePtr<S> recycled) {
  auto num = std::make_shared<MumpsNumeric<S>>();
  if (p.n == 0) return num;
  scatter_values(p, Ax, nnz, num->values);
  num->values.resize(p.irn.size(), S(0));  // the added diagonal entries are zeros
  MumpsInstancePtr<S> inst = std::move(recycled);
  // LDL': a new instance of a pattern analysed before takes the first
  // instance's ordering (ICNTL(7) = 1: its symbolic analysis alone, KKT
  // n = 50k 0.03 s against SCOTCH's 0.24 s; n = 200k 0.71 s against 1.26 s
  // for the first call on new values). MUMPS then builds and amalgamates the
  // tree itself, not as SCOTCH returns it, and factorizes and solves slower
  // (n = 50k: 0.112 s against 0.091, 24.2 ms against 19.3): an instance
  // recycled for new values, a refactorization loop's, is analysed again by
  // SCOTCH, once. LU keeps its own analysis: its matching reads these
  // values, and a given ordering bypasses it (bayer10: out of workspace).
  const bool upgrade = inst && inst->given_ordering;
  const bool analysed = inst && !upgrade;
  if (!inst) {
    KORVANE_ASSIGN_OR_RETURN(inst, new_instance<S>(p.n, p.symmetric));
  }
  auto& id = inst->id;
  id.n = static_cast<int>(p.n);
  id.nnz = static_cast<int64_t>(p.irn.size());
  id.irn = p.irn.data();
  id.jcn = p.jcn.data();
  id.a = reinterpret_cast<typename MumpsLib<S>::Value*>(num->values.data());
  if (!analysed) {
    std::vector<int> given;
    if (p.symmetric && !upgrade) {
      std::lock_guard<std::mutex> lock(p.ordering_mutex);
      given = p.ordering;
    }
    id.icntl[6] = given.empty() ? kOneProcessOrdering : 1;  // ICNTL(7): SCOTCH, or the ordering in PERM_IN
    id.perm_in = given.empty() ? nullptr : given.data();
    const int s = inst->run(1);
    id.perm_in = nullptr;
    if (s < 0) return job_error("the analysis", s, id.infog[1]);
    inst->given_ordering = !given.empty();
    inst->workspace.want_analysed(id);
    if (p.symmetric && given.empty() && id.sym_perm) {
      std::lock_guard<std::mutex> lock(p.ordering_mutex);
      if (p.ordering.empty()) p.ordering.assign(id.sym_perm, id.sym_perm + p.n);
    }
  }
  inst->workspace.provide(id);
  int s = inst->run(2);
  for (int retry = 0; retry < kWorkspaceRetries && mumps_out_of_workspace(s); ++retry) {
    mumps_relax_workspace(id);
    inst->workspace.want_more(id, s);
    inst->workspace.provide(id);
    s = inst->run(2);
  }
  if (s < 0) return job_error("the factorization", s, id.infog[1]);
  num->negative = id.infog[11];  // INFOG(12): negative pivots (real matrices)
  num->zero = id.infog[27];      // INFOG(28): null pivots
  if constexpr (kIsComplex<S>) {
    num->mantissa = S(id.rinfog[11], id.rinfog[12]);
  } else {
    num->mantissa = id.rinfog[11];
  }
  num->exponent = id.infog[33];
  if (p.symmetric) {
    num->whole_values.resize(p.whole.nz);
    for (int64_t k = 0; k < p.whole.nz; ++k) num->whole_values[k] = num->values[p.whole_from[k]];
  }
  // INFOG(22): megabytes the factorization used.
  num->charge.add(static_cast<int64_t>(id.infog[21]) * 1000000 +
                  static_cast<int64_t>((num->values.size() + num->whole_values.size()) * sizeof(S)));
  num->instance = std::move(inst);
  return num;
}

template <class S>
ffi::Error mumps_solve(const MumpsPattern<S>& p, MumpsNumeric<S>& num, int op, const S* b, int64_t n, int64_t nrhs,
                       S* x, int64_t ld) {
  if (n == 0 || nrhs == 0) return ok();
  if (num.zero > 0) return internal_error(Mumps::kEmptyRowOrColumn);
  // MUMPS solves a column-major block in place.
  // A^H x = b is A^T conj(x) = conj(b); a symmetric A is its own transpose.
  const bool conjugate = kIsComplex<S> && op == 2;
  const bool transpose = !p.symmetric && op != 0;
  auto& id = num.instance->id;
  int s = 0, s2 = 0;
  auto solve_block = [&](S* block) {
    if (conjugate)
      for (int64_t q = 0; q < n * nrhs; ++q) block[q] = conj_of(block[q]);
    {
      std::lock_guard<std::mutex> lock(mumps_lock());
      id.rhs = reinterpret_cast<typename MumpsLib<S>::Value*>(block);
      id.nrhs = static_cast<int>(nrhs);
      id.lrhs = static_cast<int>(n);
      id.icntl[19] = 0;  // ICNTL(20): dense right-hand sides
      id.icntl[20] = 0;  // ICNTL(21): the solution where b was
      id.icntl[8] = transpose ? 0 : 1;  // ICNTL(9): 1 solves A x = b, anything else A^T x = b
      id.job = 3;
      MumpsLib<S>::call(&id);
      s = id.infog[0];
      s2 = id.infog[1];  // read under the lock: another thread may solve with this instance next
      id.rhs = nullptr;
    }
    if (s < 0) return false;
    if (conjugate)
      for (int64_t q = 0; q < n * nrhs; ++q) block[q] = conj_of(block[q]);
    return true;
  };
  const Columns cols{n, ld};
  std::vector<S> block(n * nrhs);
  gather_columns(b, cols, 0, nrhs, block.data());
  if (!solve_block(block.data())) return job_error("the solve", s, s2);
  // MUMPS's pivots (threshold 0.01, 2x2 blocks) leave componentwise
  // backward errors of 1e-13 (LDL') to 3e-12 (LU) on a KKT matrix, where
  // LAPACK and UMFPACK reach 2e-16: refined as KLU's, to 4 eps, every
  // column of a block (MUMPS's own refinement, ICNTL(10), refines a single
  // right-hand side only, and costs more: its one step stopped at 4 eps,
  // before this check, made a KKT n = 50k warm solve 20.9 ms against 19.5).
  const CscPattern& whole = p.symmetric ? p.whole : static_cast<const CscPattern&>(p);
  const S* values = p.symmetric ? num.whole_values.data() : num.values.data();
  if (!refine(whole, values, op, b, cols, 0, nrhs, block.data(), solve_block)) return job_error("the solve", s, s2);
  scatter_columns(block.data(), cols, 0, nrhs, x);
  return ok();
}

// Adding logarithms avoids forming the determinant, which could overflow: mantissa 0.5 and
// exponent 2000 give -0.693 + 1386.294 = 1385.601. An empty matrix has determinant 1, hence 0.
template <class S, bool Symmetric>
double MumpsEngine<S, Symmetric>::log_abs_det(const Pattern& p, const Numeric& num) {
  if (p.n == 0) return 0.0;
  const double m = std::abs(num.mantissa);
  if (num.zero > 0 || m == 0.0) return -std::numeric_limits<double>::infinity();
  return std::log(m) + num.exponent * std::log(2.0);
}

// The factor 2^exponent is positive, so the mantissa alone decides: -0.5 gives -1, and a complex
// one gives a number of modulus 1. A singular matrix or a mantissa that is not finite gives 0.
template <class S, bool Symmetric>
S MumpsEngine<S, Symmetric>::sign_of_det(const Pattern& p, const Numeric& num) {
  if (p.n == 0) return S(1);
  const double m = std::abs(num.mantissa);
  if (num.zero > 0 || m == 0.0 || !is_finite(m)) return S(0);
  return num.mantissa / m;
}

// The template bodies live in this source file, so other sources can link only to the
// instantiations listed from here on. Another value type needs its own lines.
template struct MumpsInstanceFree<double>;
template struct MumpsInstanceFree<Complex>;
template struct MumpsEngine<double, true>;
template struct MumpsEngine<Complex, true>;
template struct MumpsEngine<double, false>;
template struct MumpsEngine<Complex, false>;
template ffi::ErrorOr<std::shared_ptr<MumpsPattern<double>>> mumps_analyse<double>(const int32_t*, const int32_t*,
                                                                                   int64_t, int64_t, bool);
template ffi::ErrorOr<std::shared_ptr<MumpsPattern<Complex>>> mumps_analyse<Complex>(const int32_t*, const int32_t*,
                                                                                     int64_t, int64_t, bool);
template ffi::Error mumps_check_values<double>(const MumpsPattern<double>&, const double*, int64_t, double);
template ffi::Error mumps_check_values<Complex>(const MumpsPattern<Complex>&, const Complex*, int64_t, double);
template ffi::ErrorOr<std::shared_ptr<MumpsNumeric<double>>> mumps_factorize<double>(MumpsPattern<double>&,
                                                                                     const double*, int64_t,
                                                                                     MumpsInstancePtr<double>);
template ffi::ErrorOr<std::shared_ptr<MumpsNumeric<Complex>>> mumps_factorize<Complex>(MumpsPattern<Complex>&,
                                                                                       const Complex*, int64_t,
                                                                                       MumpsInstancePtr<Complex>);
template ffi::Error mumps_solve<double>(const MumpsPattern<double>&, MumpsNumeric<double>&, int, const double*,
                                        int64_t, int64_t, double*, int64_t);
template ffi::Error mumps_solve<Complex>(const MumpsPattern<Complex>&, MumpsNumeric<Complex>&, int, const Complex*,
                                         int64_t, int64_t, Complex*, int64_t);

}  // namespace korvane
