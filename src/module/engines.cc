// Every target's engine policy is one of module/engines.h's: an engine's
// targets cannot outrun its entry (and so its caches' controls).
#include "module/engines.h"

namespace korvane {
namespace {
#define KORVANE_TARGET(name, engine, ...)                 \
  static_assert(Contains<engine, Policies>::value,        \
                "target " #name ": its policy " #engine " is not in module/engines.h");
#include "module/targets.def"
#undef KORVANE_TARGET
}  // namespace
}  // namespace korvane
