// Process-wide settings and counters shared by every engine.
#pragma once
#include <atomic>
#include <cstdint>

namespace korvane {

// Size bounds are never 0: the setters store 1 in its place.
inline std::atomic<uint64_t> lu_cache_size{32};
inline std::atomic<uint64_t> umf_cache_size{32};
inline std::atomic<uint64_t> num_cache_size{8};
inline std::atomic<uint64_t> token_cache_size{64};
// Copied unchanged into CHOLMOD's `supernodal` control.
inline std::atomic<int32_t> supernodal{1};

inline std::atomic<uint64_t> chol_factorization_count{0};
inline std::atomic<uint64_t> klu_factorization_count{0};
inline std::atomic<uint64_t> umf_factorization_count{0};

// Live bytes of each engine's factorizations (see sparse/memory_budget.h).
inline std::atomic<int64_t> chol_factor_bytes{0};
inline std::atomic<int64_t> klu_factor_bytes{0};
inline std::atomic<int64_t> umf_factor_bytes{0};

// Advanced by clear_cache; a thread's Cholesky pattern memo is valid only
// while the generation it recorded is current.
inline std::atomic<uint64_t> chol_cache_generation{1};

}  // namespace korvane
