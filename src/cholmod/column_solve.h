// One-column solves with a real factor that is solved again and again.
#pragma once
#include <cholmod.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "cholmod/workspace.h"
#include "ffi/errors.h"

namespace korvane {

// A copy of a real supernodal LL' factor made for one-column solves of the
// full system: LDL' without the zeros its supernodes store (the upper part
// of each diagonal block, the relaxed amalgamation's padding), so that a
// solve reads every entry of L once.
//
// Small factors stay a simplicial CHOLMOD factor, whose solve runs chains
// of columns in cache. Larger ones are packed by exact supernodes: each
// supernode's strictly lower diagonal block, then its rows below as a dense
// row-major block with one row index per row, where the simplicial form
// reads an index with every entry. From memory that is a third fewer bytes
// per entry, and both sweeps run over dense rows.
class ColumnSolver {
 public:
  // Null when CHOLMOD could not make the copy.
  static std::shared_ptr<const ColumnSolver> make(const cholmod_factor* L);
  // x = A^-1 b, n values each; b and x may not overlap.
  ffi::Error solve(const double* b, double* x) const;
  int64_t bytes() const;
  bool packed() const { return !simplicial_; }

 private:
  struct Node {
    int first, width, below;  // columns [first, first + width), rows below them
    int64_t rows, values;     // offsets into rows_ and values_
  };
  bool pack(const cholmod_factor& ldl);

  FactorPtr simplicial_;  // small factors
  int n_ = 0;
  std::vector<int> perm_;
  std::vector<double> d_;
  std::vector<Node> nodes_;
  std::vector<int> rows_;
  std::vector<double> values_;
};

// From this many entries of L a copy is packed by supernodes; below it the
// simplicial solve, running in cache, was as fast or faster
// (bench/bench_warm.py).
constexpr int64_t kPackedSolveEntries = 250000;

}  // namespace korvane
