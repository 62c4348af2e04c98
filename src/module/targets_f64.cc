// The float64 targets' handler symbols.
#define KORVANE_TARGET_SHARD 0
#include "module/target_symbols.h"
