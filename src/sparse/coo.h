// COO validation and compressed-column assembly shared by all engines.
#pragma once
#include <cstdint>
#include <vector>

#include "base/errors.h"

namespace korvane {

// A sorted, duplicate-free compressed-column pattern and the map from each
// COO entry to the slot that receives its value (-1: entry not used).
struct CscPattern {
  std::vector<int32_t> col_ptr;
  std::vector<int32_t> row_idx;  // max(nz, 1) elements
  std::vector<int64_t> entry_slot;
  int64_t nz = 0;
  // Entries of one numeric factorization as the analysis estimates them (0: unknown).
  double factor_entries = 0;
};

// The solvers index with 32-bit integers; a negative or too large order, or
// too many entries, is rejected before any array is sized from it.
ffi::Error check_dimensions(int64_t n, int64_t nnz, const char* prefix);

// Every index in [0, n); otherwise the message names the order.
ffi::Error check_indices(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n, const char* prefix);

// Fewer stored entries than the order leave a row or column empty, so the
// matrix cannot be factorized: fails with the engine's own factorization
// message (empty_failure). Screening for that (after the indices, whose
// messages come first) before anything is sized from n keeps a huge order
// with a handful of entries from allocating gigabytes.
// fewest: the entries a nonsingular matrix of order n needs, n unless the
// engine reads one triangle of an indefinite matrix (n / 2: [[0, 1], [1, 0]]).
ffi::Error screen_order(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n, const char* prefix,
                        const char* empty_failure, int64_t fewest);

// Validates indices against [0, n) and assembles the pattern. With upper_only,
// entries below the diagonal are dropped (CHOLMOD reads the upper triangle).
ffi::Error build_csc(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n, const char* prefix,
                     bool upper_only, CscPattern& out);

// values := max(nz, 1) zeros, then each used COO value added to its slot in
// entry order, so repeated entries are summed.
template <class T>
void scatter_values(const CscPattern& csc, const T* Ax, int64_t nnz, std::vector<T>& values) {
  values.assign(csc.nz > 1 ? csc.nz : 1, T(0));
  const int64_t* slot = csc.entry_slot.data();
  for (int64_t j = 0; j < nnz; ++j)
    if (slot[j] >= 0) values[slot[j]] += Ax[j];
}

}  // namespace korvane
