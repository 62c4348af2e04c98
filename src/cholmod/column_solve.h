// One-column solves with a real factor that is solved again and again.
#pragma once
#include <cholmod.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/errors.h"

namespace korvane {

// A copy of a real supernodal LL' factor made for one-column solves of the
// full system: LDL' without the zeros its supernodes store (the upper part
// of each diagonal block, the relaxed amalgamation's padding), packed by
// exact supernodes: each supernode's strictly lower diagonal block, then
// its rows below as a dense row-major block with one row index per row.
// Made straight from the supernodal factor into arrays sized in advance
// (a first pass finds the supernodes and counts), without a simplicial
// conversion in between.
// CHOLMOD's simplicial solve of the same entries reads an index with every
// entry: from memory the packed copy is a third fewer bytes per entry, and
// both sweeps run over dense rows (1.1-1.3x faster on 2-D and small 3-D
// meshes, bench/bench_warm.py).
class ColumnSolver {
 public:
  // Null when the factor is not a real supernodal LL' laid out as CHOLMOD
  // lays it out, or memory for the copy runs out.
  static std::shared_ptr<const ColumnSolver> make(const cholmod_factor* L);
  // x = A^-1 b, n values each; b and x may not overlap.
  ffi::Error solve(const double* b, double* x) const;
  int64_t bytes() const;

 private:
  // Consecutive supernodes of one width, stored one after another: the
  // sweeps dispatch on the width once per run, not once per supernode
  // (2-D meshes have thousands of one-column leaves of a few entries).
  struct Run {
    int first, width, count;  // columns [first, first + width * count)
    int64_t rows, values;     // offsets into rows_ and values_ of its first supernode
    int64_t below;            // offset into below_ of its first supernode
  };
  bool pack(const cholmod_factor& L);

  int n_ = 0;
  std::vector<int> perm_;
  std::vector<double> d_;  // the reciprocals of D
  std::vector<Run> runs_;
  std::vector<int> below_;  // rows below each supernode's columns
  std::vector<int> rows_;
  std::vector<double> values_;
};

}  // namespace korvane
