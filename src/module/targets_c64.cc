// The complex64 targets' handler symbols.
#define KORVANE_TARGET_SHARD 3
#include "module/target_symbols.h"
