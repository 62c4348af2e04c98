// The C-ABI handler symbol of every target in module/targets.def.
#pragma once
#include "xla/ffi/api/c_api.h"

namespace korvane {
#define KORVANE_TARGET(name, engine, kind, handler, signature) \
  extern "C" XLA_FFI_Error* korvane_##name(XLA_FFI_CallFrame* call_frame);
#include "module/targets.def"
#undef KORVANE_TARGET
}  // namespace korvane
