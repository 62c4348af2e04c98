// The complex128 targets' handler symbols.
#define KORVANE_TARGET_SHARD 1
#include "ffi/target_symbols.h"
