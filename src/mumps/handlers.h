// Handlers of the MUMPS-only targets: the inertia of a real symmetric matrix,
// from its COO entries or a held factor. The others are the generic ones.
#pragma once
#include "ffi/signatures.h"
#include "mumps/engine.h"

namespace korvane {

// (positive, negative, zero) eigenvalue counts, int64[3].
template <class E>
ffi::Error mumps_inertia(S32 Ai, S32 Aj, Values<E> Ax, S64Out out, int64_t n);
template <class E>
ffi::Error mumps_inertia_factor(S64 token, S64Out out);

}  // namespace korvane
