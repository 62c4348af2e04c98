// glibc's threshold for serving an allocation by mmap, held fixed.
#pragma once

namespace korvane::mpi {

// Fixes the threshold at `bytes` (glibc only; elsewhere nothing) and returns
// whether it did. glibc otherwise raises it up to 32 MiB after each large
// free, so MUMPS's blocks freed by one factorization come back from the heap
// in the next, fragmented: from the second refactorization on, a rank's peak
// resident set rose from 113 to 213 MiB (convection-diffusion 40^3 LU,
// 4 ranks), where a fixed threshold kept it at 124. The trim threshold goes
// to 2 * bytes, where glibc's dynamic rule would put it: left at its 128 KiB
// default, every free at the top of a heap (the call's thread has its own)
// gave pages back that the next factorization faulted in again (KKT 200k on
// 4 ranks: 7,400 faults per refactorization on a rank, 1,700 after).
bool fix_mmap_threshold(int bytes);

// The same, from the process's second factorization on (bytes 0: never),
// after the heaps are trimmed of what the first left free. The first call
// runs under glibc's own rule, whose peak was the lower (Poisson 50^3 on
// 2 ranks: 361 MiB a rank against 368 with the threshold fixed from the
// start); the fragmentation begins with the blocks the first
// factorization frees.
void fix_mmap_threshold_from_second_factorization(int bytes);
// Called before every factorization (JOB=2).
void before_factorization();

}  // namespace korvane::mpi
