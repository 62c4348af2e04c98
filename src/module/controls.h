// Settings, counters and cache controls exposed as plain module functions.
#pragma once
#include <cstdint>

namespace korvane {

void set_lu_cache_size(uint64_t v);
void set_umf_cache_size(uint64_t v);
void set_token_cache_size(uint64_t v);
void set_num_cache_size(uint64_t v);
void set_supernodal(int32_t v);
void clear_cache();
uint64_t cache_size();
uint64_t factorization_count();

}  // namespace korvane
