// One byte budget for the cached numeric factorizations of every engine.
//
// Each factorization carries a MemoryCharge: its bytes count towards its
// engine's total from the moment it is made until its last owner (the cache,
// a token, a running call) lets it go. Before a factorization, the caches
// make room for it: a refactorization takes over the storage of an unheld
// factor of its own pattern, and unheld entries give way, oldest first, until
// the total with the new factor's expected size is within the limit, so that
// a loop of refactorizations holds one factor at a time rather than the old
// and the new. When the new factorization still brings the total over the
// limit, unheld entries go again before it is stored; one that does not fit
// is used by its call and not stored. Entries a token or a running call holds
// are never taken.
#pragma once
#include <atomic>
#include <cstdint>

namespace korvane {

// Half of physical memory: room for the caches' default counts of typical
// factors, while a loop that makes ever new factors of a large matrix stays
// far from the point where the process is killed.
int64_t default_cache_memory_limit();

inline std::atomic<int64_t>& cache_memory_limit() {
  static std::atomic<int64_t> limit{default_cache_memory_limit()};
  return limit;
}

// Live bytes of all factorizations, and the stamp that orders stored entries by age.
inline std::atomic<int64_t> live_factor_bytes{0};
inline std::atomic<uint64_t> store_stamp{0};

class MemoryCharge {
 public:
  explicit MemoryCharge(std::atomic<int64_t>& engine_bytes) : engine_bytes_(&engine_bytes) {}
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;
  ~MemoryCharge() { add(-bytes_.load()); }

  // A derived copy adds to a factor other threads may hold and size up.
  void add(int64_t bytes) {
    bytes_.fetch_add(bytes);
    engine_bytes_->fetch_add(bytes);
    live_factor_bytes.fetch_add(bytes);
  }
  int64_t bytes() const { return bytes_.load(); }

 private:
  std::atomic<int64_t>* engine_bytes_;
  std::atomic<int64_t> bytes_{0};
};

// Gives up unheld cached factorizations of every engine, oldest first, until
// the live total plus `reserve` (room for a factorization about to be made)
// is within the limit or none is left. Defined with the caches it reaches
// (module/controls.cc).
void enforce_memory_budget(int64_t reserve = 0);

// Declared before a call's held factors, so that it runs after they are
// released: a charge the call added to a cached factorization (a derived
// copy) is brought within the budget then, not at some later miss.
struct EnforceBudgetOnExit {
  EnforceBudgetOnExit() = default;
  EnforceBudgetOnExit(const EnforceBudgetOnExit&) = delete;
  EnforceBudgetOnExit& operator=(const EnforceBudgetOnExit&) = delete;
  ~EnforceBudgetOnExit() {
    if (live_factor_bytes.load() > cache_memory_limit().load()) enforce_memory_budget();
  }
};

}  // namespace korvane
