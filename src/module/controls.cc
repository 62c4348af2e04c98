#include "module/controls.h"

#include "module/engines.h"
#include "sparse/settings.h"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>
#include <unistd.h>
#include <vector>

#include "sparse/memory_budget.h"

namespace korvane {

namespace {
// Zero is stored as 1, so a bound always leaves room for one entry.
void store_bound(std::atomic<uint64_t>& setting, uint64_t v) { setting.exchange(v == 0 ? 1 : v); }

// f(TypeTag<E>{}) for every policy that owns a pattern cache and registry.
template <class F>
void for_each_cache(F&& f) {
  for_each_type(OwningPolicies{}, f);
}

// An engine's numeric cache bound; a lower bound takes effect at once:
// every pattern of the engines sharing that bound keeps at most that many
// factorizations. A no-op for an engine the build lacks.
template <class Entry>
void set_capacity(uint64_t v) {
  if constexpr (Entry::kBuilt) {
    std::atomic<uint64_t>* setting = &Front<typename Entry::Values>::type::capacity();
    store_bound(*setting, v);
    const uint64_t keep = v == 0 ? 1 : v;
    for_each_cache([setting, keep](auto tag) {
      using E = typename decltype(tag)::type;
      if (&E::capacity() == setting) E::patterns().for_each([keep](typename E::Pattern& p) { p.trim(keep); });
    });
  }
}
}  // namespace

void set_lu_cache_size(uint64_t v) { set_capacity<KluEntry>(v); }
void set_umf_cache_size(uint64_t v) { set_capacity<UmfpackEntry>(v); }
void set_num_cache_size(uint64_t v) { set_capacity<CholmodEntry>(v); }
void set_mumps_cache_size(uint64_t v) { set_capacity<MumpsEntry>(v); }
void set_token_cache_size(uint64_t v) { store_bound(token_cache_size, v); }
void set_spqr_cache_size(uint64_t v) { set_capacity<SpqrEntry>(v); }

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
  for_each_cache([](auto tag) { clear_one<typename decltype(tag)::type>(); });
}

uint64_t cache_size() {
  uint64_t size = 0;
  for_each_cache([&size](auto tag) { size += decltype(tag)::type::patterns().size(); });
  return size;
}

namespace {
// Value types, and MUMPS's two engines (one library), share a counter of
// factorizations: figures are kept per counter, in the order of their first
// policy.
template <size_t N>
struct FigureRows {
  std::array<size_t, N> row{};   // the row of OwningPolicies' i-th policy
  std::array<bool, N> first{};   // whether it is its row's first policy
  size_t rows = 0;
};
// Found once, at the first call: comparing the counters' addresses is not a
// constant expression under every compiler's instrumentation (ASan's).
template <class... Es>
FigureRows<sizeof...(Es)> figure_rows(TypeList<Es...>) {
  const std::atomic<uint64_t>* counters[] = {&Es::counter()...};
  FigureRows<sizeof...(Es)> f;
  for (size_t i = 0; i < sizeof...(Es); ++i) {
    f.row[i] = f.rows;
    for (size_t j = 0; j < i && f.row[i] == f.rows; ++j)
      if (counters[j] == counters[i]) f.row[i] = f.row[j];
    f.first[i] = f.row[i] == f.rows;
    if (f.first[i]) ++f.rows;
  }
  return f;
}
const FigureRows<OwningPolicies::size>& figures() {
  static const auto rows = figure_rows(OwningPolicies{});
  return rows;
}

// f(TypeTag<E>{}, row, first) for every owning policy: its figures' row and
// whether it is that row's first policy.
template <class F, class... Es, size_t... I>
void for_each_figure(F&& f, TypeList<Es...>, std::index_sequence<I...>) {
  const auto& fig = figures();
  (f(TypeTag<Es>{}, fig.row[I], fig.first[I]), ...);
}
template <class F>
void for_each_figure(F&& f) {
  for_each_figure(f, OwningPolicies{}, std::make_index_sequence<OwningPolicies::size>{});
}
}  // namespace

uint64_t factorization_count() {
  uint64_t count = 0;
  for_each_figure([&count](auto tag, size_t, bool first) {
    if (first) count += decltype(tag)::type::counter().load();
  });
  return count;
}

}  // namespace korvane

namespace korvane {

// Half of physical memory. With 4194304 pages of 4096 bytes (16 GiB) the result is 8 GiB. sysconf
// gives -1 for a value it cannot determine, which the sign test catches.
int64_t default_cache_memory_limit() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return int64_t{4} << 30;  // unknown: 4 GiB
  // Widened before the multiplication, since long may have 32 bits and the product would overflow
  // there.
  return static_cast<int64_t>(pages) * page / 2;
}

// Zero is a real limit, not a request for the default: any live byte then exceeds it, and the pass
// tries every entry that is not held.
void set_cache_memory_limit(int64_t nbytes) {
  cache_memory_limit().store(nbytes < 0 ? default_cache_memory_limit() : nbytes);
  if (live_factor_bytes.load() > cache_memory_limit().load()) enforce_memory_budget();
}

int64_t get_cache_memory_limit() { return cache_memory_limit().load(); }

namespace {

// One victim candidate: its age, and where it sits.
struct Candidate {
  // The sort key, smaller first; it is also handed back to evict together with the entry's index.
  uint64_t stamp;
  std::function<bool()> evict;
};

template <class E>
void collect(std::vector<Candidate>& out) {
  for (auto& pattern : E::patterns().snapshot()) {
    pattern->for_each_unheld([&](uint64_t stamp, size_t i) {
      // The closure copies pattern, index and stamp because it runs after this loop and its
      // snapshot are gone.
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
  for_each_cache([&candidates](auto tag) { collect<typename decltype(tag)::type>(candidates); });
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.stamp < b.stamp; });
  for (auto& c : candidates) {
    if (within()) break;
    c.evict();  // a no-op when a call or token took the entry meanwhile
  }
}

namespace {

// The figures of one policy's cache, added to its engine's.
template <class E>
void add_figures(EngineInfo& info) {
  for (auto& pattern : E::patterns().snapshot()) {
    ++info.patterns;
    std::lock_guard<std::mutex> lock(pattern->numerics_mutex);
    for (auto& e : pattern->numerics) info.factorizations += e.numeric ? 1 : 0;
  }
}

}  // namespace

std::vector<EngineInfo> cache_info() {
  // One row per counter, named by its first engine: an engine's value types
  // report together, and so do MUMPS's LDL' and LU (one counter and byte count).
  std::vector<EngineInfo> out(figures().rows);
  for_each_figure([&out](auto tag, size_t row, bool first) {
    using E = typename decltype(tag)::type;
    EngineInfo& info = out[row];
    if (first) info = {E::kName, 0, 0, E::factor_bytes().load(), E::counter().load()};
    add_figures<E>(info);
  });
  return out;
}

}  // namespace korvane
