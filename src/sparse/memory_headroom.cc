#include "sparse/memory_headroom.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "sparse/dense_blas.h"

namespace korvane {

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
// Below this a factorization is not checked.
constexpr int64_t kCheckFrom = 64 * kMiB;

// Rounds up, so a single byte shows as 1 MiB.
int64_t mib(int64_t bytes) { return (bytes + kMiB - 1) / kMiB; }

// OpenBLAS's BUFFER_SIZE on x86-64 (128 MiB; measured: its allocator asks
// for 128 MiB + 16 KiB), with room beside it for a thread's malloc arena.
constexpr int64_t kBlasBuffer = 128 * kMiB;
constexpr int64_t kBlasSlack = 32 * kMiB;

// How many of OpenBLAS's buffer slots are mapped (as far as korvane's
// factorizations know) and how many of them they hold now.
struct BlasSlots {
  std::mutex mutex;
  bool openblas = dlsym(RTLD_DEFAULT, "openblas_get_config") != nullptr;
  int mapped = 0;
  int active = 0;
};

BlasSlots& blas_slots() {
  static BlasSlots slots;
  return slots;
}

// A 1x1 triangular solve: OpenBLAS takes a buffer from its pool for any
// size, and keeps the slot mapped once it has one.
void map_blas_buffer() {
  const int one = 1;
  const double alpha = 1.0, a = 1.0;
  double b = 1.0;
  dtrsm_("L", "U", "N", "N", &one, &one, &alpha, &a, &one, &b, &one, 1, 1, 1, 1);
}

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

bool address_space_limited() {
  struct rlimit limit {};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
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

ffi::Error BlasWorkspace::acquire(const char* prefix) {
  BlasSlots& slots = blas_slots();
  if (!slots.openblas) return ok();
  const bool limited = address_space_limited();
  if (limited) single_.emplace();
  std::lock_guard<std::mutex> lock(slots.mutex);
  if (slots.active + 1 > slots.mapped) {
    // A slot not yet mapped: only with the room for it.
    const int64_t room = obtainable_bytes();
    if (room < kBlasBuffer + kBlasSlack) {
      single_.reset();
      return internal_error(out_of_memory_message(
          prefix, "BLAS needs a work buffer of " + std::to_string(mib(kBlasBuffer)) +
                      " MiB and this process can get " + std::to_string(mib(room)) +
                      " MiB (address-space limit, free memory and swap)"));
    }
    if (slots.active == 0) {
      map_blas_buffer();  // the first free slot, which every later call alone reuses
      slots.mapped = std::max(slots.mapped, 1);
    }
  }
  ++slots.active;
  held_ = true;
  return ok();
}

BlasWorkspace::~BlasWorkspace() {
  if (!held_) return;
  BlasSlots& slots = blas_slots();
  std::lock_guard<std::mutex> lock(slots.mutex);
  // Calls that ran side by side each mapped a slot of their own.
  slots.mapped = std::max(slots.mapped, slots.active);
  --slots.active;
}

}  // namespace korvane
