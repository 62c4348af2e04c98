#include "mpi/memory.h"

#include <atomic>
#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korvane::mpi {

namespace {
std::atomic<int> pending_bytes{0};
std::atomic<int> factorizations{0};
}  // namespace

bool fix_mmap_threshold(int bytes) {
#if defined(__GLIBC__)
  // The trim threshold at twice the mmap threshold, as glibc's dynamic rule
  // keeps it (setting one freezes the other at its 128 KiB default).
  return mallopt(M_MMAP_THRESHOLD, bytes) == 1 && mallopt(M_TRIM_THRESHOLD, 2 * bytes) == 1;
#else
  (void)bytes;
  return false;
#endif
}

void fix_mmap_threshold_from_second_factorization(int bytes) { pending_bytes = bytes; }

void before_factorization() {
  if (factorizations.fetch_add(1) != 1) return;
  const int bytes = pending_bytes.exchange(0);
  if (bytes <= 0 || !fix_mmap_threshold(bytes)) return;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace korvane::mpi
