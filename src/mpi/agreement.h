// The agreement that begins every collective call on a context: one
// MPI_Iallreduce of the call's sequence number, a hash of its description
// (operation, kind, value types, static arguments, e.g. "cho_solve(Ax float64,
// b float64 with 1 column)"), the matrix order, the worst local verdict (bad
// input found here, or a check refused in Python) and the hashes of every
// rank's pattern and values. All ranks then run the same MUMPS jobs, or all
// return the same error; only on a disagreement does a second collective
// (every rank's description and verdict) name the rank and what differs.
// Non-blocking underneath, so that a close at exit can wait with a deadline
// (blocking and non-blocking collectives never match each other in MPI).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "mpi/context.h"

namespace korvane::mpi {

// A rank's verdict, carried as code << 32 | rank (the largest wins).
enum Bad : int64_t { kNone = 0, kIndex = 1, kBelowDiagonal = 2, kNonFinite = 3, kShape = 4, kRefused = 5 };

struct Agreed {
  uint64_t pattern = 0;  // every rank's pattern hash, XORed
  uint64_t values = 0;   // every rank's values hash, XORed
};

// timeout > 0: give up after that many seconds (the error then begins with
// kTimedOut, and the request is left outstanding: the caller aborts).
// refusal: this rank's message when Python's checks refused the call.
ffi::ErrorOr<Agreed> agree(Context& c, std::string_view call, int64_t n, int64_t bad, uint64_t pattern,
                           uint64_t values, std::string_view refusal = {}, double timeout = 0);

inline constexpr const char* kTimedOut = "korvane(mumps-mpi): timed out";

}  // namespace korvane::mpi
