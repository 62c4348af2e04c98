// What every korvane MUMPS engine shares, the one-process build and the MPI
// build alike: the library's entry point per value type, the settings
// korvane relies on, and the reading of its status codes. MUMPS's C headers
// do not include mpi.h, so this header serves translation units of either
// build (each with its own MPI header, never both).
#pragma once
#include <dmumps_c.h>
#include <zmumps_c.h>

#include <string>

#include "sparse/value_type.h"

namespace korvane {

template <class S>
struct MumpsLib;
template <>
struct MumpsLib<double> {
  using Struct = DMUMPS_STRUC_C;
  using Value = double;
  static void call(Struct* id) { dmumps_c(id); }
};
template <>
struct MumpsLib<Complex> {
  using Struct = ZMUMPS_STRUC_C;
  using Value = ZMUMPS_COMPLEX;  // {r, i}: the layout of std::complex<double>
  static void call(Struct* id) { zmumps_c(id); }
};

// Settings after JOB=-1, before the analysis. The one-process engine then
// sets its own ordering and LU's matching (mumps/engine.cc).
template <class Struct>
void mumps_settings(Struct& id) {
  auto icntl = [&](int k, int v) { id.icntl[k - 1] = v; };
  icntl(1, -1);  // no output of any kind
  icntl(2, -1);
  icntl(3, -1);
  icntl(4, 0);
  icntl(6, 0);  // no matching: it reads the values of the analysis, which new values make stale
  // AMF: fastest analysis + factorization of the orderings Debian's build has
  // (measured, one thread: KKT 40,500 0.150 s against 0.28 s for MUMPS's
  // automatic choice (SCOTCH), 0.158 AMD, 0.40 PORD; 3-D 64,000 1.27 s
  // against 1.45 s automatic, 1.82 AMD, 1.29 PORD).
  icntl(7, 2);
  icntl(8, 77);   // scaling chosen and computed at each factorization
  icntl(13, 1);   // the root node factorized on one process: exact inertia
  // Null pivots detected and counted (the inertia's zeros; a solve refuses
  // them). MUMPS calls a pivot row null when the pivot and every entry left
  // in its row are at most CNTL(3) times the infinity norm of the scaled
  // matrix. What an exact zero leaves there is rounding: the unit roundoff
  // u = 2^-53 times the growth of the entries, which threshold pivoting
  // (CNTL(1), 0.01 by default) bounds by 1/CNTL(1) per step, so a row below
  // u / CNTL(1) = 1.1e-14 is that error, not a value. MUMPS's own default,
  // sqrt(pivots on the critical path) * 2^-52, missed 14 of 301
  // rank-deficient matrices (copied rows of entries spread over six
  // decades, redundant KKT constraints); this misses 3 (LU: 2, now none),
  // and calls none of 68 nonsingular ones singular (condition 1e6 to 1e15),
  // nor any of the collection's matrices (reorientation_1, condition 8e18).
  icntl(24, 1);
  id.cntl[2] = 0x1p-53 / id.cntl[0];  // CNTL(3) = u / CNTL(1)
  icntl(33, 1);   // the determinant
  id.cntl[3] = -1.0;  // CNTL(4) < 0: no static pivoting, which would hide singularity and corrupt the inertia
}

inline std::string mumps_status(const char* job, int infog1, int infog2) {
  return std::string(job) + " (INFOG(1) = " + std::to_string(infog1) + ", INFOG(2) = " + std::to_string(infog2) + ")";
}

inline bool mumps_out_of_workspace(int s) {
  return s == -8 || s == -9 || s == -14 || s == -15 || s == -17 || s == -20;
}
inline bool mumps_out_of_memory(int s) { return s == -5 || s == -7 || s == -13 || s == -19; }
inline bool mumps_singular(int s) { return s == -10 || s == -6; }

// ICNTL(14), the workspace relaxation in percent, raised for a retry.
template <class Struct>
void mumps_relax_workspace(Struct& id) {
  id.icntl[13] = id.icntl[13] > 0 ? 2 * id.icntl[13] : 40;
}

}  // namespace korvane
