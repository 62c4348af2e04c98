// Single-threaded BLAS while korvane's own workers run it in parallel.
//
// Solves of many columns and batches of independent matrices use all cores
// through korvane's workers. The system OpenBLAS would add its own threads
// to each of them and oversubscribe the cores (with 2 workers on 2 cores,
// twice as slow as one thread each). While such a region runs, OpenBLAS is
// held at one thread; the last region to end restores its setting. Its
// per-call count is read when a call starts, so a call already running is
// not disturbed. Without OpenBLAS this does nothing.
//
// At load, an OpenBLAS that would run more threads than the process may use
// CPUs (sparse/cpu_count.h) is held to that many, unless OPENBLAS_NUM_THREADS,
// GOTO_NUM_THREADS or OMP_NUM_THREADS is set.
#pragma once

namespace korvane {

class SingleThreadedBlas {
 public:
  SingleThreadedBlas();
  ~SingleThreadedBlas();
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;
};

}  // namespace korvane
