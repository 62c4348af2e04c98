/*
 * Weighs the estimated size of a factorization against what Linux reports the process can still
 * get, read afresh for each check. The room is the smaller of system-wide free memory and what is
 * left under the address-space limit; a padded estimate above it becomes an error. A figure that
 * cannot be read counts as no restriction, so the factorization then goes ahead.
 */
#include "sparse/memory_headroom.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace korvane {

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
// Below this a factorization is not checked.
constexpr int64_t kCheckFrom = 64 * kMiB;

// Rounds up, so a single byte shows as 1 MiB.
int64_t mib(int64_t bytes) { return (bytes + kMiB - 1) / kMiB; }

// The process's mapped address space, from /proc/self/statm (pages).
int64_t mapped_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  // Zero makes the whole address-space limit count as room.
  if (!f) return 0;
  long long pages = 0;
  const int got = std::fscanf(f, "%lld", &pages);
  std::fclose(f);
  return got == 1 ? static_cast<int64_t>(pages) * sysconf(_SC_PAGE_SIZE) : 0;
}

// MemAvailable + SwapFree from /proc/meminfo, or "unknown" (max).
int64_t free_memory_bytes() {
  FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return std::numeric_limits<int64_t>::max();
  char line[256];
  int64_t available = -1, swap = 0;
  while (std::fgets(line, sizeof line, f)) {
    long long kb = 0;
    if (std::sscanf(line, "MemAvailable: %lld kB", &kb) == 1) available = kb * 1024;
    if (std::sscanf(line, "SwapFree: %lld kB", &kb) == 1) swap = kb * 1024;
  }
  std::fclose(f);
  // Swap is added only to a known figure, so the "unknown" maximum cannot overflow.
  return available < 0 ? std::numeric_limits<int64_t>::max() : available + swap;
}

}  // namespace

std::string out_of_memory_message(const char* prefix, const std::string& detail) {
  return std::string(prefix) + "out of memory: " + detail;
}

int64_t obtainable_bytes() {
  int64_t room = free_memory_bytes();
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // rlim_t is unsigned: clamping before the cast keeps a huge limit from turning negative.
    const int64_t cap = static_cast<int64_t>(std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int64_t>::max()));
    room = std::min(room, std::max<int64_t>(0, cap - mapped_bytes()));
  }
  return room;
}

ffi::Error check_headroom(int64_t bytes, const char* prefix) {
  if (bytes < kCheckFrom) return ok();
  // The factor plus the libraries' work space and BLAS buffers beside it.
  const int64_t need = bytes + bytes / 4 + 32 * kMiB;
  // The smallest estimate checked, 64 MiB, needs 64 + 16 + 32 = 112 MiB.
  const int64_t room = obtainable_bytes();
  if (need <= room) return ok();
  return internal_error(out_of_memory_message(
      prefix, "the factorization needs about " + std::to_string(mib(need)) + " MiB and this process can get " +
                  std::to_string(mib(room)) + " MiB (address-space limit, free memory and swap)"));
}

}  // namespace korvane
