// Per-engine registry of held factors addressed by factor tokens.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ffi/errors.h"
#include "sparse/settings.h"

namespace korvane {

template <class Pattern, class Numeric>
struct HeldFactor {
  std::shared_ptr<Pattern> pattern;
  std::shared_ptr<Numeric> numeric;
};

template <class Held>
class TokenRegistry {
 public:
  explicit TokenRegistry(const char* prefix) : prefix_(prefix) {}

  uint64_t issue(Held held) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = next_id_++;
    entries_.emplace(id, std::move(held));
    uint64_t bound = token_cache_size.load();
    if (bound == 0) bound = 1;
    // Eviction strictly by age of issue: the smallest id is the oldest.
    while (entries_.size() > bound) entries_.erase(entries_.begin());
    return id;
  }

  // The held factor, or an invalid-argument error when the id is empty or
  // no longer held.
  ffi::ErrorOr<Held> resolve(uint64_t id) {
    if (id == 0) return invalid_argument(std::string(prefix_) + "invalid factor token (empty)");
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end())
      return invalid_argument(std::string(prefix_) +
                              "stale factor token -- more than set_token_cache_size() newer tokens were "
                              "created since this one (or clear_cache ran); refactor, or raise the token "
                              "cache size");
    return it->second;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  const char* prefix_;
  std::mutex mutex_;
  std::map<uint64_t, Held> entries_;
  uint64_t next_id_ = 1;
};

}  // namespace korvane
