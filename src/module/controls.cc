#include "module/controls.h"

#include "cholmod/engine.h"
#include "klu/engine.h"
#include "sparse/settings.h"
#include "umfpack/engine.h"

namespace korvane {

namespace {
void store_bound(std::atomic<uint64_t>& setting, uint64_t v) { setting.exchange(v == 0 ? 1 : v); }
}  // namespace

void set_lu_cache_size(uint64_t v) { store_bound(lu_cache_size, v); }
void set_umf_cache_size(uint64_t v) { store_bound(umf_cache_size, v); }
void set_token_cache_size(uint64_t v) { store_bound(token_cache_size, v); }

void set_num_cache_size(uint64_t v) {
  store_bound(num_cache_size, v);
  const uint64_t keep = v == 0 ? 1 : v;
  Cholmod::patterns().for_each([keep](CholPattern& p) { p.trim(keep); });
}

void set_supernodal(int32_t v) { supernodal.exchange(v); }

void clear_cache() {
  // Each engine's pattern cache lock, then its registry's; never two engines at once.
  Cholmod::patterns().clear([] {
    chol_cache_generation.fetch_add(1);
    Cholmod::registry().clear();
  });
  Klu::patterns().clear([] { Klu::registry().clear(); });
  Umfpack::patterns().clear([] { Umfpack::registry().clear(); });
}

uint64_t cache_size() {
  return Cholmod::patterns().size() + Klu::patterns().size() + Umfpack::patterns().size();
}

uint64_t factorization_count() {
  return chol_factorization_count.load() + klu_factorization_count.load() + umf_factorization_count.load();
}

}  // namespace korvane
