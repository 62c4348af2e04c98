// The widest level of a breadth-first search over a matrix's graph: on
// meshes about the size of the top separator, so its cube guesses a
// minimum-degree ordering's flops before any ordering has run.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

namespace korvane {

// The undirected graph of a pattern, without self-loops: the neighbours of
// v are adj[start[v] .. start[v + 1]). Entries given in both triangles, or
// twice, only repeat neighbours, which a search visits once.
struct Graph {
  int64_t n = 0;
  std::vector<int64_t> start;
  std::vector<int32_t> adj;
};

// each_entry(visit) calls visit(i, j) with every entry's row and column
// (0-based); it is called twice.
template <class EachEntry>
Graph graph_of_entries(int64_t n, EachEntry&& each_entry) {
  Graph g;
  g.n = n;
  g.start.assign(n + 1, 0);
  each_entry([&](int64_t i, int64_t j) {
    if (i == j) return;
    ++g.start[i + 1];
    ++g.start[j + 1];
  });
  for (int64_t v = 0; v < n; ++v) g.start[v + 1] += g.start[v];
  g.adj.resize(g.start[n]);
  std::vector<int64_t> fill(g.start.begin(), g.start.end() - 1);
  each_entry([&](int64_t i, int64_t j) {
    if (i == j) return;
    g.adj[fill[i]++] = static_cast<int32_t>(j);
    g.adj[fill[j]++] = static_cast<int32_t>(i);
  });
  return g;
}

// From a pseudo-peripheral vertex of each component (the far end of a
// search from its first vertex), the most vertices one level holds.
// Vertices with more than max_degree neighbours are left out, as a
// minimum-degree ordering sets dense rows aside: one such row would put the
// whole graph in one level.
inline int64_t widest_level(const Graph& g, int64_t max_degree) {
  const int64_t n = g.n;
  auto dense = [&](int64_t v) { return g.start[v + 1] - g.start[v] > max_degree; };
  std::vector<int32_t> level(n, -1), queue(n);
  int64_t widest = 0;
  for (int64_t root = 0; root < n; ++root) {
    if (level[root] >= 0 || dense(root)) continue;
    int32_t from = static_cast<int32_t>(root);
    for (int pass = 0; pass < 2; ++pass) {
      int64_t head = 0, tail = 0, width = 0, current = 0;
      queue[tail++] = from;
      level[from] = 0;
      while (head < tail) {
        const int32_t v = queue[head++];
        if (level[v] != current) {
          if (pass == 1) widest = std::max(widest, width);
          width = 0;
          current = level[v];
        }
        ++width;
        for (int64_t q = g.start[v]; q < g.start[v + 1]; ++q) {
          const int32_t u = g.adj[q];
          if (level[u] < 0 && !dense(u)) {
            level[u] = level[v] + 1;
            queue[tail++] = u;
          }
        }
      }
      if (pass == 1) {
        widest = std::max(widest, width);
      } else {
        from = queue[tail - 1];
        for (int64_t k = 0; k < tail; ++k) level[queue[k]] = -1;
      }
    }
  }
  return widest;
}

}  // namespace korvane
