// Sections of BLAS work whose rounding depends on OpenBLAS's thread count,
// and the tree factorization that changes that count.
//
// OpenBLAS reads its one process-wide thread count at each call, and a call
// on 1 thread rounds otherwise than on 15. The tree factorization
// (cholmod/tree_factor.h) holds the count at 1 while its own threads run
// BLAS side by side; a solve, a selected inversion or CHOLMOD's own
// factorization on another thread meanwhile would run single-threaded and
// give other bits than alone. So each of those runs as a BlasReader, and the
// tree factorization's change of the count as a BlasWriter: it waits until
// no reader runs, and readers wait while it does. No section holds another
// lock a writer could wait on, and none factorizes.
#pragma once

namespace korvane {

class BlasReader {
 public:
  BlasReader();
  ~BlasReader();
  BlasReader(const BlasReader&) = delete;
  BlasReader& operator=(const BlasReader&) = delete;
};

class BlasWriter {
 public:
  BlasWriter();
  ~BlasWriter();
  BlasWriter(const BlasWriter&) = delete;
  BlasWriter& operator=(const BlasWriter&) = delete;
  // False where this thread is inside a reader (waiting would never end):
  // the writer then holds nothing.
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

}  // namespace korvane
