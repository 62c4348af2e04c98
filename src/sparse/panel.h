// Splits many right-hand-side columns into panels of 64 run on worker threads.
#pragma once
#include <cstdint>
#include <functional>

#include "ffi/errors.h"

namespace korvane {

constexpr int64_t kPanelWidth = 64;

// A panel routine solves columns [first, first + width).
using PanelRoutine = std::function<ffi::Error(int64_t first, int64_t width)>;
// Called once on each worker's own thread; owns that worker's private state.
using MakeWorker = std::function<PanelRoutine()>;

uint32_t worker_budget();
int64_t worker_count(int64_t ncols);
// Runs every panel; the first failure stops the rest and is returned.
ffi::Error for_each_panel(int64_t ncols, int64_t workers, const MakeWorker& make_worker);

}  // namespace korvane
