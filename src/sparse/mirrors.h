// The symmetry check of engines that read one triangle of a symmetric
// (Hermitian, or complex symmetric) matrix: entries below the diagonal are
// read through their mirrors above it.
#pragma once
#include <cstdint>
#include <vector>

#include "base/errors.h"
#include "sparse/coo.h"

namespace korvane {

// The pattern part, made once per pattern.
struct Mirrors {
  std::vector<int64_t> entry;     // COO entries below the diagonal
  std::vector<int64_t> position;  // per such entry: its distinct (row, column) below
  std::vector<int64_t> mirror;    // per distinct position: the slot of its mirror
  std::vector<int32_t> row, col;  // per distinct position
};

// What a one-triangle engine says in its symmetry errors.
struct TriangleReader {
  const char* prefix;  // the engine's message prefix
  bool hermitian;      // complex values mirror as conjugates, the diagonal is real
  const char* advice;  // what to use instead, after "; "
};

// An entry below the diagonal whose mirror the upper-triangle pattern csc
// lacks would be dropped: an error; otherwise out holds the pairs.
ffi::Error find_mirrors(const int32_t* Ai, const int32_t* Aj, int64_t nnz, const CscPattern& csc,
                        const TriangleReader& reader, Mirrors& out);

// The value part, before a factorization: mirrored entries agree within tol
// times their scale, a Hermitian diagonal is real within tol. values is
// scratch (the scattered upper triangle). One pass over the values.
template <class S>
ffi::Error check_mirrors(const CscPattern& csc, const Mirrors& m, const S* Ax, int64_t nnz, double tol,
                         const TriangleReader& reader, std::vector<S>& values);

}  // namespace korvane
