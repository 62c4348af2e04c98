#include "cholmod/dissection.h"

#include <cholmod.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "cholmod/metis_threads.h"
#include "sparse/openmp.h"
#include "sparse/panel.h"

namespace korvane {

namespace {

// The part's subgraph as an upper triangle of its local indices, for
// CHOLMOD's partitioning routines (they read the pattern and drop the
// diagonal).
struct Subgraph {
  std::vector<int32_t> p, i;
  cholmod_sparse A{};
  Subgraph(const std::vector<int32_t>& vertices, const std::vector<int32_t>& start,
           const std::vector<int32_t>& adj, const std::vector<int32_t>& part_of, std::vector<int32_t>& local,
           int32_t node) {
    const int64_t m = static_cast<int64_t>(vertices.size());
    for (int64_t k = 0; k < m; ++k) local[vertices[k]] = static_cast<int32_t>(k);
    p.assign(m + 1, 0);
    for (int64_t k = 0; k < m; ++k) {
      const int32_t v = vertices[k];
      for (int32_t q = start[v]; q < start[v + 1]; ++q)
        if (part_of[adj[q]] == node && local[adj[q]] < k) i.push_back(local[adj[q]]);
      p[k + 1] = static_cast<int32_t>(i.size());
      std::sort(i.begin() + p[k], i.end());
    }
    if (i.empty()) i.push_back(0);
    A.nrow = A.ncol = static_cast<size_t>(m);
    A.nzmax = i.size();
    A.p = p.data();
    A.i = i.data();
    A.stype = 1;
    A.itype = CHOLMOD_INT;
    A.xtype = CHOLMOD_PATTERN;
    A.dtype = CHOLMOD_DOUBLE;
    A.sorted = 1;
    A.packed = 1;
  }
};

Failure cholmod_failure(const char* what, const cholmod_common& c) {
  if (c.status == CHOLMOD_OUT_OF_MEMORY)
    return internal_error(std::string("korvane: ") + what + " ran out of memory (status -2)");
  return internal_error(std::string("korvane: ") + what + " failed (status " + std::to_string(c.status) + ")");
}

// The part's vertices in breadth-first order (from its first vertex, then
// from the first one not reached, as CHOLMOD numbers the subgraphs it
// bisects).
void breadth_first(std::vector<int32_t>& vertices, const std::vector<int32_t>& start,
                   const std::vector<int32_t>& adj, const std::vector<int32_t>& part_of, std::vector<int32_t>& mark,
                   int32_t node) {
  std::vector<int32_t> out;
  out.reserve(vertices.size());
  for (int32_t v : vertices) mark[v] = 0;
  for (int32_t root : vertices) {
    if (mark[root]) continue;
    size_t head = out.size();
    out.push_back(root);
    mark[root] = 1;
    while (head < out.size()) {
      const int32_t v = out[head++];
      for (int32_t q = start[v]; q < start[v + 1]; ++q) {
        const int32_t u = adj[q];
        if (part_of[u] == node && !mark[u]) {
          mark[u] = 1;
          out.push_back(u);
        }
      }
    }
  }
  vertices.swap(out);
}

// A control block of the task's own, set as the analysis sets it for a
// dissection.
struct TaskCommon {
  cholmod_common c{};
  explicit TaskCommon(int leaf) {
    cholmod_start(&c);
    c.print = 0;
    // METIS ends the process when it runs out of memory; with metis_memory
    // set, CHOLMOD first tries to allocate twice METIS's usual need and
    // reports out of memory instead.
    c.metis_memory = 2.0;
    c.current = 0;
    c.method[0].nd_small = leaf;
  }
  ~TaskCommon() { cholmod_finish(&c); }
  TaskCommon(const TaskCommon&) = delete;
  TaskCommon& operator=(const TaskCommon&) = delete;
};

}  // namespace

ParallelDissection::ParallelDissection(const CscPattern& upper, int64_t n, int leaf) : n_(n), leaf_(leaf) {
  start_.assign(n + 1, 0);
  for (int64_t j = 0; j < n; ++j)
    for (int32_t q = upper.col_ptr[j]; q < upper.col_ptr[j + 1]; ++q)
      if (upper.row_idx[q] != j) {
        ++start_[upper.row_idx[q] + 1];
        ++start_[j + 1];
      }
  for (int64_t j = 0; j < n; ++j) start_[j + 1] += start_[j];
  adj_.resize(start_[n]);
  std::vector<int32_t> fill(start_.begin(), start_.end() - 1);
  for (int64_t j = 0; j < n; ++j)
    for (int32_t q = upper.col_ptr[j]; q < upper.col_ptr[j + 1]; ++q) {
      const int32_t i = upper.row_idx[q];
      if (i == j) continue;
      adj_[fill[i]++] = static_cast<int32_t>(j);
      adj_[fill[j]++] = i;
    }
  // Vertices of degree above CHOLMOD's dense threshold (its nested
  // dissection's default, 10 sqrt(n) and at least 16) go last, as there.
  const int64_t threshold = std::min<int64_t>(n, std::max(16.0, 10.0 * std::sqrt(static_cast<double>(n))));
  part_of_.assign(n, 0);
  local_.assign(n, 0);
  Node root;
  for (int64_t j = 0; j < n; ++j) {
    if (start_[j + 1] - start_[j] > threshold) {
      dense_.push_back(static_cast<int32_t>(j));
      part_of_[j] = -1;
    } else {
      root.vertices.push_back(static_cast<int32_t>(j));
    }
  }
  const bool empty = root.vertices.empty();
  nodes_.push_back(std::move(root));
  if (empty)
    nodes_[0].is_leaf = nodes_[0].ordered = true;  // every vertex dense
  else
    frontier_.push_back(0);
}

ffi::Error ParallelDissection::bisect(int id) {
  Node& node = nodes_[id];
  const int64_t m = static_cast<int64_t>(node.vertices.size());
  breadth_first(node.vertices, start_, adj_, part_of_, local_, id);
  Subgraph g(node.vertices, start_, adj_, part_of_, local_, id);
  std::vector<int32_t> side(m, 2);
  TaskCommon common(leaf_);
  cholmod_common& c = common.c;
  SerialOpenMp serial_openmp;
  const int64_t separator = cholmod_bisect(&g.A, nullptr, 0, /*compress=*/1, side.data(), &c);
  if (separator < 0 || c.status < CHOLMOD_OK) return cholmod_failure("cholmod_bisect", c);
  // A separator of the whole part (a dense or tiny one) leaves it whole.
  if (separator >= m) return ok();
  node.split = true;
  node.side.assign(side.begin(), side.end());
  return ok();
}

ffi::ErrorOr<bool> ParallelDissection::split_level() {
  std::vector<int> todo;
  for (int id : frontier_) {
    Node& node = nodes_[id];
    if (node.depth < kSplitLevels && static_cast<int64_t>(node.vertices.size()) >= kSplitVertices)
      todo.push_back(id);
    else
      node.is_leaf = true;
  }
  frontier_.clear();
  if (todo.empty()) return false;
  {
    MetisSignals signals;
    KORVANE_RETURN_IF_ERROR(for_each_task(static_cast<int64_t>(todo.size()), [&](int64_t k) -> ffi::Error {
      MetisTurn turn;
      return bisect(todo[k]);
    }));
  }
  // The new parts numbered in their parents' order: the same tree on any
  // number of threads.
  for (int id : todo) {
    if (!nodes_[id].split) {
      nodes_[id].is_leaf = true;
      continue;
    }
    const int depth = nodes_[id].depth + 1;
    const int first = static_cast<int>(nodes_.size());
    nodes_.resize(nodes_.size() + 2);
    Node& node = nodes_[id];
    for (int s = 0; s < 2; ++s) {
      node.child[s] = first + s;
      nodes_[first + s].depth = depth;
    }
    for (size_t k = 0; k < node.vertices.size(); ++k) {
      const int32_t v = node.vertices[k];
      if (node.side[k] != 0 && node.side[k] != 1) {
        node.separator.push_back(v);
        part_of_[v] = -2;
      } else {
        nodes_[first + node.side[k]].vertices.push_back(v);
        part_of_[v] = first + node.side[k];
      }
    }
    node.side.clear();
    node.side.shrink_to_fit();
    for (int s = 0; s < 2; ++s) {
      // An empty side (METIS gives none on a bisection it can make) orders nothing.
      if (nodes_[first + s].vertices.empty())
        nodes_[first + s].is_leaf = nodes_[first + s].ordered = true;
      else
        frontier_.push_back(first + s);
    }
  }
  return true;
}

ffi::Error ParallelDissection::order(int id) {
  Node& node = nodes_[id];
  const int64_t m = static_cast<int64_t>(node.vertices.size());
  // A part of a bisection numbered as CHOLMOD numbers the subgraphs it
  // cuts; a pattern too small to split in its own numbering, so that it is
  // ordered as CHOLMOD's nested dissection orders it.
  if (node.depth > 0) breadth_first(node.vertices, start_, adj_, part_of_, local_, id);
  Subgraph g(node.vertices, start_, adj_, part_of_, local_, id);
  std::vector<int32_t> perm(m), cparent(m), cmember(m);
  TaskCommon common(leaf_);
  cholmod_common& c = common.c;
  SerialOpenMp serial_openmp;
  // CAMD orders each part alone, not the whole graph at once as in
  // CHOLMOD's nested dissection: the same flops within 1% on the meshes
  // measured, and the parts' minimum degree orderings run in parallel.
  const int64_t parts = cholmod_nested_dissection(&g.A, nullptr, 0, perm.data(), cparent.data(), cmember.data(), &c);
  if (parts < 0 || c.status < CHOLMOD_OK) return cholmod_failure("cholmod_nested_dissection", c);
  node.order.resize(m);
  for (int64_t k = 0; k < m; ++k) node.order[k] = node.vertices[perm[k]];
  node.ordered = true;
  return ok();
}

ffi::Error ParallelDissection::order_parts(const std::atomic<bool>* stop) {
  std::vector<int> todo;
  for (size_t id = 0; id < nodes_.size(); ++id)
    if (nodes_[id].is_leaf && !nodes_[id].ordered) todo.push_back(static_cast<int>(id));
  // The largest first, so that the last ones taken are short.
  std::stable_sort(todo.begin(), todo.end(),
                   [&](int a, int b) { return nodes_[a].vertices.size() > nodes_[b].vertices.size(); });
  MetisSignals signals;
  return for_each_task(static_cast<int64_t>(todo.size()), [&](int64_t k) -> ffi::Error {
    if (stop && stop->load()) return ok();
    MetisTurn turn;
    return order(todo[k]);
  });
}

void ParallelDissection::append(int id, std::vector<int32_t>& perm) const {
  const Node& node = nodes_[id];
  if (node.is_leaf) {
    perm.insert(perm.end(), node.order.begin(), node.order.end());
    return;
  }
  append(node.child[0], perm);
  append(node.child[1], perm);
  perm.insert(perm.end(), node.separator.begin(), node.separator.end());
}

ffi::ErrorOr<std::vector<int32_t>> ParallelDissection::permutation() {
  for (;;) {
    KORVANE_ASSIGN_OR_RETURN(bool more, split_level());
    if (!more) break;
  }
  KORVANE_RETURN_IF_ERROR(order_parts());
  std::vector<int32_t> perm;
  perm.reserve(n_);
  append(0, perm);
  perm.insert(perm.end(), dense_.begin(), dense_.end());
  if (static_cast<int64_t>(perm.size()) != n_) return internal_error("korvane: nested dissection lost vertices");
  return perm;
}

}  // namespace korvane
