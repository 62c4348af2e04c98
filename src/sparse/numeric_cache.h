// Bounded per-pattern cache of numeric factorizations keyed by exact values,
// with round-robin replacement and recycling of an unshared victim's storage:
// the round-robin victim of a full list, or, when the new factor would bring
// the byte budget over its limit, the oldest unheld factor of the pattern.
#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <memory>
#include <mutex>
#include <vector>

#include "base/errors.h"
#include "sparse/finite.h"
#include "sparse/hash.h"
#include "sparse/memory_budget.h"
#include "sparse/memory_headroom.h"
#include "sparse/value_type.h"

namespace korvane {

template <class Numeric>
struct NumericEntry {
  uint64_t hash = 0;
  std::vector<double> values;  // the key's bits, as 8-byte words
  std::shared_ptr<Numeric> numeric;  // empty: a slot the memory budget emptied
  uint64_t stamp = 0;                // store order, across engines

  bool same_key(uint64_t h, const double* Ax, int64_t words) const {
    return hash == h && static_cast<int64_t>(values.size()) == words &&
           (words == 0 || std::memcmp(values.data(), Ax, 8 * words) == 0);
  }
  bool matches(uint64_t h, const double* Ax, int64_t words) const { return numeric && same_key(h, Ax, words); }
};

// The members every pattern object carries for this cache.
template <class Numeric>
struct NumericSlots {
  std::mutex numerics_mutex;
  std::vector<NumericEntry<Numeric>> numerics;
  uint64_t next_victim = 0;
  size_t last_hit = SIZE_MAX;  // the entry the last lookup found or stored
  // Values being factorized now: a concurrent miss on the same values waits
  // for that factorization instead of making its own.
  std::vector<NumericEntry<Numeric>> in_flight;
  std::condition_variable settled;
  // Bytes of this pattern's latest factorization: what the next one will need.
  std::atomic<int64_t> last_factor_bytes{0};

  // Drops entries at positions >= keep (the Cholesky capacity trim).
  void trim(uint64_t keep) {
    std::lock_guard<std::mutex> lock(numerics_mutex);
    if (numerics.size() > keep) numerics.resize(keep);
    if (next_victim >= numerics.size()) next_victim = 0;
  }

  // Calls f(stamp, index) for every stored entry nobody but the cache holds.
  template <class F>
  void for_each_unheld(F&& f) {
    std::lock_guard<std::mutex> lock(numerics_mutex);
    for (size_t i = 0; i < numerics.size(); ++i)
      if (numerics[i].numeric && numerics[i].numeric.use_count() == 1) f(numerics[i].stamp, i);
  }

  // Empties slot i if it still holds the entry stamped `stamp` and nobody
  // else holds it; the slot keeps its place in the round-robin order.
  bool evict(size_t i, uint64_t stamp) {
    std::lock_guard<std::mutex> lock(numerics_mutex);
    if (i >= numerics.size()) return false;
    auto& e = numerics[i];
    if (!e.numeric || e.stamp != stamp || e.numeric.use_count() != 1) return false;
    e.numeric.reset();
    e.hash = 0;
    e.values.clear();
    e.values.shrink_to_fit();
    return true;
  }
};

// Values no factorization may take: non-finite ones, and those the engine's
// check_values refuses (a one-triangle engine's mirrors that disagree by more
// than rounding in the call's own precision). Cached values passed already.
template <class E>
ffi::Error screen_values(const typename E::Pattern& pattern, const typename E::Wide* values, int64_t nnz) {
  if (!all_finite(values, nnz)) return invalid_argument(std::string(E::prefix) + kNonFiniteValues);
  using Real = typename ValueType<typename E::Scalar>::Real;
  return E::check_values(pattern, values, nnz, 64 * std::numeric_limits<Real>::epsilon());
}

// The factorization of Ax under pattern, from the cache or made by
// E::factorize (see sparse/engine_policy.h for what E supplies).
template <class E>
ffi::ErrorOr<std::shared_ptr<typename E::Numeric>> find_or_factor(typename E::Pattern& pattern,
                                                                   const typename E::Wide* values, int64_t nnz) {
  using Numeric = typename E::Numeric;
  // The key is the values' bits, as 8-byte words (two per complex value).
  const int64_t words = nnz * static_cast<int64_t>(sizeof(typename E::Wide) / sizeof(double));
  const double* Ax = reinterpret_cast<const double*>(values);
  {
    // A repeat of the last values (warm solves in a loop) is confirmed by one
    // comparison, which stops at the first differing word otherwise: no hash.
    std::lock_guard<std::mutex> lock(pattern.numerics_mutex);
    if (pattern.last_hit < pattern.numerics.size()) {
      const auto& e = pattern.numerics[pattern.last_hit];
      if (e.numeric && static_cast<int64_t>(e.values.size()) == words &&
          (words == 0 || std::memcmp(e.values.data(), Ax, 8 * words) == 0))
        return e.numeric;
    }
  }
  const uint64_t h = values_hash(Ax, words);
  typename E::Recycled recycled{};
  int64_t recycled_bytes = 0;  // a victim's storage, reused or freed before the new factor is made
  int64_t expected = 0;
  {
    std::unique_lock<std::mutex> lock(pattern.numerics_mutex);
    auto flying = [&] {
      return std::any_of(pattern.in_flight.begin(), pattern.in_flight.end(),
                         [&](const auto& e) { return e.same_key(h, Ax, words); });
    };
    for (;;) {
      for (size_t i = 0; i < pattern.numerics.size(); ++i) {
        if (pattern.numerics[i].matches(h, Ax, words)) {
          pattern.last_hit = i;
          return pattern.numerics[i].numeric;
        }
      }
      if (!flying()) break;
      pattern.settled.wait(lock);  // then the cache holds it, or the other call failed: look again
    }
    pattern.in_flight.push_back({h, std::vector<double>(Ax, Ax + words), nullptr, 0});
    // The room the new factor needs; over the budget with it, the old
    // factors make way before it is allocated, not after.
    expected = pattern.last_factor_bytes.load();
    if (expected == 0)
      expected = static_cast<int64_t>(pattern.factor_entries * (sizeof(typename E::Wide) + sizeof(int32_t)));
    [[maybe_unused]] const bool pressed =
        expected > 0 && live_factor_bytes.load() + expected > cache_memory_limit().load();
    if constexpr (E::kRecycles) {
      auto& list = pattern.numerics;
      // The victim: the entry due in round-robin order when the list is full;
      // over the budget, else the oldest one of this pattern nobody holds.
      size_t pick = SIZE_MAX;
      if (!list.empty() && list.size() >= E::capacity().load()) pick = pattern.next_victim % list.size();
      if (pressed && (pick == SIZE_MAX || !list[pick].numeric || list[pick].numeric.use_count() != 1)) {
        pick = SIZE_MAX;
        for (size_t i = 0; i < list.size(); ++i)
          if (list[i].numeric && list[i].numeric.use_count() == 1 &&
              (pick == SIZE_MAX || list[i].stamp < list[pick].stamp))
            pick = i;
      }
      if (pick != SIZE_MAX) {
        auto& victim = list[pick];
        // Count 1 under the mutex: nobody else holds it, nobody can obtain it.
        if (victim.numeric && victim.numeric.use_count() == 1) {
          // use_count() is a relaxed load. Copying the pointer is an acq_rel
          // read-modify-write of the same count, so it synchronises with the
          // release of the last user's reference: that user's reads of the
          // factor happen before the recycling writes below. Miss path only.
          { std::shared_ptr<Numeric> acquire = victim.numeric; }
          recycled_bytes = victim.numeric->charge.bytes();
          recycled = E::detach(*victim.numeric);
          victim.numeric.reset();
          victim.hash = 0;
          victim.values.clear();
        }
      }
    }
  }
  // However this call ends, its values stop being in flight (after the
  // store below, which runs before this guard's destructor).
  struct Landed {
    typename E::Pattern& pattern;
    uint64_t h;
    const double* Ax;
    int64_t words;
    ~Landed() {
      {
        std::lock_guard<std::mutex> lock(pattern.numerics_mutex);
        auto& f = pattern.in_flight;
        auto it = std::find_if(f.begin(), f.end(), [&](const auto& e) { return e.same_key(h, Ax, words); });
        if (it != f.end()) f.erase(it);
      }
      pattern.settled.notify_all();
    }
  } landed{pattern, h, Ax, words};
  KORVANE_RETURN_IF_ERROR(screen_values<E>(pattern, values, nnz));
  // The rest of that room (beyond a recycled victim, whose storage no
  // longer counts) is made by the budget, never with a pattern's lock held.
  if (expected > 0 && live_factor_bytes.load() + expected > cache_memory_limit().load())
    enforce_memory_budget(expected);
  // The room: the last factorization's bytes where this pattern has one
  // (the estimate counts an index per value, a supernodal factor holds far
  // fewer), less the victim's storage that this one takes over.
  KORVANE_RETURN_IF_ERROR(check_headroom(expected - recycled_bytes, E::prefix));
  std::shared_ptr<Numeric> numeric;
  KORVANE_ASSIGN_OR_RETURN(numeric, E::factorize(pattern, values, nnz, std::move(recycled)));
  E::counter().fetch_add(1);
  pattern.last_factor_bytes.store(numeric->charge.bytes());

  // Over the memory budget: older unheld entries go first; a factorization
  // that still does not fit serves this call only.
  const int64_t limit = cache_memory_limit().load();
  if (numeric->charge.bytes() > limit) return numeric;
  if (live_factor_bytes.load() > limit) {
    enforce_memory_budget();
    if (live_factor_bytes.load() > limit) return numeric;
  }

  std::lock_guard<std::mutex> lock(pattern.numerics_mutex);
  auto& list = pattern.numerics;
  const uint64_t cap = E::capacity().load();
  const uint64_t stamp = store_stamp.fetch_add(1) + 1;
  if (list.size() < cap) {
    // A slot the budget emptied is filled before the list grows.
    auto empty = std::find_if(list.begin(), list.end(), [](const auto& e) { return !e.numeric; });
    if (empty != list.end()) {
      *empty = {h, std::vector<double>(Ax, Ax + words), numeric, stamp};
      pattern.last_hit = static_cast<size_t>(empty - list.begin());
    } else {
      list.push_back({h, std::vector<double>(Ax, Ax + words), numeric, stamp});
      pattern.last_hit = list.size() - 1;
    }
  } else if (!list.empty()) {
    if (pattern.next_victim >= list.size()) pattern.next_victim = 0;
    if (list[pattern.next_victim].numeric) {
      // A slot the memory budget emptied is filled before a victim is taken.
      for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i].numeric) {
          list[i] = {h, std::vector<double>(Ax, Ax + words), numeric, stamp};
          pattern.last_hit = i;
          return numeric;
        }
      }
    }
    auto& slot = list[pattern.next_victim];
    slot.hash = h;
    slot.values.assign(Ax, Ax + words);
    slot.numeric = numeric;
    slot.stamp = stamp;
    pattern.last_hit = pattern.next_victim;
    pattern.next_victim = (pattern.next_victim + 1) % list.size();
  }
  return numeric;
}

}  // namespace korvane
