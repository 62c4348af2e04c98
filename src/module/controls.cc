#include "module/controls.h"

#include "cholmod/engine.h"
#include "klu/engine.h"
#include "sparse/settings.h"
#include "spqr/engine.h"
#include "umfpack/engine.h"
#ifdef KORVANE_HAVE_MUMPS
#include "mumps/engine.h"
#endif

#include <algorithm>
#include <functional>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <unistd.h>

#include "sparse/memory_budget.h"

namespace korvane {

namespace {
void store_bound(std::atomic<uint64_t>& setting, uint64_t v) { setting.exchange(v == 0 ? 1 : v); }

// A lower bound takes effect at once: every pattern of the engines keeps
// at most that many factorizations.
template <class... Es>
void store_and_trim(std::atomic<uint64_t>& setting, uint64_t v) {
  store_bound(setting, v);
  const uint64_t keep = v == 0 ? 1 : v;
  (Es::patterns().for_each([keep](typename Es::Pattern& p) { p.trim(keep); }), ...);
}
}  // namespace

void set_lu_cache_size(uint64_t v) { store_and_trim<Klu, KluC128>(lu_cache_size, v); }
void set_umf_cache_size(uint64_t v) { store_and_trim<Umfpack, UmfpackC128>(umf_cache_size, v); }
void set_num_cache_size(uint64_t v) { store_and_trim<Cholmod, CholmodC128>(num_cache_size, v); }
void set_token_cache_size(uint64_t v) { store_bound(token_cache_size, v); }
void set_spqr_cache_size(uint64_t v) { store_and_trim<Spqr, SpqrC128>(spqr_cache_size, v); }
#ifdef KORVANE_HAVE_MUMPS
void set_mumps_cache_size(uint64_t v) { store_and_trim<Mumps, MumpsC128, MumpsLu, MumpsLuC128>(mumps_cache_size, v); }
#else
void set_mumps_cache_size(uint64_t v) {}
#endif

namespace {
uint64_t mumps_count() {
#ifdef KORVANE_HAVE_MUMPS
  return mumps_factorization_count.load();
#else
  return 0;
#endif
}
}  // namespace

void set_supernodal(int32_t v) { supernodal.exchange(v); }

namespace {
template <class E>
void clear_one() {
  E::patterns().clear([] {
    // The Cholesky memos' generation: a thread's memo is unusable after it.
    if constexpr (std::is_same_v<typename E::Pattern, CholPattern>) chol_cache_generation.fetch_add(1);
    E::registry().clear();
  });
}
}  // namespace

void clear_cache() {
  // Each cache's lock, then its registry's; never two caches at once.
  clear_one<Cholmod>();
  clear_one<CholmodC128>();
  clear_one<Klu>();
  clear_one<KluC128>();
  clear_one<Umfpack>();
  clear_one<UmfpackC128>();
  clear_one<Spqr>();
  clear_one<SpqrC128>();
#ifdef KORVANE_HAVE_MUMPS
  clear_one<Mumps>();
  clear_one<MumpsC128>();
  clear_one<MumpsLu>();
  clear_one<MumpsLuC128>();
#endif
}

uint64_t cache_size() {
  return Cholmod::patterns().size() + CholmodC128::patterns().size() + Klu::patterns().size() +
         KluC128::patterns().size() + Umfpack::patterns().size() + UmfpackC128::patterns().size() +
         Spqr::patterns().size() + SpqrC128::patterns().size()
#ifdef KORVANE_HAVE_MUMPS
         + Mumps::patterns().size() + MumpsC128::patterns().size() + MumpsLu::patterns().size() +
         MumpsLuC128::patterns().size()
#endif
      ;
}

uint64_t factorization_count() {
  return chol_factorization_count.load() + klu_factorization_count.load() + umf_factorization_count.load() +
         spqr_factorization_count.load() + mumps_count();
}

}  // namespace korvane

namespace korvane {

int64_t default_cache_memory_limit() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return int64_t{4} << 30;  // unknown: 4 GiB
  return static_cast<int64_t>(pages) * page / 2;
}

void set_cache_memory_limit(int64_t nbytes) {
  cache_memory_limit().store(nbytes < 0 ? default_cache_memory_limit() : nbytes);
  if (live_factor_bytes.load() > cache_memory_limit().load()) enforce_memory_budget();
}

int64_t get_cache_memory_limit() { return cache_memory_limit().load(); }

namespace {

// One victim candidate: its age, and where it sits.
struct Candidate {
  uint64_t stamp;
  std::function<bool()> evict;
};

template <class E>
void collect(std::vector<Candidate>& out) {
  for (auto& pattern : E::patterns().snapshot()) {
    pattern->for_each_unheld([&](uint64_t stamp, size_t i) {
      out.push_back({stamp, [pattern, i, stamp] { return pattern->evict(i, stamp); }});
    });
  }
}

}  // namespace

void enforce_memory_budget(int64_t reserve) {
  // One eviction pass at a time; never entered with a pattern's lock held.
  static std::mutex budget_mutex;
  std::lock_guard<std::mutex> lock(budget_mutex);
  auto within = [reserve] { return live_factor_bytes.load() + reserve <= cache_memory_limit().load(); };
  if (within()) return;
  std::vector<Candidate> candidates;
  collect<Cholmod>(candidates);
  collect<CholmodC128>(candidates);
  collect<Klu>(candidates);
  collect<KluC128>(candidates);
  collect<Umfpack>(candidates);
  collect<UmfpackC128>(candidates);
  collect<Spqr>(candidates);
  collect<SpqrC128>(candidates);
#ifdef KORVANE_HAVE_MUMPS
  collect<Mumps>(candidates);
  collect<MumpsC128>(candidates);
  collect<MumpsLu>(candidates);
  collect<MumpsLuC128>(candidates);
#endif
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.stamp < b.stamp; });
  for (auto& c : candidates) {
    if (within()) break;
    c.evict();  // a no-op when a call or token took the entry meanwhile
  }
}

namespace {

// An engine's figures over all its value types' caches.
template <class... Es>
EngineInfo info_of(const char* name, std::atomic<int64_t>& bytes, std::atomic<uint64_t>& counter) {
  EngineInfo info{name, 0, 0, bytes.load(), counter.load()};
  auto add = [&info](auto& cache) {
    for (auto& pattern : cache.snapshot()) {
      ++info.patterns;
      std::lock_guard<std::mutex> lock(pattern->numerics_mutex);
      for (auto& e : pattern->numerics) info.factorizations += e.numeric ? 1 : 0;
    }
  };
  (add(Es::patterns()), ...);
  return info;
}

}  // namespace

std::vector<EngineInfo> cache_info() {
  return {info_of<Cholmod, CholmodC128>("cholmod", chol_factor_bytes, chol_factorization_count),
          info_of<Klu, KluC128>("klu", klu_factor_bytes, klu_factorization_count),
          info_of<Umfpack, UmfpackC128>("umfpack", umf_factor_bytes, umf_factorization_count),
          info_of<Spqr, SpqrC128>("spqr", spqr_factor_bytes, spqr_factorization_count),
#ifdef KORVANE_HAVE_MUMPS
          info_of<Mumps, MumpsC128, MumpsLu, MumpsLuC128>("mumps", mumps_factor_bytes, mumps_factorization_count),
#endif
  };
}

}  // namespace korvane
