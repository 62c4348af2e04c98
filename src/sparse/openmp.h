// CHOLMOD's OpenMP parallel regions, run on the calling thread alone.
//
// Debian's CHOLMOD opens its supernodal regions with a compiled-in team of
// four, whatever OMP_NUM_THREADS says, on top of OpenBLAS's own threads. On
// every shape measured here (one factorization, panels, batches) the team
// made the work slower, by up to 2x on two cores, while OpenBLAS's threads
// inside the dense kernels are what scales. A SerialOpenMp region sets
// max-active-levels to 0 for the calling thread only (a per-thread setting
// in libgomp), so CHOLMOD's regions there become inactive, and puts the
// caller's value back at the end. Other threads' OpenMP work is untouched.
// KORVANE_CHOLMOD_OPENMP=1 in the environment keeps CHOLMOD's team.
// Without a GNU OpenMP runtime in the process this does nothing.
#pragma once

namespace korvane {

class SerialOpenMp {
 public:
  SerialOpenMp();
  ~SerialOpenMp();
  SerialOpenMp(const SerialOpenMp&) = delete;
  SerialOpenMp& operator=(const SerialOpenMp&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace korvane
