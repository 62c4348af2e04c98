// The identity of a sparsity pattern: order and the exact COO index arrays.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

namespace korvane {

struct PatternKey {
  int64_t n = 0;
  std::vector<int32_t> ai_key;
  std::vector<int32_t> aj_key;

  void assign_key(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t order) {
    n = order;
    ai_key.assign(Ai, Ai + nnz);
    aj_key.assign(Aj, Aj + nnz);
  }

  bool same_key(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t order) const {
    if (n != order || static_cast<int64_t>(ai_key.size()) != nnz) return false;
    if (nnz == 0) return true;
    return std::memcmp(ai_key.data(), Ai, 4 * nnz) == 0 &&
           std::memcmp(aj_key.data(), Aj, 4 * nnz) == 0;
  }
};

}  // namespace korvane
