// The collective calls of a context, generic over the value type (double,
// complex<double>). Each rank passes its own entries (global 0-based indices;
// entries on several ranks add) and, for a solve, its contiguous block of
// rows of b; it gets back its block of rows of x. call describes the call
// as Python made it (operation, value types, static arguments): the ranks
// agree on it first (mpi/agreement.h).
#pragma once
#include <cstdint>
#include <string_view>

#include "base/errors.h"
#include "mpi/context.h"

namespace korvane::mpi {

struct Entries {
  const int32_t* Ai;
  const int32_t* Aj;
  int64_t nnz;
  bool consistent = true;  // Ai, Aj and Ax of one length (else nnz is the shortest)
};

// op: 0 A x = b, 1 A^T x = b, 2 A^H x = b; b and x are row-major (m, nrhs).
template <class S>
ffi::Error solve(int64_t context, std::string_view call, Kind kind, int64_t n, int op, Entries e, const S* Ax, const S* b, int64_t m,
                 int64_t nrhs, S* x);
// det A = sign * exp(logabs); (0, -inf) for a singular matrix.
template <class S>
ffi::Error slogdet(int64_t context, std::string_view call, Kind kind, int64_t n, Entries e, const S* Ax, S* sign, double* logabs);
// (positive, negative, zero) eigenvalue counts of a real symmetric matrix.
ffi::Error inertia(int64_t context, std::string_view call, Kind kind, int64_t n, Entries e, const double* Ax, int64_t* out);
// inv(A) at the transposed position (Aj[k], Ai[k]) of each of this rank's entries.
template <class S>
ffi::Error inverse_entries(int64_t context, std::string_view call, Kind kind, int64_t n, Entries e, const S* Ax, S* out);
// Every rank's block of rows, in rank order: (m, k) in, (n, k) out.
template <class S>
ffi::Error gather_rows(int64_t context, std::string_view call, int64_t n, const S* block, int64_t m, int64_t k, S* out);

// MUMPS's analysis alone (JOB=1) of the matrix whose entries the ranks hold,
// with a parallel ordering (PT-SCOTCH) on more than one rank: its predictions
// for a factorization, the same on every rank.
struct Prediction {
  double max_megabytes = 0;    // INFOG(16): memory of the largest rank's factorization, in core
  double total_megabytes = 0;  // INFOG(17): summed over the ranks
  double flops = 0;            // RINFOG(1): of the elimination
  double factor_entries = 0;   // INFOG(20)
};
ffi::ErrorOr<Prediction> analyse(int64_t context, std::string_view call, Kind kind, int64_t n, Entries e);

// A call that Python's checks refused on this rank: the agreement carries
// the refusal to the other ranks' paired call, and every rank raises the
// message this returns (the lowest refusing rank's, naming it).
std::string refuse(int64_t context, std::string_view call, std::string_view message);
// Collective close (or clear) of a context, agreed first: "" when done, else
// the message, and the context is then forgotten here without the collective
// frees (timeout > 0: give up after that many seconds; see kTimedOut).
std::string close_agreed(int64_t context, double timeout, bool clear_only);

}  // namespace korvane::mpi
