// Handlers of the MUMPS-only targets: the inertia of a real symmetric matrix,
// from its COO entries or held factors. The others are the generic ones.
#pragma once
#include "ffi/signatures.h"
#include "mumps/engine.h"

namespace korvane {

// (positive, negative, zero) eigenvalue counts, int64 (3,) or (batch, 3),
// then the status word of each matrix (counts -1 where it failed).
template <class E>
ffi::Error mumps_layout_inertia(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t source, int64_t layout,
                                int64_t throws, int64_t n);

}  // namespace korvane
