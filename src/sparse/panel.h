// Work split over worker threads: right-hand-side columns in panels of 64,
// and the independent elements of a batch.
#pragma once
#include <cstdint>
#include <functional>

#include "base/errors.h"

namespace korvane {

constexpr int64_t kPanelWidth = 64;

// A panel routine solves columns [first, first + width).
using PanelRoutine = std::function<ffi::Error(int64_t first, int64_t width)>;
// Called once on each worker's own thread; owns that worker's private state.
using MakeWorker = std::function<PanelRoutine()>;

// KORVANE_NUM_THREADS, else the CPUs the process may use (sparse/cpu_count.h).
uint32_t worker_budget();
// Workers for ncols columns; 1 inside another parallel region (no nesting).
int64_t worker_count(int64_t ncols);
// Runs every panel; the first failure stops the rest and is returned.
ffi::Error for_each_panel(int64_t ncols, int64_t workers, const MakeWorker& make_worker);
// The same with panels of the given width.
ffi::Error for_each_panel(int64_t ncols, int64_t width, int64_t workers, const MakeWorker& make_worker);
// Workers for `panels` panels: at most the budget, 1 inside a parallel region.
int64_t panel_workers(int64_t panels);
// True on a worker of a region that runs on more than one thread: its work
// shares the process with its siblings' (same libraries, same locks).
bool in_shared_region();
// Runs body(k) for every k in [0, count) on up to worker_budget() threads,
// the calling one included; the first failure stops the rest and is returned.
ffi::Error for_each_element(int64_t count, const std::function<ffi::Error(int64_t)>& body);
// The same for work that calls no BLAS (orderings): OpenBLAS keeps its
// thread count, so BLAS work on other threads meanwhile rounds as it would
// alone.
ffi::Error for_each_task(int64_t count, const std::function<ffi::Error(int64_t)>& body);

}  // namespace korvane
