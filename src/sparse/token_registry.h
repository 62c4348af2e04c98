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

// Word 1 of every token this process issues: ids count from 1 in every
// process, so without it a token carried to another process would name that
// process's own factor. Random per process (a forked child shares its
// parent's registry and word, and the factors behind them).
uint64_t process_token_word();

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

  // The held factor of a token's two words, or an invalid-argument error
  // when the id is empty, the token comes from another process, or the id
  // is no longer held.
  ffi::ErrorOr<Held> resolve(const int64_t* token) {
    const uint64_t id = static_cast<uint64_t>(token[0]);
    if (id == 0) return invalid_argument(std::string(prefix_) + "invalid factor token (empty)");
    if (static_cast<uint64_t>(token[1]) != process_token_word())
      return invalid_argument(std::string(prefix_) +
                              "factor token from another process -- a token is valid only in the process that "
                              "made it; factorize the matrix again in this one");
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
