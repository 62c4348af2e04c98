// The complex128 targets' handler symbols.
#define KORVANE_TARGET_SHARD 1
#include "module/target_symbols.h"
