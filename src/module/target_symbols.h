// The handler symbols: each binds its handler to its signature once, on its
// first call, then decodes every call frame against it. Included by one
// translation unit per value type (targets_*.cc), which sets
// KORVANE_TARGET_SHARD: instantiating every handler in one unit was the
// build's longest step by far, and the units compile in parallel.
#pragma once
#include "module/targets.h"

#include "cholmod/engine.h"
#include "cholmod/handlers.h"
#include "ffi/generic_handlers.h"
#include "klu/engine.h"
#include "spqr/handlers.h"
#include "umfpack/engine.h"
#ifdef KORVANE_HAVE_MUMPS
#include "mumps/handlers.h"
#endif

namespace korvane {

#define KORVANE_TARGET(name, engine, kind, handler, signature) \
  XLA_FFI_DEFINE_HANDLER_SYMBOL(korvane_##name, Guarded<&handler>::call, signature);
#include "module/targets.def"
#undef KORVANE_TARGET

}  // namespace korvane
