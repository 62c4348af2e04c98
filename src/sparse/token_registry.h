// Per-engine registry of held factors addressed by factor tokens.
//
// A token is two int64 words: word 0 its id in the registry that issued it,
// word 1 the process word with the token's kind (the engine and value type
// that made it) in its low byte. Ids count from 1 in every registry, so
// without the kind a token of one engine or value type would name another
// registry's factor of the same id.
#pragma once
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "sparse/settings.h"
#include "sparse/value_type.h"

namespace korvane {

template <class Pattern, class Numeric>
struct HeldFactor {
  std::shared_ptr<Pattern> pattern;
  std::shared_ptr<Numeric> numeric;
};

// The engines and value types a token's kind names, in the order of their
// codes. A new engine adds its name here: one missing fails to compile where
// its tokens are made or resolved.
inline constexpr std::string_view kTokenEngines[] = {"cholmod", "klu", "umfpack", "mumps", "mumps_lu",
                                                     "spqr"};
inline constexpr ffi::DataType kTokenValueTypes[] = {ffi::DataType::F64, ffi::DataType::C128, ffi::DataType::F32,
                                                     ffi::DataType::C64};
constexpr int kTokenEngineCount = sizeof(kTokenEngines) / sizeof(kTokenEngines[0]);
constexpr int kTokenValueTypeCount = sizeof(kTokenValueTypes) / sizeof(kTokenValueTypes[0]);
constexpr uint64_t kTokenKindBits = 0xff;  // the low byte of word 1
static_assert(kTokenEngineCount * kTokenValueTypeCount <= kTokenKindBits, "token kinds must fit in a byte");

constexpr int token_engine_code(std::string_view name) {
  for (int k = 0; k < kTokenEngineCount; ++k)
    if (kTokenEngines[k] == name) return k;
  return -1;
}
constexpr int token_value_code(ffi::DataType t) {
  for (int k = 0; k < kTokenValueTypeCount; ++k)
    if (kTokenValueTypes[k] == t) return k;
  return -1;
}

// The kind of the tokens engine policy E makes and takes: 1 + engine code *
// value type count + value type code (0 is no kind).
template <class E>
constexpr uint64_t token_kind() {
  constexpr int engine = token_engine_code(E::kName);
  constexpr int value = token_value_code(E::kDtype);
  static_assert(engine >= 0, "an engine missing from kTokenEngines");
  static_assert(value >= 0, "a value type missing from kTokenValueTypes");
  return 1 + static_cast<uint64_t>(engine * kTokenValueTypeCount + value);
}

inline bool valid_token_kind(uint64_t kind) {
  return kind >= 1 && kind <= static_cast<uint64_t>(kTokenEngineCount * kTokenValueTypeCount);
}

// "umfpack float64": the engine and value type of a valid kind.
inline std::string token_kind_name(uint64_t kind) {
  const uint64_t k = kind - 1;
  return std::string(kTokenEngines[k / kTokenValueTypeCount]) + " " +
         dtype_name(kTokenValueTypes[k % kTokenValueTypeCount]);
}

// Word 1 of every token this process issues, less the kind (its low byte is
// 0): ids count from 1 in every process, so without it a token carried to
// another process would name that process's own factor. Random per process
// (a forked child shares its parent's registry and word, and the factors
// behind them).
uint64_t process_token_word();

template <class Held>
class TokenRegistry {
 public:
  explicit TokenRegistry(const char* prefix) : prefix_(prefix) {}

  // Holds held and writes its token, of kind (token_kind<E>() of the
  // engine that made it), to token[0..1].
  void issue(Held held, uint64_t kind, int64_t* token) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = next_id_++;
    entries_.emplace(id, std::move(held));
    issued_kinds_.set(kind);
    uint64_t bound = token_cache_size.load();
    if (bound == 0) bound = 1;
    // Eviction strictly by age of issue: the smallest id is the oldest.
    while (entries_.size() > bound) entries_.erase(entries_.begin());
    token[0] = static_cast<int64_t>(id);
    token[1] = static_cast<int64_t>(process_token_word() | kind);
  }

  // The held factor of a token's two words, for a call that takes tokens of
  // kind expected, or an invalid-argument error when the id is empty, the
  // token comes from another process or from another registry (another
  // engine or value type), or the id is no longer held. A registry serves
  // every kind it issues: a narrower value type's factor is held in the
  // wider one's registry and precision, so either type's calls take it.
  ffi::ErrorOr<Held> resolve(const int64_t* token, uint64_t expected) {
    const uint64_t id = static_cast<uint64_t>(token[0]);
    if (id == 0) return invalid_argument(std::string(prefix_) + "invalid factor token (empty)");
    const uint64_t word = static_cast<uint64_t>(token[1]);
    const uint64_t kind = word & kTokenKindBits;
    if ((word & ~kTokenKindBits) != process_token_word() || !valid_token_kind(kind))
      return invalid_argument(std::string(prefix_) +
                              "factor token from another process -- a token is valid only in the process that "
                              "made it; factorize the matrix again in this one");
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind != expected && !issued_kinds_.test(kind))
      return invalid_argument(std::string(prefix_) + "factor token of another engine or value type (made by " +
                              token_kind_name(kind) + ", expected " + token_kind_name(expected) +
                              ") -- pass it to the functions of the engine and value type that made it");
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
  std::bitset<kTokenKindBits + 1> issued_kinds_;  // the kinds whose ids this registry numbers
  uint64_t next_id_ = 1;
};

// Issuing and resolving for engine policy E, its own kind.
template <class E>
void issue_token(typename E::Held held, int64_t* token) {
  E::registry().issue(std::move(held), token_kind<E>(), token);
}

template <class E>
ffi::ErrorOr<typename E::Held> resolve_token(const int64_t* token) {
  return E::registry().resolve(token, token_kind<E>());
}

}  // namespace korvane
