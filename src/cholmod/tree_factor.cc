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
#include "sparse/panel.h"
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
};

namespace {

// Flops of supernode s's own work: its dense factorization, the solve below
// it and its updates to every ancestor.
double own_flops(double c, double r) { return c * c * c / 3.0 + c * c * (r - c) + c * (r - c) * (r - c); }

// A subtree of more than 1/kTopParts of the flops runs near the root, one
// supernode at a time on every thread: below, subtrees are small enough to
// share out. A fixed share (not one per thread count), so that every
// supernode takes the same path, and the factor the same rounding, on any
// number of threads.
constexpr double kTopParts = 32.0;
// Columns per task when a supernode near the root gathers its updates.
constexpr int kChunkColumns = 32;
// Multiply-adds up to which an update or a supernode's factorization runs
// as plain loops instead of BLAS calls.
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
      const int k1 = sn.super[s], chunks = (sn.columns(s) + kChunkColumns - 1) / kChunkColumns;
      tasks.clear();
      for (int64_t u = plan->update_ptr[s]; u < plan->update_ptr[s + 1]; ++u) {
        const int* R = sn.Ls + sn.pi[plan->update_d[u]];
        for (int q = plan->update_first[u]; q < plan->update_last[u];) {
          const int chunk = (R[q] - k1) / kChunkColumns;
          int q2 = q;
          while (q2 < plan->update_last[u] && (R[q2] - k1) / kChunkColumns == chunk) ++q2;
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
      : plan_(plan), sn_(L, /*map_columns=*/false), x_(static_cast<S*>(L->x)), values_(values), n_(L->n) {
    fail_column_ = static_cast<int64_t>(n_);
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
    const int c1 = chunk * kChunkColumns, c2 = std::min(sn_.columns(s), c1 + kChunkColumns);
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
      const int info = small_factor(Xs, nscol, nsrow);
      if (info != 0) record_failure(sn_.super[s] + info - 1);
      return info == 0;
    }
    const int info = blas::potrf_lower(nscol, Xs, nsrow);
    if (info != 0) {
      record_failure(sn_.super[s] + info - 1);
      return false;
    }
    if (nsrow > nscol) blas::trsm('R', 'L', 'C', nsrow - nscol, nscol, S(1), Xs, nsrow, Xs + nscol, nsrow);
    return true;
  }

  // The same on every thread of the pool, for a supernode near the root: a
  // right-looking blocked factorization of its nsrow x nscol block in steps
  // of kBlock columns (the diagonal block's factorization, the solve of the
  // rows below it in pieces, the update of the columns right of it in tiles).
  // The blocking is fixed, so the rounding is the same on any number of
  // threads.
  bool finish_on(int64_t s, Pool& pool) {
    constexpr int kBlock = 128, kCols = 128, kRows = 512;
    const int nscol = sn_.columns(s), nsrow = sn_.rows(s);
    const int64_t ld = nsrow;
    S* X = x_ + sn_.px[s];
    struct Tile {
      int j0, j1, a, b;
    };
    std::vector<Tile> tiles;
    for (int k0 = 0; k0 < nscol; k0 += kBlock) {
      const int kb = std::min(kBlock, nscol - k0);
      S* D = X + k0 + k0 * ld;
      const int info = blas::potrf_lower(kb, D, nsrow);
      if (info != 0) {
        record_failure(sn_.super[s] + k0 + info - 1);
        return false;
      }
      const int r0 = k0 + kb;
      if (r0 >= nsrow) break;
      const int pieces = (nsrow - r0 + kRows - 1) / kRows;
      std::atomic<int> next{0};
      std::function<void(int)> solve = [&](int) {
        for (int t; (t = next.fetch_add(1)) < pieces;) {
          const int a = r0 + t * kRows;
          blas::trsm('R', 'L', 'C', std::min(kRows, nsrow - a), kb, S(1), D, nsrow, X + a + k0 * ld, nsrow);
        }
      };
      pool.run(solve);
      tiles.clear();
      for (int j0 = r0; j0 < nscol; j0 += kCols)
        for (int a = j0; a < nsrow; a += kRows) tiles.push_back({j0, std::min(nscol, j0 + kCols), a, std::min(nsrow, a + kRows)});
      if (tiles.empty()) continue;
      next = 0;
      std::function<void(int)> update = [&](int) {
        for (int t; (t = next.fetch_add(1)) < static_cast<int>(tiles.size());) {
          const Tile& q = tiles[t];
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
      pool.run(update);
    }
    return true;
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
      // arithmetic, and OpenBLAS locks its buffer pool at every call).
      if (map[Rd[ndrow - 1]] - r0 == m2 - 1) {  // consecutive rows: no map in the inner loop
        for (int j = 0; j < m1; ++j) {
          S* col = Xs + static_cast<int64_t>(r0 + j) * nsrow + r0;
          for (int k = 0; k < ndcol; ++k) {
            const S* dk = Xd + q1 + static_cast<int64_t>(k) * ndrow;
            const S a = conj_of(dk[j]);
            for (int i = j; i < m2; ++i) col[i] -= dk[i] * a;
          }
        }
        return;
      }
      if (w.rel.size() < static_cast<size_t>(m2)) w.rel.resize(m2);
      int* rel = w.rel.data();
      for (int i = 0; i < m2; ++i) rel[i] = map[Rd[q1 + i]];
      for (int j = 0; j < m1; ++j) {
        S* col = Xs + static_cast<int64_t>(rel[j]) * nsrow;
        for (int k = 0; k < ndcol; ++k) {
          const S* dk = Xd + q1 + static_cast<int64_t>(k) * ndrow;
          const S a = conj_of(dk[j]);
          for (int i = j; i < m2; ++i) col[rel[i]] -= dk[i] * a;
        }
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

  // The nsrow x nscol block X = [L1; L2] with L1 L1' its top square and L2
  // L1' the rest, by columns; info as LAPACK's potrf (OpenBLAS's test: a
  // pivot not above zero fails, a NaN goes on).
  static int small_factor(S* X, int nscol, int nsrow) {
    for (int j = 0; j < nscol; ++j) {
      S* xj = X + static_cast<int64_t>(j) * nsrow;
      for (int k = 0; k < j; ++k) {
        const S* xk = X + static_cast<int64_t>(k) * nsrow;
        const S a = conj_of(xk[j]);
        for (int i = j; i < nsrow; ++i) xj[i] -= xk[i] * a;
      }
      const double d = std::real(xj[j]);
      if (d <= 0.0) return j + 1;
      const double r = std::sqrt(d);
      xj[j] = S(r);
      const double inv = 1.0 / r;
      for (int i = j + 1; i < nsrow; ++i) xj[i] *= inv;
    }
    return 0;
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
  std::atomic<int64_t> fail_column_{0};
  std::atomic<bool> out_of_memory_{false};
};

// Flops per thread, about: a factorization of fewer uses fewer threads.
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

  // Near the root: each supernode's columns gathered in chunks, then its
  // blocked factorization, on every thread.
  for (size_t t = 0; t < plan.tops.size(); ++t) {
    const int s = plan.tops[t];
    if (!f.live(s)) break;
    const int chunks = static_cast<int>(plan.chunk_ptr[t + 1] - plan.chunk_ptr[t]);
    std::atomic<int> next_chunk{0};
    std::function<void(int)> gather = [&](int id) {
      try {
        for (int c; (c = next_chunk.fetch_add(1)) < chunks;) f.gather_chunk(static_cast<int64_t>(t), c, workers[id]);
      } catch (const std::bad_alloc&) {
        f.record_out_of_memory();
      }
    };
    pool.run(gather);
    if (f.out_of_memory() || !f.finish_on(s, pool)) break;
  }
}

}  // namespace

bool tree_factor_wanted(const CholPattern& pattern, const cholmod_factor* symbolic) {
  (void)pattern;
  if (!symbolic->is_super || symbolic->nsuper == 0) return false;
  const int mode = tree_factor_mode();
  if (mode >= 0) return mode == 1;
  if (in_shared_region() || worker_budget() < 2) return false;
  return analysis_flops(symbolic) >= kTreeFactorFlops;
}

template <class S>
ffi::Error tree_factorize(CholPattern& pattern, const S* values, cholmod_factor* L, cholmod_common& common) {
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
  }
  return ok();
}

template ffi::Error tree_factorize<double>(CholPattern&, const double*, cholmod_factor*, cholmod_common&);
template ffi::Error tree_factorize<Complex>(CholPattern&, const Complex*, cholmod_factor*, cholmod_common&);

}  // namespace korvane
