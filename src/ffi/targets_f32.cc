// The float32 targets' handler symbols.
#define KORVANE_TARGET_SHARD 2
#include "ffi/target_symbols.h"
