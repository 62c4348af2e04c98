// 64-bit hashes of a sparsity pattern and of a value vector: the caches' keys
// (a hit is then confirmed against the stored copy).
//
// Words go to four independent lanes, each an xor-multiply-rotate chain, so
// the multiplies' latency overlaps and a warm lookup runs at memory speed
// (one serial chain was about 1 ms per 500k entries); a finalizer mixes the
// lanes and the length.
#pragma once
#include <cstdint>
#include <cstring>

namespace korvane {

namespace hash_detail {
constexpr uint64_t kSeed = 0xcbf29ce484222325ULL;
constexpr uint64_t kMul = 0x9e3779b97f4a7c15ULL;

inline uint64_t lane(uint64_t h, uint64_t w) {
  h = (h ^ w) * kMul;
  return (h << 29) | (h >> 35);
}

inline uint64_t finish(uint64_t h) {  // splitmix64's finalizer
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  return h ^ (h >> 31);
}
}  // namespace hash_detail

// Hash of `bytes` bytes at data (none read when bytes is 0), continuing from h.
inline uint64_t hash_bytes(uint64_t h, const void* data, int64_t bytes) {
  using namespace hash_detail;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint64_t l0 = h, l1 = h + kMul, l2 = h ^ (kMul << 1), l3 = h - kMul;
  int64_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, 32);
    l0 = lane(l0, w[0]);
    l1 = lane(l1, w[1]);
    l2 = lane(l2, w[2]);
    l3 = lane(l3, w[3]);
  }
  for (; i + 8 <= bytes; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    l0 = lane(l0, w);
  }
  if (i < bytes) {
    uint64_t w = 0;
    std::memcpy(&w, p + i, static_cast<size_t>(bytes - i));
    l1 = lane(l1, w ^ (static_cast<uint64_t>(bytes - i) << 56));
  }
  return finish(l0 ^ finish(l1 ^ finish(l2 ^ finish(l3 ^ static_cast<uint64_t>(bytes)))));
}

inline uint64_t fingerprint(int64_t n, const int32_t* Ai, const int32_t* Aj, int64_t nnz) {
  const uint64_t h = hash_bytes(hash_detail::kSeed, &n, sizeof n);
  return hash_bytes(hash_bytes(h, Ai, 4 * nnz), Aj, 4 * nnz);
}

inline uint64_t values_hash(const double* Ax, int64_t words) {
  return hash_bytes(hash_detail::kSeed, Ax, 8 * words);
}

}  // namespace korvane
