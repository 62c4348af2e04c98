// Process-wide cache of pattern objects keyed by (n, Ai, Aj); never evicts.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "sparse/hash.h"

namespace korvane {

template <class Pattern>
class PatternCache {
 public:
  using Ref = std::shared_ptr<Pattern>;

  // Looks the pattern up under the lock; on a miss runs build() (which
  // returns ffi::ErrorOr<Ref>) with the lock still held, so concurrent askers
  // of one new pattern build it once. A failed build caches nothing.
  template <class Build>
  ffi::ErrorOr<Ref> find_or_build(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n, Build&& build) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t h = fingerprint(n, Ai, Aj, nnz);
    auto it = map_.find(h);
    if (it != map_.end()) {
      for (const Ref& p : it->second)
        if (p->same_key(Ai, Aj, nnz, n)) return p;
    }
    Ref built;
    KORVANE_ASSIGN_OR_RETURN(built, build());
    map_[h].push_back(built);
    return built;
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t total = 0;
    for (auto& kv : map_) total += kv.second.size();
    return total;
  }

  // Empties the cache, then runs after_clear with the lock still held.
  template <class F>
  void clear(F&& after_clear) {
    std::lock_guard<std::mutex> lock(mutex_);
    map_.clear();
    after_clear();
  }

  template <class F>
  void for_each(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& kv : map_)
      for (const Ref& p : kv.second) f(*p);
  }

  // The patterns now cached, each kept alive by the returned references.
  std::vector<Ref> snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Ref> out;
    for (auto& kv : map_) out.insert(out.end(), kv.second.begin(), kv.second.end());
    return out;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uint64_t, std::vector<Ref>> map_;
};

}  // namespace korvane
