// The float32 targets' handler symbols.
#define KORVANE_TARGET_SHARD 2
#include "module/target_symbols.h"
