#include "cholmod/tree_factor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cholmod/blas_sections.h"
#include "cholmod/pattern.h"
#include "cholmod/supernodes.h"
#include "sparse/blas_threads.h"
#include "sparse/dense_blas.h"
#include "sparse/memory_budget.h"
#include "sparse/panel.h"
#include "sparse/settings.h"
#include "sparse/value_type.h"

namespace korvane {

// What the tree factorization needs of an analysis beyond CHOLMOD's arrays,
// made once per pattern.
struct TreePlan {
  int64_t nsuper = 0;
  size_t xsize = 0;
  std::vector<int> parent;    // supernodal tree; -1 at a root
  std::vector<int> children;  // how many each supernode has
  std::vector<double> subtree;  // flops of a supernode's subtree, itself included
  double flops = 0.0;
  // A's entries by supernode: their place in L->x (ascending) and their
  // index in the pattern's values (~index: the conjugate goes there, the
  // mirror of an upper-triangle entry that falls below the diagonal).
  std::vector<int64_t> assembly_ptr;
  std::vector<int64_t> assembly_dst;
  std::vector<int32_t> assembly_src;
  // The descendants d whose rows meet supernode s's columns: rows [first,
  // last) of d's row list are columns of s.
  std::vector<int64_t> update_ptr;
  std::vector<int> update_d, update_first, update_last;
  // Supernodes near the root (a subtree of more than 1/kTopParts of the
  // flops), ascending, and for each its column chunks' share of the updates:
  // chunk k of tops[t] is chunk_ptr[t] + k, whose updates are
  // [task_ptr[chunk], task_ptr[chunk + 1]): update task_u, rows [task_first,
  // task_last) of its descendant's row list.
  std::vector<char> top;
  std::vector<int> tops;
  std::vector<int64_t> chunk_ptr, task_ptr;
  std::vector<int> task_u, task_first, task_last;
  // The supernodes near the root by waves: wave v is tops[waves[k]] for k
  // in [wave_ptr[v], wave_ptr[v + 1]), each one's children near the root in
  // earlier waves.
  std::vector<int64_t> wave_ptr;
  std::vector<int> waves;
  // The largest update (m1 x m2 entries of a worker's buffer) and the most
  // rows of a supernode: with n, what bounds a worker's scratch.
  int64_t max_update = 0;
  int max_rows = 0;
  // Its bytes count with the cached factors (sparse/memory_budget.h) for as
  // long as the analysis holds it: about 12 per entry of A and 16 per update.
  MemoryCharge charge{chol_factor_bytes};

  int64_t bytes() const {
    auto of = [](const auto& v) { return static_cast<int64_t>(v.capacity() * sizeof(v[0])); };
    return of(parent) + of(children) + of(subtree) + of(assembly_ptr) + of(assembly_dst) + of(assembly_src) +
           of(update_ptr) + of(update_d) + of(update_first) + of(update_last) + of(top) + of(tops) +
           of(chunk_ptr) + of(task_ptr) + of(task_u) + of(task_first) + of(task_last) + of(wave_ptr) + of(waves);
  }
  // A worker's scratch at most: the row map (n), the relative rows and the
  // update buffer.
  int64_t worker_bytes(int64_t n, int64_t value_bytes) const {
    return 4 * n + 4 * static_cast<int64_t>(max_rows) + value_bytes * max_update;
  }
};

namespace {

// Flops of supernode s's own work: its dense factorization, the solve below
// it and its updates to every ancestor.
double own_flops(double c, double r) { return c * c * c / 3.0 + c * c * (r - c) + c * (r - c) * (r - c); }

// A subtree of more than 1/kTopParts of the flops runs near the root, a
// wave of supernodes at a time on every thread: below, subtrees are small
// enough to share out. A fixed share (not one per thread count), so that
// every supernode takes the same path, and the factor the same rounding, on
// any number of threads. 16 and 32 were alike on 2-D 700^2 and 3-D 40^3 at
// one and four threads; 8 and 64 were 3% and 15% slower on four (fewer
// subtrees to share out, or more supernodes waiting on each other).
constexpr double kTopParts = 32.0;
// Columns per task when a supernode near the root gathers its updates.
// 16 to 128 were measured: 32 to 128 within 3% of each other at 1 and 4
// threads (3-D 40^3, 2-D 700^2), 16 7% slower (smaller products); the
// tiles of the blocked factorization (128 x 128 to 128 x 512) within 3%.
constexpr int kChunkColumns = 32;
// Supernodes near the root of at least kWideColumns columns gather in
// chunks of kWideChunkColumns and factorize in steps of 256 columns (tiles
// of 256 x 512), narrower ones in chunks of kChunkColumns and steps of 128
// (tiles of 128 x 256): on 3-D 50^3 and 60^3 the wider products took one
// thread from 1.04 to 0.89 s and from 3.2 to 2.7 s, four from 0.33 to 0.29
// s and from 0.94 to 0.77 s (2-D meshes, whose widest supernodes are
// narrower, unchanged). 1024 columns keep at least four chunks a supernode.
constexpr int kWideColumns = 1024;
constexpr int kWideChunkColumns = 256;
// Columns per gather chunk and per step of the blocked factorization of a
// supernode near the root of `nscol` columns (by its size only, so the
// same on any number of threads).
inline int chunk_columns(int nscol) { return nscol >= kWideColumns ? kWideChunkColumns : kChunkColumns; }
inline int block_columns(int nscol) { return nscol >= kWideColumns ? 256 : 128; }
// Multiply-adds up to which an update or a supernode's factorization runs
// as plain loops (the AVX2 build where the CPU has it) instead of BLAS
// calls: 4096 was 9% faster on one thread but 15% slower on four (2-D
// 700^2: the BLAS calls contend for OpenBLAS's buffer pool), 65536 2-5%
// slower on either.
constexpr int64_t kSmallWork = 16384;

double analysis_flops(const cholmod_factor* L) {
  const Supernodes sn(L, /*map_columns=*/false);
  double fl = 0.0;
  for (int64_t s = 0; s < sn.count; ++s) fl += own_flops(sn.columns(s), sn.rows(s));
  return fl;
}

int tree_factor_mode() {
  static const int mode = [] {
    const char* text = std::getenv("KORVANE_TREE_FACTOR");
    if (!text || !*text) return -1;
    return std::strcmp(text, "0") == 0 ? 0 : 1;
  }();
  return mode;
}

// Null if the factor's pattern does not hold an entry of A (not the
// pattern's analysis).
std::shared_ptr<const TreePlan> make_plan(const CholPattern& pattern, const cholmod_factor* L) {
  auto plan = std::make_shared<TreePlan>();
  const Supernodes sn(L);
  const int64_t ns = sn.count;
  const int64_t n = static_cast<int64_t>(L->n);
  plan->nsuper = ns;
  plan->xsize = L->xsize;
  plan->parent.assign(ns, -1);
  plan->children.assign(ns, 0);
  plan->subtree.assign(ns, 0.0);

  // Descendant updates, grouped by the supernode they update.
  plan->update_ptr.assign(ns + 1, 0);
  auto for_each_target = [&](auto&& fn) {
    for (int64_t d = 0; d < ns; ++d) {
      const int* R = sn.Ls + sn.pi[d];
      const int r = sn.rows(d);
      for (int q = sn.columns(d); q < r;) {
        const int t = sn.of_column[R[q]];
        const int end = sn.super[t + 1];
        int q2 = q;
        while (q2 < r && R[q2] < end) ++q2;
        fn(static_cast<int>(d), t, q, q2);
        q = q2;
      }
    }
  };
  for_each_target([&](int d, int t, int q, int) {
    if (q == sn.columns(d)) plan->parent[d] = t;
    ++plan->update_ptr[t + 1];
  });
  for (int64_t s = 0; s < ns; ++s) plan->update_ptr[s + 1] += plan->update_ptr[s];
  const int64_t updates = plan->update_ptr[ns];
  plan->update_d.resize(updates);
  plan->update_first.resize(updates);
  plan->update_last.resize(updates);
  {
    std::vector<int64_t> next(plan->update_ptr.begin(), plan->update_ptr.end() - 1);
    for_each_target([&](int d, int t, int q, int q2) {
      const int64_t k = next[t]++;
      plan->update_d[k] = d;
      plan->update_first[k] = q;
      plan->update_last[k] = q2;
    });
  }
  for (int64_t s = 0; s < ns; ++s) {
    plan->max_rows = std::max(plan->max_rows, sn.rows(s));
    const double own = own_flops(sn.columns(s), sn.rows(s));
    plan->flops += own;
    plan->subtree[s] += own;  // children come first (lower indices)
    if (plan->parent[s] >= 0) {
      plan->subtree[plan->parent[s]] += plan->subtree[s];
      ++plan->children[plan->parent[s]];
    }
  }

  plan->top.assign(ns, 0);
  plan->chunk_ptr.push_back(0);
  plan->task_ptr.push_back(0);
  {
    struct Task {
      int chunk, u, first, last;
    };
    std::vector<Task> tasks;
    for (int64_t s = 0; s < ns; ++s) {
      if (plan->subtree[s] <= plan->flops / kTopParts) continue;
      plan->top[s] = 1;
      plan->tops.push_back(static_cast<int>(s));
      const int width = chunk_columns(sn.columns(s));
      const int k1 = sn.super[s], chunks = (sn.columns(s) + width - 1) / width;
      tasks.clear();
      for (int64_t u = plan->update_ptr[s]; u < plan->update_ptr[s + 1]; ++u) {
        const int* R = sn.Ls + sn.pi[plan->update_d[u]];
        for (int q = plan->update_first[u]; q < plan->update_last[u];) {
          const int chunk = (R[q] - k1) / width;
          int q2 = q;
          while (q2 < plan->update_last[u] && (R[q2] - k1) / width == chunk) ++q2;
          tasks.push_back({chunk, static_cast<int>(u), q, q2});
          q = q2;
        }
      }
      std::stable_sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.chunk < b.chunk; });
      size_t t = 0;
      for (int chunk = 0; chunk < chunks; ++chunk) {
        for (; t < tasks.size() && tasks[t].chunk == chunk; ++t) {
          plan->task_u.push_back(tasks[t].u);
          plan->task_first.push_back(tasks[t].first);
          plan->task_last.push_back(tasks[t].last);
        }
        plan->task_ptr.push_back(static_cast<int64_t>(plan->task_u.size()));
      }
      plan->chunk_ptr.push_back(plan->chunk_ptr.back() + chunks);
    }
  }
  // A worker's update buffer: a whole update below the root's supernodes,
  // a chunk's share of one near it.
  for (int64_t s = 0; s < ns; ++s) {
    if (plan->top[s]) continue;
    for (int64_t u = plan->update_ptr[s]; u < plan->update_ptr[s + 1]; ++u) {
      const int q = plan->update_first[u];
      plan->max_update = std::max(plan->max_update, static_cast<int64_t>(plan->update_last[u] - q) *
                                                        (sn.rows(plan->update_d[u]) - q));
    }
  }
  for (size_t v = 0; v < plan->task_u.size(); ++v) {
    const int q = plan->task_first[v];
    plan->max_update = std::max(plan->max_update, static_cast<int64_t>(plan->task_last[v] - q) *
                                                      (sn.rows(plan->update_d[plan->task_u[v]]) - q));
  }

  {
    std::vector<int> wave_of(ns, 0), count;
    for (size_t t = 0; t < plan->tops.size(); ++t) {
      const int s = plan->tops[t], p = plan->parent[s];
      if (p >= 0) wave_of[p] = std::max(wave_of[p], wave_of[s] + 1);  // p is near the root too
      if (static_cast<size_t>(wave_of[s]) >= count.size()) count.resize(wave_of[s] + 1, 0);
      ++count[wave_of[s]];
    }
    plan->wave_ptr.assign(count.size() + 1, 0);
    for (size_t v = 0; v < count.size(); ++v) plan->wave_ptr[v + 1] = plan->wave_ptr[v] + count[v];
    plan->waves.resize(plan->tops.size());
    std::vector<int64_t> next(plan->wave_ptr.begin(), plan->wave_ptr.end() - 1);
    for (size_t t = 0; t < plan->tops.size(); ++t) plan->waves[next[wave_of[plan->tops[t]]]++] = static_cast<int>(t);
  }

  // A's entries: (i, j) of the permuted lower triangle, i >= j.
  std::vector<int> pinv(n);
  const int* perm = static_cast<const int*>(L->Perm);
  for (int64_t k = 0; k < n; ++k) pinv[perm ? perm[k] : k] = static_cast<int>(k);
  const int64_t nnz = static_cast<int64_t>(pattern.row_idx.size());
  std::vector<std::pair<int64_t, int32_t>> entries(nnz);
  std::vector<int64_t> count(ns + 1, 0);
  for (int64_t c = 0; c < n; ++c) {
    for (int32_t e = pattern.col_ptr[c]; e < pattern.col_ptr[c + 1]; ++e) {
      const int ir = pinv[pattern.row_idx[e]], ic = pinv[c];
      const int i = std::max(ir, ic), j = std::min(ir, ic);
      const int s = sn.of_column[j];
      const int off = sn.row_offset(s, i);
      if (off < 0) return nullptr;
      entries[e] = {sn.px[s] + static_cast<int64_t>(j - sn.super[s]) * sn.rows(s) + off, ir < ic ? ~e : e};
      ++count[s + 1];
    }
  }
  // Supernodes own ascending ranges of x: sorting by place groups by supernode.
  std::sort(entries.begin(), entries.end());
  for (int64_t s = 0; s < ns; ++s) count[s + 1] += count[s];
  plan->assembly_ptr = std::move(count);
  plan->assembly_dst.resize(nnz);
  plan->assembly_src.resize(nnz);
  for (int64_t e = 0; e < nnz; ++e) {
    plan->assembly_dst[e] = entries[e].first;
    plan->assembly_src[e] = entries[e].second;
  }
  plan->charge.add(plan->bytes());
  return plan;
}

ffi::ErrorOr<std::shared_ptr<const TreePlan>> plan_of(CholPattern& pattern, const cholmod_factor* L) {
  std::lock_guard<std::mutex> lock(pattern.tree_mutex);
  if (!pattern.tree_plan) {
    try {
      pattern.tree_plan = make_plan(pattern, pattern.symbolic.get());
    } catch (const std::bad_alloc&) {
      return internal_error(out_of_memory_message("korvane: ", "the tree factorization's plan"));
    }
    if (!pattern.tree_plan) return internal_error("korvane: the analysis does not hold the matrix's pattern");
  }
  if (pattern.tree_plan->nsuper != static_cast<int64_t>(L->nsuper) || pattern.tree_plan->xsize != L->xsize)
    return internal_error("korvane: the factor is not of the pattern's analysis");
  return pattern.tree_plan;
}

// Threads that run one job at a time, the caller's included (as worker 0).
// A job is a loop that claims work until none is left, so the caller's own
// pass finishes it: run() then waits only for the threads that joined it,
// and a thread that wakes after the job closed skips it. On a busy machine a
// helper may not get a CPU for milliseconds; no step waits for it.
class Pool {
 public:
  explicit Pool(int threads) {
    for (int w = 1; w < threads; ++w) {
      try {
        threads_.emplace_back([this, w] { serve(w); });
      } catch (...) {
        break;  // fewer threads: the work is shared among those there are
      }
    }
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
  }
  int size() const { return static_cast<int>(threads_.size()) + 1; }
  void run(const std::function<void(int)>& job) {
    if (threads_.empty()) return job(0);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      ++generation_;
    }
    start_.notify_all();
    job(0);
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = nullptr;  // closed: no thread joins it from here on
    done_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  void serve(int w) {
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(int)>* job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        start_.wait(lock, [&] { return quit_ || (generation_ != seen && job_); });
        if (quit_) return;
        seen = generation_;
        job = job_;
        ++active_;
      }
      (*job)(w);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--active_ == 0) done_.notify_one();
      }
    }
  }
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  const std::function<void(int)>* job_ = nullptr;
  uint64_t generation_ = 0;
  int active_ = 0;
  bool quit_ = false;
};

template <class S>
S conj_value(const S& v) {
  if constexpr (kIsComplex<S>) return std::conj(v);
  else return v;
}

// The loops that replace BLAS calls on small blocks, built twice: for any
// x86-64 and for AVX2 with FMA (chosen once, by the CPU, so every thread
// and every run on a machine rounds alike). On 2-D 700^2 the AVX2 build
// took these loops from about a third of the factorization's time to ...
#define KORVANE_TREE_KERNELS(suffix, attributes)                                                             \
  /* T (ld ldt, its m2 x m1 lower part from the diagonal) -= D1 D' with D */                                 \
  /* the m2 x ndcol rows of a descendant (ld ldd) and D1 its first m1. */                                    \
  template <class S>                                                                                        \
  attributes void small_update_##suffix(S* T, int64_t ldt, const S* D, int64_t ldd, int m1, int m2, int ndcol) { \
    for (int j = 0; j < m1; ++j) {                                                                          \
      S* col = T + j * ldt;                                                                                 \
      for (int k = 0; k < ndcol; ++k) {                                                                     \
        const S* dk = D + k * ldd;                                                                          \
        const S a = conj_value(dk[j]);                                                                      \
        for (int i = j; i < m2; ++i) col[i] -= dk[i] * a;                                                   \
      }                                                                                                     \
    }                                                                                                       \
  }                                                                                                         \
  /* The nsrow x nscol block X = [L1; L2] with L1 L1' its top square and */                                 \
  /* L2 L1' the rest, by columns; info as LAPACK's potrf (OpenBLAS's */                                     \
  /* test: a pivot not above zero fails, a NaN goes on). */                                                 \
  template <class S>                                                                                        \
  attributes int small_factor_##suffix(S* X, int nscol, int nsrow) {                                        \
    for (int j = 0; j < nscol; ++j) {                                                                       \
      S* xj = X + static_cast<int64_t>(j) * nsrow;                                                          \
      for (int k = 0; k < j; ++k) {                                                                         \
        const S* xk = X + static_cast<int64_t>(k) * nsrow;                                                  \
        const S a = conj_value(xk[j]);                                                                      \
        for (int i = j; i < nsrow; ++i) xj[i] -= xk[i] * a;                                                 \
      }                                                                                                     \
      const double d = std::real(xj[j]);                                                                    \
      if (d <= 0.0) return j + 1;                                                                           \
      const double r = std::sqrt(d);                                                                        \
      xj[j] = S(r);                                                                                         \
      const double inv = 1.0 / r;                                                                           \
      for (int i = j + 1; i < nsrow; ++i) xj[i] *= inv;                                                     \
    }                                                                                                       \
    return 0;                                                                                               \
  }
KORVANE_TREE_KERNELS(generic, )
#if defined(__x86_64__) && defined(__GNUC__)
KORVANE_TREE_KERNELS(avx2, __attribute__((target("avx2,fma"))))
#endif
#undef KORVANE_TREE_KERNELS

template <class S>
struct Kernels {
  void (*update)(S*, int64_t, const S*, int64_t, int, int, int);
  int (*factor)(S*, int, int);
};

template <class S>
const Kernels<S>& kernels() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const Kernels<S> chosen = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
                                       ? Kernels<S>{small_update_avx2<S>, small_factor_avx2<S>}
                                       : Kernels<S>{small_update_generic<S>, small_factor_generic<S>};
#else
  static const Kernels<S> chosen{small_update_generic<S>, small_factor_generic<S>};
#endif
  return chosen;
}

template <class S>
struct Worker {
  std::vector<int> map;  // row -> its place in supernode map_of's rows
  int64_t map_of = -1;
  std::vector<int> rel;
  std::vector<S> C;
};

template <class S>
class Factorization {
 public:
  Factorization(const TreePlan& plan, const cholmod_factor* L, const S* values)
      : plan_(plan), sn_(L, /*map_columns=*/false), x_(static_cast<S*>(L->x)), values_(values), n_(L->n),
        logdet_(plan.nsuper, 0.0) {
    fail_column_ = static_cast<int64_t>(n_);
  }

  // ln det A, from each supernode's diagonal taken while it is in cache
  // (read from the whole factor afterwards, on one thread, it took 13 ms of
  // a 0.13 s factorization of 2-D 700^2 on four), summed in supernode order.
  double logdet() const {
    double sum = 0.0;
    for (double v : logdet_) sum += v;
    return sum;
  }

  // Supernode s whole: A's entries and every descendant's update.
  void gather(int64_t s, Worker<S>& w) {
    assemble(s, 0, sn_.columns(s));
    const int64_t u0 = plan_.update_ptr[s], u1 = plan_.update_ptr[s + 1];
    if (u0 < u1) map_rows(s, w);
    for (int64_t u = u0; u < u1; ++u) update(s, plan_.update_d[u], plan_.update_first[u], plan_.update_last[u], w);
  }

  // Column chunk `chunk` of tops[t]: its columns' share of the same.
  void gather_chunk(int64_t t, int chunk, Worker<S>& w) {
    const int64_t s = plan_.tops[t];
    const int width = chunk_columns(sn_.columns(s));
    const int c1 = chunk * width, c2 = std::min(sn_.columns(s), c1 + width);
    assemble(s, c1, c2);
    const int64_t k = plan_.chunk_ptr[t] + chunk;
    const int64_t v0 = plan_.task_ptr[k], v1 = plan_.task_ptr[k + 1];
    if (v0 < v1) map_rows(s, w);
    for (int64_t v = v0; v < v1; ++v)
      update(s, plan_.update_d[plan_.task_u[v]], plan_.task_first[v], plan_.task_last[v], w);
  }

  // The diagonal block's factorization and the solve below it; false where
  // the block is not positive definite (the failure recorded).
  bool finish(int64_t s) {
    const int nscol = sn_.columns(s), nsrow = sn_.rows(s);
    S* Xs = x_ + sn_.px[s];
    if (static_cast<int64_t>(nscol) * nscol * nsrow <= kSmallWork) {
      const int info = kernels<S>().factor(Xs, nscol, nsrow);
      if (info != 0) record_failure(sn_.super[s] + info - 1);
      else record_logdet(s);
      return info == 0;
    }
    const int info = blas::potrf_lower(nscol, Xs, nsrow);
    if (info != 0) {
      record_failure(sn_.super[s] + info - 1);
      return false;
    }
    if (nsrow > nscol) blas::trsm('R', 'L', 'C', nsrow - nscol, nscol, S(1), Xs, nsrow, Xs + nscol, nsrow);
    record_logdet(s);
    return true;
  }

  void record_logdet(int64_t s) {
    const int nscol = sn_.columns(s), nsrow = sn_.rows(s);
    const S* Xs = x_ + sn_.px[s];
    double sum = 0.0;
    for (int c = 0; c < nscol; ++c) sum += std::log(std::real(Xs[static_cast<int64_t>(c) * nsrow + c]));
    logdet_[s] = 2.0 * sum;
  }

  // The same on every thread of the pool, for supernodes near the root
  // that do not depend on each other (a wave): a right-looking blocked
  // factorization of each one's nsrow x nscol block in steps of kBlock
  // columns (the diagonal block's factorization, the solve of the rows below
  // it in pieces, the update of the columns right of it in tiles), each
  // step's tasks of every supernode of the wave shared out at once. The
  // blocking is fixed, so the rounding is the same on any number of threads.
  void finish_wave(const std::vector<int>& wave, Pool& pool) {
    // Tiles: the step's columns by twice as many rows.
    struct Task {
      int s, j0, j1, a, b;
    };
    std::vector<Task> tasks;
    std::vector<char> failed(wave.size(), 0);
    std::vector<int> act;
    int steps = 0;
    for (int s : wave) {
      const int nb = block_columns(sn_.columns(s));
      steps = std::max(steps, (sn_.columns(s) + nb - 1) / nb);
    }
    std::atomic<int> next{0};
    for (int step = 0; step < steps; ++step) {
      act.clear();
      for (size_t i = 0; i < wave.size(); ++i)
        if (!failed[i] && step * block_columns(sn_.columns(wave[i])) < sn_.columns(wave[i]))
          act.push_back(static_cast<int>(i));
      if (act.empty()) break;
      auto potrf = [&](int i) {
        const int s = wave[i], nsrow = sn_.rows(s), nb = block_columns(sn_.columns(s)), k0 = step * nb;
        const int kb = std::min(nb, sn_.columns(s) - k0);
        S* X = x_ + sn_.px[s];
        const int info = blas::potrf_lower(kb, X + k0 + static_cast<int64_t>(k0) * nsrow, nsrow);
        if (info != 0) {
          record_failure(sn_.super[s] + k0 + info - 1);
          failed[i] = 1;
        }
      };
      if (act.size() == 1) {
        potrf(act[0]);
      } else {
        next = 0;
        std::function<void(int)> job = [&](int) {
          for (int t; (t = next.fetch_add(1)) < static_cast<int>(act.size());) potrf(act[t]);
        };
        pool.run(job);
      }
      // The solves below each block, then the updates right of it.
      for (int phase = 0; phase < 2; ++phase) {
        tasks.clear();
        for (int i : act) {
          if (failed[i]) continue;
          const int s = wave[i], nscol = sn_.columns(s), nsrow = sn_.rows(s), nb = block_columns(nscol);
          const int k0 = step * nb, r0 = k0 + std::min(nb, nscol - k0), rows = 2 * nb;
          if (phase == 0) {
            for (int a = r0; a < nsrow; a += rows) tasks.push_back({s, 0, 0, a, std::min(nsrow, a + rows)});
          } else {
            for (int j0 = r0; j0 < nscol; j0 += nb)
              for (int a = j0; a < nsrow; a += rows)
                tasks.push_back({s, j0, std::min(nscol, j0 + nb), a, std::min(nsrow, a + rows)});
          }
        }
        if (tasks.empty()) continue;
        next = 0;
        std::function<void(int)> job = [&](int) {
          for (int t; (t = next.fetch_add(1)) < static_cast<int>(tasks.size());) {
            const Task& q = tasks[t];
            const int nsrow = sn_.rows(q.s), nb = block_columns(sn_.columns(q.s)), k0 = step * nb;
            const int kb = std::min(nb, sn_.columns(q.s) - k0);
            const int64_t ld = nsrow;
            S* X = x_ + sn_.px[q.s];
            if (phase == 0) {
              blas::trsm('R', 'L', 'C', q.b - q.a, kb, S(1), X + k0 + k0 * ld, nsrow, X + q.a + k0 * ld, nsrow);
              continue;
            }
            const S* Lj = X + q.j0 + k0 * ld;  // the solved rows of the tile's columns
            int a = q.a;
            if (a == q.j0) {  // the tile holds the diagonal: its triangle, then the rows below
              blas::herk_lower(q.j1 - q.j0, kb, -1.0, Lj, nsrow, 1.0, X + q.j0 + q.j0 * ld, nsrow);
              a = q.j1;
            }
            if (q.b > a)
              blas::gemm('N', 'C', q.b - a, q.j1 - q.j0, kb, S(-1), X + a + k0 * ld, nsrow, Lj, nsrow, S(1),
                         X + a + q.j0 * ld, nsrow);
          }
        };
        pool.run(job);
      }
    }
    for (size_t i = 0; i < wave.size(); ++i)
      if (!failed[i]) record_logdet(wave[i]);
  }

  // Whether supernode s is still worth factorizing: a failure in a column
  // before it ends the factorization (CHOLMOD reports the first failing
  // column in its order, and every later supernode is past it).
  bool live(int64_t s) const {
    return !out_of_memory_.load(std::memory_order_relaxed) &&
           sn_.super[s] <= fail_column_.load(std::memory_order_relaxed);
  }

  void record_failure(int64_t column) {
    int64_t seen = fail_column_.load();
    while (column < seen && !fail_column_.compare_exchange_weak(seen, column)) {
    }
  }
  void record_out_of_memory() { out_of_memory_ = true; }
  int64_t fail_column() const { return fail_column_.load(); }
  bool out_of_memory() const { return out_of_memory_.load(); }

 private:
  // Columns [c1, c2) of supernode s: zeros, then A's entries.
  void assemble(int64_t s, int c1, int c2) {
    const int nscol = sn_.columns(s), nsrow = sn_.rows(s);
    S* Xs = x_ + sn_.px[s];
    std::fill(Xs + static_cast<int64_t>(c1) * nsrow, Xs + static_cast<int64_t>(c2) * nsrow, S(0));
    const int64_t* first = plan_.assembly_dst.data() + plan_.assembly_ptr[s];
    const int64_t* last = plan_.assembly_dst.data() + plan_.assembly_ptr[s + 1];
    if (c1 > 0) first = std::lower_bound(first, last, sn_.px[s] + static_cast<int64_t>(c1) * nsrow);
    if (c2 < nscol) last = std::lower_bound(first, last, sn_.px[s] + static_cast<int64_t>(c2) * nsrow);
    const int32_t* src = plan_.assembly_src.data() + (first - plan_.assembly_dst.data());
    for (const int64_t* p = first; p < last; ++p, ++src) {
      const int32_t e = *src;
      x_[*p] += e >= 0 ? values_[e] : conj_of(values_[~e]);
    }
  }

  void map_rows(int64_t s, Worker<S>& w) {
    if (w.map_of == s) return;
    if (w.map.empty()) w.map.resize(n_);
    const int* R = sn_.Ls + sn_.pi[s];
    for (int k = 0; k < sn_.rows(s); ++k) w.map[R[k]] = k;
    w.map_of = s;
  }

  // s -= the update of descendant d through rows [q1, q2) of d's row list
  // (columns of s) and every row of d below them.
  void update(int64_t s, int d, int q1, int q2, Worker<S>& w) {
    const int nsrow = sn_.rows(s);
    S* Xs = x_ + sn_.px[s];
    const int* Rd = sn_.Ls + sn_.pi[d];
    const int ndrow = sn_.rows(d), ndcol = sn_.columns(d);
    const int m1 = q2 - q1, m2 = ndrow - q1;
    const S* Xd = x_ + sn_.px[d];
    const int* map = w.map.data();
    const int r0 = map[Rd[q1]];
    if (static_cast<int64_t>(m1) * m2 * ndcol <= kSmallWork) {
      // Small: straight loops (a BLAS call here costs more than its
      // arithmetic, and OpenBLAS locks its buffer pool at every call, which
      // threads contend for).
      if (map[Rd[ndrow - 1]] - r0 == m2 - 1) {  // consecutive rows: straight into s's block
        kernels<S>().update(Xs + r0 + static_cast<int64_t>(r0) * nsrow, nsrow, Xd + q1, ndrow, m1, m2, ndcol);
        return;
      }
      const size_t need = static_cast<size_t>(m1) * m2;
      if (w.C.size() < need) w.C.resize(need);
      if (w.rel.size() < static_cast<size_t>(m2)) w.rel.resize(m2);
      S* C = w.C.data();
      std::fill(C, C + need, S(0));
      kernels<S>().update(C, m2, Xd + q1, ndrow, m1, m2, ndcol);
      int* rel = w.rel.data();
      for (int i = 0; i < m2; ++i) rel[i] = map[Rd[q1 + i]];
      for (int j = 0; j < m1; ++j) {
        S* col = Xs + static_cast<int64_t>(rel[j]) * nsrow;
        const S* cj = C + static_cast<int64_t>(j) * m2;
        for (int i = j; i < m2; ++i) col[rel[i]] += cj[i];
      }
      return;
    }
    if (map[Rd[ndrow - 1]] - r0 == m2 - 1) {
      // d's rows are consecutive rows of s: straight into s's block.
      S* T = Xs + r0 + static_cast<int64_t>(r0) * nsrow;
      blas::herk_lower(m1, ndcol, -1.0, Xd + q1, ndrow, 1.0, T, nsrow);
      if (m2 > m1) blas::gemm('N', 'C', m2 - m1, m1, ndcol, S(-1), Xd + q2, ndrow, Xd + q1, ndrow, S(1), T + m1, nsrow);
      return;
    }
    const size_t need = static_cast<size_t>(m1) * m2;
    if (w.C.size() < need) w.C.resize(need);
    if (w.rel.size() < static_cast<size_t>(m2)) w.rel.resize(m2);
    S* C = w.C.data();
    blas::herk_lower(m1, ndcol, 1.0, Xd + q1, ndrow, 0.0, C, m2);
    if (m2 > m1) blas::gemm('N', 'C', m2 - m1, m1, ndcol, S(1), Xd + q2, ndrow, Xd + q1, ndrow, S(0), C + m1, m2);
    int* rel = w.rel.data();
    for (int i = 0; i < m2; ++i) rel[i] = map[Rd[q1 + i]];
    for (int j = 0; j < m1; ++j) {
      S* col = Xs + static_cast<int64_t>(rel[j]) * nsrow;
      const S* cj = C + static_cast<int64_t>(j) * m2;
      for (int i = j; i < m2; ++i) col[rel[i]] -= cj[i];
    }
  }

  static S conj_of(const S& v) {
    if constexpr (kIsComplex<S>) return std::conj(v);
    else return v;
  }
  const TreePlan& plan_;
  const Supernodes sn_;
  S* x_;
  const S* values_;
  size_t n_;
  std::vector<double> logdet_;  // each supernode's share
  std::atomic<int64_t> fail_column_{0};
  std::atomic<bool> out_of_memory_{false};
};

// Flops per thread, about: a factorization of fewer uses fewer threads
// (3-D 16^3, 6e7 flops: 2.0 ms on two threads, 2.4 on four, 2.7 on one;
// 2-D 200^2, 1.1e8: two and four alike; 2-D 300^2, 4.7e8: four 15% ahead).
constexpr double kFlopsPerThread = 2.5e7;

// Forced (KORVANE_TREE_FACTOR=1), every thread of the budget runs, so that
// small matrices take the parallel paths too.
int threads_for(double flops) {
  if (in_shared_region()) return 1;
  const double by_flops = tree_factor_mode() == 1 ? 1e9 : std::max(1.0, flops / kFlopsPerThread);
  return static_cast<int>(std::min<double>(worker_budget(), by_flops));
}

template <class S>
void run(const TreePlan& plan, const cholmod_factor* L, Factorization<S>& f) {
  const Supernodes sn(L, /*map_columns=*/false);
  const int64_t ns = plan.nsuper;
  // Every BLAS call on one thread (the pool's threads are the parallelism),
  // whatever the number of threads: the same rounding on any.
  SingleThreadedBlas serial_blas;
  Pool pool(threads_for(plan.flops));
  // The workers' scratch counts for the call (at most this: the buffers
  // grow to what the updates need).
  MemoryCharge scratch{chol_factor_bytes};
  scratch.add(pool.size() * plan.worker_bytes(static_cast<int64_t>(L->n), sizeof(S)));
  std::vector<int> leaves;
  for (int64_t s = 0; s < ns; ++s)
    if (!plan.top[s] && plan.children[s] == 0) leaves.push_back(static_cast<int>(s));
  std::unique_ptr<std::atomic<int>[]> pending(new std::atomic<int>[ns]);
  for (int64_t s = 0; s < ns; ++s) pending[s].store(plan.children[s], std::memory_order_relaxed);
  std::vector<Worker<S>> workers(pool.size());

  // Subtrees: a worker takes the next leaf and climbs while it finishes
  // the last child of the parent.
  std::atomic<size_t> next_leaf{0};
  std::function<void(int)> subtrees = [&](int id) {
    Worker<S>& w = workers[id];
    try {
      for (;;) {
        const size_t k = next_leaf.fetch_add(1);
        if (k >= leaves.size()) return;
        int64_t s = leaves[k];
        while (f.live(s)) {
          f.gather(s, w);
          if (!f.finish(s)) break;
          const int p = plan.parent[s];
          if (p < 0 || plan.top[p] || pending[p].fetch_sub(1, std::memory_order_acq_rel) != 1) break;
          s = p;
        }
      }
    } catch (const std::bad_alloc&) {
      f.record_out_of_memory();
    }
  };
  pool.run(subtrees);

  // Near the root, a wave at a time (supernodes whose children near the
  // root are done): every supernode's columns gathered in chunks, then their
  // blocked factorizations, on every thread.
  std::vector<std::pair<int, int>> chunks;  // (index in tops, chunk)
  std::vector<int> wave;
  for (size_t v = 0; v + 1 < plan.wave_ptr.size(); ++v) {
    chunks.clear();
    wave.clear();
    for (int64_t k = plan.wave_ptr[v]; k < plan.wave_ptr[v + 1]; ++k) {
      const int t = plan.waves[k], s = plan.tops[t];
      if (!f.live(s)) continue;
      wave.push_back(s);
      for (int64_t c = 0; c < plan.chunk_ptr[t + 1] - plan.chunk_ptr[t]; ++c) chunks.emplace_back(t, static_cast<int>(c));
    }
    if (wave.empty()) continue;
    std::atomic<size_t> next_chunk{0};
    std::function<void(int)> gather = [&](int id) {
      try {
        for (size_t c; (c = next_chunk.fetch_add(1)) < chunks.size();)
          f.gather_chunk(chunks[c].first, chunks[c].second, workers[id]);
      } catch (const std::bad_alloc&) {
        f.record_out_of_memory();
      }
    };
    pool.run(gather);
    if (f.out_of_memory()) break;
    f.finish_wave(wave, pool);
  }
}

}  // namespace

bool tree_factor_wanted(const CholPattern& pattern, const cholmod_factor* symbolic) {
  (void)pattern;
  if (!symbolic->is_super || symbolic->nsuper == 0) return false;
  const int mode = tree_factor_mode();
  if (mode >= 0) return mode == 1;
  if (in_shared_region()) return false;
  const double flops = analysis_flops(symbolic);
  return flops >= kTreeFactorFlops && (worker_budget() >= 2 || flops <= kOneCpuTreeFactorFlops);
}

template <class S>
ffi::Error tree_factorize(CholPattern& pattern, const S* values, cholmod_factor* L, cholmod_common& common,
                          double& logdet) {
  KORVANE_ASSIGN_OR_RETURN(auto plan, plan_of(pattern, L));
  const int xtype = kIsComplex<S> ? CHOLMOD_COMPLEX : CHOLMOD_REAL;
  common.status = CHOLMOD_OK;
  if (L->xtype != xtype && L->xtype != CHOLMOD_PATTERN)
    cholmod_change_factor(CHOLMOD_PATTERN, /*to_ll=*/1, /*to_super=*/1, /*to_packed=*/1, /*to_monotonic=*/1, L,
                          &common);
  if (L->xtype == CHOLMOD_PATTERN && common.status == CHOLMOD_OK)
    cholmod_change_factor(xtype, /*to_ll=*/1, /*to_super=*/1, /*to_packed=*/1, /*to_monotonic=*/1, L, &common);
  if (common.status < 0) return ok();  // reported in common.status, as CHOLMOD's own factorization would
  if (L->xtype != xtype || !L->is_super || !L->x)
    return internal_error("korvane: the factor is not of the pattern's analysis");
  L->is_ll = 1;
  Factorization<S> f(*plan, L, values);
  try {
    // Holding BLAS at one thread changes the rounding of BLAS calls on other
    // threads: none runs meanwhile (cholmod/blas_sections.h). On a worker of
    // a shared region BLAS is at one thread already.
    std::optional<BlasWriter> exclusive;
    if (!in_shared_region()) exclusive.emplace();
    run(*plan, L, f);
  } catch (const std::bad_alloc&) {
    f.record_out_of_memory();
  } catch (const std::system_error&) {
    f.record_out_of_memory();  // no thread could start: as short of resources
  }
  if (f.out_of_memory()) {
    common.status = CHOLMOD_OUT_OF_MEMORY;
  } else if (f.fail_column() < static_cast<int64_t>(L->n)) {
    common.status = CHOLMOD_NOT_POSDEF;
    L->minor = static_cast<size_t>(f.fail_column());
  } else {
    L->minor = L->n;
    logdet = f.logdet();
  }
  return ok();
}

template ffi::Error tree_factorize<double>(CholPattern&, const double*, cholmod_factor*, cholmod_common&, double&);
template ffi::Error tree_factorize<Complex>(CholPattern&, const Complex*, cholmod_factor*, cholmod_common&, double&);

}  // namespace korvane
