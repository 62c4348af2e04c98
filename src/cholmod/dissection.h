// Nested dissection of a large pattern on several threads: its top
// separators found by METIS bisections, its parts ordered by CHOLMOD's
// nested dissection, each part on its own thread. The ordering depends on
// the pattern only, never on the number of threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "base/errors.h"
#include "sparse/coo.h"

namespace korvane {

// Parts of at least this many vertices are bisected further, to at most
// kSplitLevels levels of separators (2^kSplitLevels parts); smaller ones go
// whole to CHOLMOD's nested dissection. The top bisection is CHOLMOD's own
// (the same subgraph, numbered breadth-first as there); below it the parts'
// numbering differs from CHOLMOD's and so do METIS's separators. Against
// CHOLMOD's nested dissection of the whole graph, 4 parts gave 0.97-1.01 of
// its flops on 3-D Laplacians of 30^3-80^3 (0.95-0.98 on 2-D ones of
// 700^2-1400^2) in 0.57-0.63 of its time on 2 cores and 0.39-0.48 on 4
// from 40^3 (0.65 at 30^3, split once);
// 8 parts were no faster on 4 cores (the top bisection, one METIS call,
// is about a third of the time) and took up to 2% more flops (46^3).
// Patterns too small to split (and without dense rows) get CHOLMOD's
// ordering unchanged
// (bench/bench_dissection.py).
constexpr int kSplitLevels = 2;
constexpr int64_t kSplitVertices = 20000;

class ParallelDissection {
 public:
  // The upper triangle's pattern of order n; `leaf` is nested dissection's
  // nd_small on the parts. Runs no METIS call yet.
  ParallelDissection(const CscPattern& upper, int64_t n, int leaf);
  // Bisects the parts of the next level on the calling thread's workers;
  // false when there is none left.
  ffi::ErrorOr<bool> split_level();
  // Orders the parts not yet ordered, on the workers; `stop` (when given)
  // ends the work between parts.
  ffi::Error order_parts(const std::atomic<bool>* stop = nullptr);
  // Every level split and every part ordered, then the permutation: each
  // part's order, each separator after the two parts it separates,
  // vertices of very high degree last.
  ffi::ErrorOr<std::vector<int32_t>> permutation();

 private:
  struct Node {
    std::vector<int32_t> vertices;  // in the order of its subgraph's numbering
    int depth = 0;
    int child[2] = {-1, -1};
    std::vector<int32_t> separator;
    std::vector<int8_t> side;  // a bisection's sides (2: separator), until the children are made
    bool split = false, is_leaf = false, ordered = false;
    std::vector<int32_t> order;  // a leaf's ordering of its vertices
  };
  ffi::Error bisect(int node);
  ffi::Error order(int node);
  void append(int node, std::vector<int32_t>& perm) const;

  int64_t n_;
  int leaf_;
  std::vector<int32_t> start_, adj_;  // both triangles, no diagonal
  std::vector<int32_t> part_of_;      // the node each vertex is in now (-1: dense)
  std::vector<int32_t> local_;        // a vertex's index within its node's subgraph
  std::vector<int32_t> dense_;
  std::vector<Node> nodes_;
  std::vector<int> frontier_;  // nodes to bisect at the next level
};

}  // namespace korvane
