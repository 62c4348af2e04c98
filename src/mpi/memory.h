// glibc's threshold for serving an allocation by mmap, held fixed.
#pragma once

namespace korvane::mpi {

// Fixes the threshold at `bytes` (glibc only; elsewhere nothing) and returns
// whether it did. glibc otherwise raises it up to 32 MiB after each large
// free, so MUMPS's blocks freed by one factorization come back from the heap
// in the next, fragmented: from the second refactorization on, a rank's peak
// resident set rose from 113 to 213 MiB (convection-diffusion 40^3 LU,
// 4 ranks), where a fixed threshold kept it at 124.
bool fix_mmap_threshold(int bytes);

}  // namespace korvane::mpi
