#include "cholmod/pattern.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cholmod/blas_sections.h"
#include "cholmod/dissection.h"
#include "cholmod/metis_threads.h"
#include "cholmod/tree_factor.h"
#include "sparse/dense_blas.h"
#include "sparse/finite.h"
#include "sparse/graph_levels.h"
#include "sparse/memory_headroom.h"
#include "sparse/mirrors.h"
#include "sparse/openmp.h"
#include "sparse/panel.h"
#include "sparse/value_type.h"

namespace korvane {

cholmod_sparse chol_sparse_view(CscPattern& p, int64_t n, double* values) {
  cholmod_sparse A{};
  A.nrow = A.ncol = static_cast<size_t>(n);
  A.nzmax = static_cast<size_t>(p.nz);
  A.p = p.col_ptr.data();
  A.i = p.row_idx.data();
  A.nz = nullptr;
  A.x = values;
  A.z = nullptr;
  A.stype = 1;
  A.itype = CHOLMOD_INT;
  A.xtype = values ? CHOLMOD_REAL : CHOLMOD_PATTERN;
  A.dtype = CHOLMOD_DOUBLE;
  A.sorted = 1;
  A.packed = 1;
  return A;
}

cholmod_sparse chol_sparse_view(CholPattern& p, double* values) { return chol_sparse_view(p, p.n, values); }

cholmod_sparse chol_sparse_view(CholPattern& p, std::complex<double>* values) {
  cholmod_sparse A = chol_sparse_view(p, reinterpret_cast<double*>(values));
  A.xtype = CHOLMOD_COMPLEX;  // interleaved real and imaginary parts
  return A;
}

namespace {

constexpr TriangleReader kReader{
    "korvane: ", /*hermitian=*/true,
    "Cholesky reads one triangle, so it would solve another matrix. For such a matrix use the LU functions "
    "(lu_solve, lu_factor, lu_slogdet)"};

}  // namespace

template <class S>
ffi::Error chol_check_values(const CholPattern& p, const S* Ax, int64_t nnz, double tol) {
  return check_mirrors(p, p.mirrors, Ax, nnz, tol, kReader, chol_thread_workspace().of(static_cast<S*>(nullptr)).values);
}

template ffi::Error chol_check_values<double>(const CholPattern&, const double*, int64_t, double);
template ffi::Error chol_check_values<Complex>(const CholPattern&, const Complex*, int64_t, double);

namespace {

// DGEMM's rate through this process's BLAS, in flops per second, rounded
// down to a power of two so that run-to-run noise seldom moves it; measured
// once per process (a 512^3 product, best of three: about 0.3 GFLOP). A
// process short of memory (an address-space limit) is not measured: the
// product's first call maps OpenBLAS's work buffers, a failed mapping is
// retried forever, and the analysis must end in bounded time. It takes one
// core's typical rate instead.
double dgemm_rate() {
  static const double rate = [] {
    constexpr int64_t kProbeRoom = int64_t{2} << 30;  // OpenBLAS's buffers on every thread, and the product's
    if (obtainable_bytes() < kProbeRoom) return std::exp2(34.0);
    constexpr int m = 512;
    std::vector<double> a(m * m, 1.0), b(m * m, 0.5), c(m * m, 0.0);
    double best = 1e30;
    BlasReader blas_section;  // the rate at the count BLAS has alone
    for (int r = 0; r < 3; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      blas::gemm('N', 'N', m, m, m, 1.0, a.data(), m, b.data(), m, 0.0, c.data(), m);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    const double measured = 2.0 * m * m * m / std::max(best, 1e-9);
    return std::exp2(std::floor(std::log2(std::clamp(measured, 1e9, 1e13))));
  }();
  return rate;
}

}  // namespace

bool dissection_pays(double entries, double amd_flops, double factor_rate) {
  const double cost = kDissectSecondsPerEntry * entries;
  const double saving = kDissectFactorizations * kDissectSaving * amd_flops / factor_rate;
  return saving > cost;
}

int dissections_to_try(double entries, double lnz, double fl) {
  if (entries <= kSmallDissectEntries) {
    if (fl >= 500.0 * lnz && lnz >= 5.0 * entries) return 1;
    return lnz >= 20.0 * entries ? 2 : 0;
  }
  // Under 100 flops per entry of L (2-D meshes up to about 300^2) the
  // flops a dissection could remove are worth less than its time at any
  // rate measured here: AMD's ordering stays without measuring the machine.
  if (fl < 100.0 * lnz) return 0;
  return dissection_pays(entries, fl, kFactorizationShare * dgemm_rate()) ? 1 : 0;
}

namespace {

// The widest level of a breadth-first search from a pseudo-peripheral
// vertex of each component of the graph of an upper triangle's pattern
// (sparse/graph_levels.h). On meshes it is about the top separator's size,
// and AMD's flops were 11-37 times its cube (2-D meshes 300^2-2000^2 and
// 3-D ones 20^3-80^3): a guess at the flops before AMD has run.
double widest_level(const CscPattern& p, int64_t n) {
  const Graph g = graph_of_entries(n, [&](auto&& visit) {
    for (int64_t j = 0; j < n; ++j)
      for (int32_t q = p.col_ptr[j]; q < p.col_ptr[j + 1]; ++q) visit(p.row_idx[q], j);
  });
  return static_cast<double>(widest_level(g, std::numeric_limits<int64_t>::max()));
}

// One ordering's analysis: the factor's pattern, CHOLMOD's status and
// counts.
struct Trial {
  FactorPtr symbolic;
  int status = 0;
  double lnz = 0.0, fl = 0.0;
};

// Runs on this thread's control block. METIS-based orderings run beside
// others where each thread has its own random stream (cholmod/metis_threads.h),
// else one at a time in the process: either way every analysis of a pattern
// gives the same ordering.
Trial analyse_with(CholPattern& pattern, double* zeros, int ordering, int leaf, const int32_t* given = nullptr) {
  CholWorkspace& ws = chol_workspace();
  SerialOpenMp serial_openmp;
  cholmod_sparse A = chol_sparse_view(pattern, zeros);
  // METIS ends the process when it runs out of memory; with metis_memory
  // set, CHOLMOD first tries to allocate twice METIS's usual need and
  // returns out of memory instead, and AMD's ordering stays.
  ws.common.metis_memory = 2.0;
  ws.common.nmethods = 1;
  ws.common.method[0].ordering = ordering;
  ws.common.method[0].nd_small = leaf;
  ws.common.status = 0;
  Trial t;
  if (ordering == CHOLMOD_GIVEN) {
    t.symbolic.reset(cholmod_analyze_p(&A, const_cast<int32_t*>(given), nullptr, 0, &ws.common));
  } else if (ordering == CHOLMOD_AMD) {
    t.symbolic.reset(cholmod_analyze(&A, &ws.common));
  } else {
    MetisSignals signals;
    MetisTurn turn;
    t.symbolic.reset(cholmod_analyze(&A, &ws.common));
  }
  t.status = ws.common.status;
  t.lnz = ws.common.lnz;
  t.fl = ws.common.fl;
  ws.common.method[0].nd_small = kDefaultDissectLeaf;
  ws.common.method[0].ordering = CHOLMOD_AMD;
  return t;
}

// A large pattern's nested dissection, its top levels and its parts on the
// workers (cholmod/dissection.h), then CHOLMOD's analysis on that order. A
// failure (out of memory included) gives no factor: AMD's ordering stays.
Trial dissect(CholPattern& pattern, double* zeros, ParallelDissection& plan) {
  Trial t;
  t.status = CHOLMOD_INVALID;
  try {
    auto perm = plan.permutation();
    if (!perm.has_value()) return t;
    return analyse_with(pattern, zeros, CHOLMOD_GIVEN, kDefaultDissectLeaf, perm.value().data());
  } catch (const std::bad_alloc&) {
    t.status = CHOLMOD_OUT_OF_MEMORY;
  }
  return t;
}

}  // namespace

bool dissection_likely(double entries, double widest) {
  if (entries <= kSmallDissectEntries) return false;
  const double guess = kLikelyFlopsPerWidthCubed * widest * widest * widest;
  return dissection_pays(entries, guess, kFactorizationShare * dgemm_rate());
}

ffi::ErrorOr<CholPatternRef> chol_analyse(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n) {
  auto pattern = std::make_shared<CholPattern>();
  KORVANE_RETURN_IF_ERROR(build_csc(Ai, Aj, nnz, n, "korvane: ", /*upper_only=*/true, *pattern));
  pattern->assign_key(Ai, Aj, nnz, n);
  KORVANE_RETURN_IF_ERROR(find_mirrors(Ai, Aj, nnz, *pattern, kReader, pattern->mirrors));

  std::vector<double> zeros(pattern->row_idx.size(), 0.0);  // the analysis reads the pattern only
  // AMD orders 2-D-like graphs well and fast (about a tenth of a nested
  // dissection's time). On a pattern of at most 10^5 entries, where AMD's
  // fill is poor by CHOLMOD's own test (at least 500 flops per entry of L
  // and L at least 5 nnz(A)), CHOLMOD's nested dissection (METIS
  // bisections, CAMD on the parts) runs as well; below that test, where L
  // holds at least 20 nnz(A) (a small 3-D-like graph), nested dissection and
  // plain METIS both: each costs at most about 0.15 s there, and neither
  // wins everywhere (on 3-D Laplacians of 17^3-24^3 either saves up to 40%
  // of the other's flops, the better one 33-59% of AMD's). On larger
  // patterns a dissection runs only where it pays for itself
  // (dissection_pays): nested dissection's time grows with nnz(A) while the
  // flops it removes grow with AMD's flops, so on 3-D meshes it pays from
  // about 30^3 on and on 2-D meshes not below 10^8 unknowns (1400^2: 7 s of
  // ordering to remove 18 GFLOP, under a second of factorization).
  // The ordering with the fewest flops tried is kept. Refactorizations,
  // warm solves and batches run on the flops kept; the analysis is cached
  // per pattern, paid once.
  //
  // A large pattern's nested dissection runs on the workers where METIS
  // calls may overlap (cholmod/metis_threads.h): its top separators, then
  // its parts at once (cholmod/dissection.h); else CHOLMOD's, on one
  // thread. With a second worker it starts beside AMD where the pattern's
  // widest search level says it will likely be tried (dissection_likely):
  // its top levels while AMD runs, the rest on every worker once the rule
  // asks for it. The rule above still decides from AMD's counts alone
  // whether its result is looked at, and the dissection's tree depends on
  // the pattern alone, so the ordering kept is the same on any number of
  // threads.
  const double entries = static_cast<double>(pattern->row_idx.size());
  const bool in_parts = entries > kSmallDissectEntries && metis_streams_per_thread();
  std::unique_ptr<ParallelDissection> plan;
  bool plan_failed = false;
  auto make_plan = [&] {
    try {
      plan = std::make_unique<ParallelDissection>(*pattern, pattern->n, kLargeDissectLeaf);
    } catch (const std::bad_alloc&) {
      plan_failed = true;
    }
  };
  Trial amd, nd;
  bool nd_done = false;
  if (entries > kSmallDissectEntries && panel_workers(2) >= 2) {
    dgemm_rate();  // measured before the trials share the cores
    std::atomic<bool> amd_done{false};
    std::atomic<bool> speculated{false};
    KORVANE_RETURN_IF_ERROR(for_each_task(2, [&](int64_t k) -> ffi::Error {
      if (k == 0) {
        amd = analyse_with(*pattern, zeros.data(), CHOLMOD_AMD, kDefaultDissectLeaf);
        amd_done = true;
      } else {
        // A guess that cannot be made (out of memory) starts nothing.
        bool likely = false;
        try {
          likely = !amd_done && dissection_likely(entries, widest_level(*pattern, pattern->n));
        } catch (const std::bad_alloc&) {
        }
        if (likely && !amd_done && in_parts) {
          // The top levels (and parts, while AMD lasts) on this thread; the
          // rest on every worker once the rule has asked for it.
          make_plan();
          try {
            while (plan && !plan_failed && !amd_done) {
              auto more = plan->split_level();
              if (!more.has_value()) plan_failed = true;
              if (plan_failed || !more.value()) break;
            }
            if (plan && !plan_failed && !amd_done && plan->order_parts(&amd_done).failure()) plan_failed = true;
          } catch (const std::bad_alloc&) {
            plan_failed = true;
          }
        } else if (likely && !amd_done) {
          nd = analyse_with(*pattern, zeros.data(), CHOLMOD_NESDIS, kLargeDissectLeaf);
          speculated = true;
        }
      }
      return ok();
    }));
    nd_done = speculated;
  } else {
    amd = analyse_with(*pattern, zeros.data(), CHOLMOD_AMD, kDefaultDissectLeaf);
  }
  const int status = amd.status;
  double lnz = amd.lnz, fl = amd.fl;
  pattern->symbolic = std::move(amd.symbolic);
  if (pattern->symbolic && status >= 0) {
    const int tries = dissections_to_try(entries, lnz, fl);
    // A failed or worse dissection (out of memory included) leaves the
    // ordering before it.
    auto keep_if_fewer_flops = [&](Trial d) {
      if (d.symbolic && d.status >= 0 && d.fl < fl) {
        pattern->symbolic = std::move(d.symbolic);
        lnz = d.lnz;
        fl = d.fl;
      }
    };
    const int leaf = entries > kSmallDissectEntries ? kLargeDissectLeaf : kDefaultDissectLeaf;
    if (tries >= 1 && in_parts) {
      if (!plan && !plan_failed) make_plan();
      if (plan && !plan_failed) keep_if_fewer_flops(dissect(*pattern, zeros.data(), *plan));
    } else if (tries >= 2 && metis_streams_per_thread() && panel_workers(2) >= 2) {
      // Both small trials at once, kept in the same order as one after the other.
      Trial metis;
      KORVANE_RETURN_IF_ERROR(for_each_task(2, [&](int64_t k) -> ffi::Error {
        (k == 0 ? nd : metis) = analyse_with(*pattern, zeros.data(), k == 0 ? CHOLMOD_NESDIS : CHOLMOD_METIS, leaf);
        return ok();
      }));
      keep_if_fewer_flops(std::move(nd));
      keep_if_fewer_flops(std::move(metis));
    } else {
      if (tries >= 1)
        keep_if_fewer_flops(nd_done ? std::move(nd) : analyse_with(*pattern, zeros.data(), CHOLMOD_NESDIS, leaf));
      if (tries >= 2) keep_if_fewer_flops(analyse_with(*pattern, zeros.data(), CHOLMOD_METIS, leaf));
    }
  }
  plan.reset();
  nd.symbolic.reset();  // a speculative dissection the rule did not ask for
  if (status == CHOLMOD_OUT_OF_MEMORY)
    return internal_error(out_of_memory_message("korvane: ", "cholmod_analyze (status -2)"));
  if (!pattern->symbolic || status < 0)
    return invalid_argument("korvane: cholmod_analyze failed (status " + std::to_string(status) + ")");
  const cholmod_factor* L = pattern->symbolic.get();
  pattern->factor_entries = L->is_super ? static_cast<double>(L->xsize) : lnz;
  pattern->compact_solves = L->is_super && fl < kCompactSolveFlops * lnz;
  pattern->simplicial_when_shared =
      L->is_super && chol_workspace().common.supernodal == CHOLMOD_AUTO && fl < kSharedSimplicialFlops * lnz;
  return pattern;
}

double chol_log_det(const cholmod_factor* L) {
  double s = 0.0;
  const double* x = static_cast<const double*>(L->x);
  // Complex factors interleave real and imaginary parts; the diagonal is real.
  const int w = L->xtype == CHOLMOD_COMPLEX ? 2 : 1;
  if (L->is_super) {
    const int* super = static_cast<const int*>(L->super);
    const int* pi = static_cast<const int*>(L->pi);
    const int* px = static_cast<const int*>(L->px);
    for (size_t j = 0; j < L->nsuper; ++j) {
      const int ncols = super[j + 1] - super[j];
      const int nrows = pi[j + 1] - pi[j];
      for (int c = 0; c < ncols; ++c) s += 2.0 * std::log(x[w * (px[j] + c * nrows + c)]);
    }
  } else {
    const int* p = static_cast<const int*>(L->p);
    const int* nzc = static_cast<const int*>(L->nz);
    for (size_t j = 0; j < L->n; ++j) {
      if (nzc && nzc[j] == 0) continue;
      const double d = x[w * p[j]];
      s += L->is_ll ? 2.0 * std::log(d) : std::log(d);
    }
  }
  return s;
}

int64_t chol_factor_bytes_of(const cholmod_factor* L) {
  const int64_t n = static_cast<int64_t>(L->n);
  const int64_t value = L->xtype == CHOLMOD_COMPLEX ? 16 : 8;
  if (L->is_super)
    return value * static_cast<int64_t>(L->xsize) + 4 * static_cast<int64_t>(L->ssize) +
           16 * static_cast<int64_t>(L->nsuper + 1) + 8 * n;
  return (value + 4) * static_cast<int64_t>(L->nzmax) + 24 * n;
}

namespace {

// The simplicial form of the pattern's supernodal analysis (same order),
// made once.
ffi::ErrorOr<const cholmod_factor*> simplicial_symbolic(CholPattern& pattern, CholWorkspace& ws) {
  std::lock_guard<std::mutex> lock(pattern.simplicial_mutex);
  if (!pattern.simplicial_symbolic) {
    ws.common.status = 0;
    FactorPtr copy(cholmod_copy_factor(pattern.symbolic.get(), &ws.common));
    if (!copy || !cholmod_change_factor(CHOLMOD_PATTERN, /*to_ll=*/1, /*to_super=*/0, /*to_packed=*/0,
                                        /*to_monotonic=*/0, copy.get(), &ws.common))
      return ws.common.status == CHOLMOD_OUT_OF_MEMORY
                 ? internal_error(out_of_memory_message("korvane: ", "cholmod_change_factor (status -2)"))
                 : internal_error("korvane: cholmod_change_factor failed");
    pattern.simplicial_symbolic = std::move(copy);
  }
  return static_cast<const cholmod_factor*>(pattern.simplicial_symbolic.get());
}

// A new supernodal factor's values are first written, page by page, by
// the factorization's calling thread: the kernel maps and zeroes each page
// there (at 60^3, 0.34 s of a 3.0 s first factorization on two cores, where
// a refactorization reuses the pages). Where the factor is large and
// workers are free, the storage is allocated here and its pages written on
// all of them first (0.19 s on two); the factorization clears each
// supernode itself, so the values written do not matter.
constexpr double kMapInParallelBytes = 64.0 * (1 << 20);

ffi::Error map_new_storage(cholmod_factor* L, int xtype, CholWorkspace& ws) {
  const int64_t width = xtype == CHOLMOD_COMPLEX ? 16 : 8;
  const double bytes = static_cast<double>(L->xsize) * static_cast<double>(width);
  if (!L->is_super || L->xtype != CHOLMOD_PATTERN || bytes < kMapInParallelBytes || panel_workers(2) < 2)
    return ok();
  ws.common.status = 0;
  if (!cholmod_change_factor(xtype, /*to_ll=*/1, /*to_super=*/1, /*to_packed=*/1, /*to_monotonic=*/1, L,
                             &ws.common))
    return ws.common.status == CHOLMOD_OUT_OF_MEMORY
               ? internal_error(out_of_memory_message("korvane: ", "cholmod_change_factor (status -2)"))
               : internal_error("korvane: cholmod_change_factor failed");
  constexpr int64_t kPage = 4096;
  char* x = static_cast<char*>(L->x);
  const int64_t total = static_cast<int64_t>(L->xsize) * width;
  const int64_t parts = panel_workers(64);
  const int64_t share = (total + parts - 1) / parts;
  return for_each_task(parts, [&](int64_t k) -> ffi::Error {
    const int64_t end = std::min(total, (k + 1) * share);
    for (int64_t at = k * share; at < end; at += kPage) x[at] = 0;
    return ok();
  });
}

}  // namespace

template <class S>
ffi::ErrorOr<CholNumericRef> chol_factorize(CholPattern& pattern, const S* Ax, int64_t nnz, FactorPtr recycled) {
  CholWorkspace& ws = chol_workspace();
  auto& values = ws.of(static_cast<S*>(nullptr)).values;
  scatter_values(pattern, Ax, nnz, values);
  if constexpr (kIsComplex<S>) {
    // A Hermitian diagonal is real (the value check allowed rounding only);
    // CHOLMOD would refuse an imaginary part.
    for (int64_t j = 0; j < pattern.n; ++j)
      for (int32_t p = pattern.col_ptr[j]; p < pattern.col_ptr[j + 1]; ++p)
        if (pattern.row_idx[p] == j) values[p].imag(0.0);
  }
  const cholmod_factor* symbolic = pattern.symbolic.get();
  if (pattern.simplicial_when_shared && in_shared_region()) {
    KORVANE_ASSIGN_OR_RETURN(symbolic, simplicial_symbolic(pattern, ws));
  }
  auto numeric = std::make_shared<CholNumeric>();
  if (recycled && recycled->is_super == symbolic->is_super) {
    numeric->factor = std::move(recycled);
  } else {
    recycled.reset();  // the other form's storage: freed before the copy is made
    ws.common.status = 0;
    numeric->factor.reset(cholmod_copy_factor(const_cast<cholmod_factor*>(symbolic), &ws.common));
    if (ws.common.status == CHOLMOD_OUT_OF_MEMORY)
      return internal_error(out_of_memory_message("korvane: ", "cholmod_copy_factor (status -2)"));
    if (!numeric->factor)
      return internal_error("korvane: cholmod_copy_factor failed (status " + std::to_string(ws.common.status) +
                            ")");
    KORVANE_RETURN_IF_ERROR(map_new_storage(numeric->factor.get(), kIsComplex<S> ? CHOLMOD_COMPLEX : CHOLMOD_REAL,
                                            ws));
  }
  cholmod_sparse A = chol_sparse_view(pattern, values.data());
  SerialOpenMp serial_openmp;
  ws.common.status = 0;
  const bool tree = tree_factor_wanted(pattern, symbolic);
  double tree_logdet = 0.0;
  if (tree) {
    KORVANE_RETURN_IF_ERROR(tree_factorize(pattern, values.data(), numeric->factor.get(), ws.common, tree_logdet));
  } else {
    BlasReader blas_section;
    cholmod_factorize(&A, numeric->factor.get(), &ws.common);
  }
  if (ws.common.status == CHOLMOD_NOT_POSDEF) {
    // CHOLMOD counts the failing column in its fill-reducing order; the
    // caller knows its own numbering.
    const cholmod_factor* L = numeric->factor.get();
    size_t column = L->minor;
    if (L->Perm && L->minor < L->n) column = static_cast<size_t>(static_cast<const int*>(L->Perm)[L->minor]);
    return internal_error("korvane: matrix is not positive definite (failure at column " + std::to_string(column) +
                          ")");
  }
  if (ws.common.status == CHOLMOD_OUT_OF_MEMORY)
    return internal_error(out_of_memory_message("korvane: ", "cholmod_factorize (status -2)"));
  if (ws.common.status < 0)
    return internal_error("korvane: cholmod_factorize failed (status " + std::to_string(ws.common.status) + ")");
  numeric->charge.add(chol_factor_bytes_of(numeric->factor.get()));
  numeric->logdet = tree ? tree_logdet : chol_log_det(numeric->factor.get());
  if (!is_finite(numeric->logdet)) return internal_error("korvane: matrix is not positive definite");
  return numeric;
}

template ffi::ErrorOr<CholNumericRef> chol_factorize<double>(CholPattern&, const double*, int64_t, FactorPtr);
template ffi::ErrorOr<CholNumericRef> chol_factorize<std::complex<double>>(CholPattern&,
                                                                          const std::complex<double>*, int64_t,
                                                                          FactorPtr);

}  // namespace korvane
