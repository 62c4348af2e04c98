// The BLAS threads of this process's MUMPS: OpenBLAS (Debian's libblas.so.3
// and libopenblas.so.0, each with its own pool) as loaded with MUMPS.
#pragma once

namespace korvane::mpi {

// Sets every loaded OpenBLAS pool to `threads`; returns how many it found.
int set_blas_threads(int threads);

}  // namespace korvane::mpi
