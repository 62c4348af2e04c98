// Settings, counters and cache controls exposed as plain module functions.
#pragma once
#include <cstdint>
#include <vector>

namespace korvane {

void set_lu_cache_size(uint64_t v);
void set_umf_cache_size(uint64_t v);
void set_mumps_cache_size(uint64_t v);  // a no-op in a build without MUMPS
void set_token_cache_size(uint64_t v);
void set_spqr_cache_size(uint64_t v);
void set_num_cache_size(uint64_t v);
void set_supernodal(int32_t v);
void clear_cache();
uint64_t cache_size();
uint64_t factorization_count();

// The byte budget of all cached factorizations (sparse/memory_budget.h);
// a negative value restores the default.
void set_cache_memory_limit(int64_t nbytes);
int64_t get_cache_memory_limit();

struct EngineInfo {
  const char* name;
  uint64_t patterns;        // cached patterns
  uint64_t factorizations;  // cached numeric factorizations
  int64_t bytes;            // live bytes of its factorizations: cached, held by tokens or in use
  uint64_t factorized;      // factorizations made so far
};
std::vector<EngineInfo> cache_info();

}  // namespace korvane
