// Splits many right-hand-side columns into panels of 64 run on worker threads.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace korvane {

constexpr int64_t kPanelWidth = 64;

// A panel routine solves columns [first, first + width); returns "" on success.
using PanelRoutine = std::function<std::string(int64_t first, int64_t width)>;
// Called once on each worker's own thread; owns that worker's private state.
using MakeWorker = std::function<PanelRoutine()>;

uint32_t worker_budget();
int64_t worker_count(int64_t ncols);
std::string for_each_panel(int64_t ncols, int64_t workers, const MakeWorker& make_worker);

}  // namespace korvane
