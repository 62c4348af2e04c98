// The handler symbols: each binds its handler to its signature once, on its
// first call, then decodes every call frame against it.
#include "ffi/targets.h"

#include "cholmod/engine.h"
#include "cholmod/handlers.h"
#include "ffi/generic_handlers.h"
#include "klu/engine.h"
#include "umfpack/engine.h"
#ifdef KORVANE_HAVE_MUMPS
#include "mumps/handlers.h"
#endif

namespace korvane {

#define KORVANE_TARGET(name, engine, kind, handler, signature) \
  XLA_FFI_DEFINE_HANDLER_SYMBOL(korvane_##name, Guarded<&handler>::call, signature);
#include "ffi/targets.def"
#undef KORVANE_TARGET

}  // namespace korvane
