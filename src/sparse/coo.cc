/*
 * Checks COO input and compresses it into sorted columns. Index checks run before dimension
 * checks, and both before any array is sized from the order. The assembly sorts entry numbers
 * rather than values, so one pattern can serve many value arrays through its entry-to-slot map.
 */
#include "sparse/coo.h"

#include <algorithm>
#include <limits>
#include <string>

namespace korvane {

ffi::Error check_dimensions(int64_t n, int64_t nnz, const char* prefix) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (n < 0) return invalid_argument(std::string(prefix) + "matrix dimension must be non-negative, got " +
                                     std::to_string(n));
  // The order stops one short of the limit so that n + 1 still fits in 32 bits; nnz may equal it.
  if (n >= kMax || nnz > kMax)
    return invalid_argument(std::string(prefix) + "matrix too large for 32-bit indices (n " + std::to_string(n) +
                            ", nnz " + std::to_string(nnz) + ")");
  return ok();
}

ffi::Error check_indices(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n, const char* prefix) {
  // With no entries this passes for any n, even a negative one, so check_dimensions is still
  // needed.
  for (int64_t j = 0; j < nnz; ++j) {
    if (Ai[j] < 0 || Ai[j] >= n || Aj[j] < 0 || Aj[j] >= n)
      return invalid_argument(std::string(prefix) + "COO index out of range for matrix dimension " +
                              std::to_string(n));
  }
  return ok();
}

ffi::Error screen_order(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n, const char* prefix,
                        const char* empty_failure, int64_t fewest) {
  // Enough entries proves nothing about the indices, which stay unchecked on this path.
  if (nnz >= fewest) return ok();
  KORVANE_RETURN_IF_ERROR(check_indices(Ai, Aj, nnz, n, prefix));
  KORVANE_RETURN_IF_ERROR(check_dimensions(n, nnz, prefix));
  return internal_error(empty_failure);
}

ffi::Error build_csc(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n, const char* prefix,
                     bool upper_only, CscPattern& out) {
  KORVANE_RETURN_IF_ERROR(check_indices(Ai, Aj, nnz, n, prefix));
  KORVANE_RETURN_IF_ERROR(check_dimensions(n, nnz, prefix));

  struct Triple {
    int32_t row, col;
    int64_t entry;
  };
  // Sorted by (column, row) in two stable counting passes, by row and then
  // by column: linear in nnz + n, where a comparison sort of half a million
  // entries took 40 ms, as long as a small factorization.
  std::vector<int64_t> count(n + 1, 0);
  int64_t kept = 0;
  // Counts sit one place up, so the running sum turns count[r] into the first position of row r.
  for (int64_t j = 0; j < nnz; ++j)
    if (!upper_only || Ai[j] <= Aj[j]) ++count[Ai[j] + 1], ++kept;
  for (int64_t r = 0; r < n; ++r) count[r + 1] += count[r];
  std::vector<int64_t> by_row(kept);
  for (int64_t j = 0; j < nnz; ++j)
    if (!upper_only || Ai[j] <= Aj[j]) by_row[count[Ai[j]]++] = j;
  // Placing the entries advanced each start to the next row's, so the counts are rebuilt for
  // columns.
  std::fill(count.begin(), count.end(), 0);
  for (int64_t j : by_row) ++count[Aj[j] + 1];
  for (int64_t c = 0; c < n; ++c) count[c + 1] += count[c];
  std::vector<Triple> triples(kept);
  // Walking by_row keeps rows ascending within a column and duplicates adjacent, in entry order.
  for (int64_t j : by_row) triples[count[Aj[j]]++] = {Ai[j], Aj[j], j};

  CscPattern csc;
  csc.entry_slot.assign(nnz, -1);
  csc.nz = 0;
  for (size_t t = 0; t < triples.size(); ++t)
    if (t == 0 || triples[t].row != triples[t - 1].row || triples[t].col != triples[t - 1].col) ++csc.nz;
  csc.col_ptr.assign(n + 1, 0);
  csc.row_idx.assign(std::max<int64_t>(csc.nz, 1), 0);
  int64_t slot = -1;
  for (size_t t = 0; t < triples.size(); ++t) {
    const Triple& tr = triples[t];
    if (t == 0 || tr.row != triples[t - 1].row || tr.col != triples[t - 1].col) {
      ++slot;
      csc.row_idx[slot] = tr.row;
      csc.col_ptr[tr.col + 1] += 1;
    }
    // Duplicates share a slot: entries (1,1), (0,1), (1,1) with n = 2 get slots 1, 0, 1, and
    // col_ptr ends as 0, 0, 2.
    csc.entry_slot[tr.entry] = slot;
  }
  for (int64_t c = 1; c <= n; ++c) csc.col_ptr[c] += csc.col_ptr[c - 1];
  // Assigned only here, so a failed check leaves out untouched.
  out = std::move(csc);
  return ok();
}

}  // namespace korvane
