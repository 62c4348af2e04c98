// 64-bit FNV-1a style hashes of a sparsity pattern and of a value vector.
#pragma once
#include <cstdint>
#include <cstring>

namespace korvane {

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// Folds 8-byte little-endian words, then the 4 bytes of an odd last element.
inline uint64_t fold_int32(uint64_t h, const int32_t* a, int64_t count) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(a);
  int64_t words = count / 2;
  for (int64_t i = 0; i < words; ++i) {
    uint64_t w;
    std::memcpy(&w, bytes + 8 * i, 8);
    h = (h ^ w) * kFnvPrime;
  }
  if (count % 2) {
    for (int k = 0; k < 4; ++k) h = (h ^ bytes[8 * words + k]) * kFnvPrime;
  }
  return h;
}

inline uint64_t fingerprint(int64_t n, const int32_t* Ai, const int32_t* Aj, int64_t nnz) {
  uint64_t h = (static_cast<uint64_t>(n) ^ kFnvBasis) * kFnvPrime;
  h = fold_int32(h, Ai, nnz);
  return fold_int32(h, Aj, nnz);
}

inline uint64_t values_hash(const double* Ax, int64_t nnz) {
  uint64_t h = kFnvBasis;
  for (int64_t i = 0; i < nnz; ++i) {
    uint64_t w;
    std::memcpy(&w, Ax + i, 8);
    h = (h ^ w) * kFnvPrime;
  }
  return h;
}

}  // namespace korvane
