#include "mpi/memory.h"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korvane::mpi {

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

}  // namespace korvane::mpi
