// The complex64 targets' handler symbols.
#define KORVANE_TARGET_SHARD 3
#include "ffi/target_symbols.h"
