#include "sparse/panel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sparse/blas_threads.h"
#include "sparse/cpu_count.h"

namespace korvane {

namespace {
// Set on a thread while it works inside a parallel region: work it starts
// there runs on it alone instead of starting more threads.
thread_local bool in_worker = false;
thread_local bool shared = false;  // ... of a region with more than one worker

struct WorkerScope {
  bool outer = in_worker, outer_shared = shared;
  explicit WorkerScope(int64_t workers) {
    in_worker = true;
    shared = shared || workers > 1;  // a nested region still has the outer one's siblings
  }
  ~WorkerScope() {
    in_worker = outer;
    shared = outer_shared;
  }
};
}  // namespace

bool in_shared_region() { return shared; }

uint32_t worker_budget() {
  static const uint32_t budget = [] {
    const char* text = std::getenv("KORVANE_NUM_THREADS");
    if (text) {
      long v = std::strtol(text, nullptr, 10);
      if (v > 0) return static_cast<uint32_t>(v);
    }
    return available_cpus();
  }();
  return budget;
}

int64_t worker_count(int64_t ncols) {
  if (in_worker) return 1;
  int64_t c = std::min<int64_t>(ncols / kPanelWidth, worker_budget());
  return c >= 1 ? c : 1;
}

namespace {

struct PanelState {
  std::atomic<int64_t> next{0};
  std::atomic<bool> stop{false};
  int64_t panels = 0;
  int64_t ncols = 0;
  int64_t width = kPanelWidth;
  int64_t workers = 1;
  std::mutex error_lock;
  ffi::Error error;

  void fail(ffi::Error e) {
    std::lock_guard<std::mutex> lock(error_lock);
    if (error.success()) error = std::move(e);
    stop = true;
  }

  void work(const MakeWorker& make_worker) {
    WorkerScope scope(workers);
    try {
      PanelRoutine panel = make_worker();
      while (!stop) {
        int64_t p = next.fetch_add(1);
        if (p >= panels) return;
        int64_t first = p * width;
        ffi::Error e = panel(first, std::min(width, ncols - first));
        if (e.failure()) {
          fail(std::move(e));
          return;
        }
      }
    } catch (const std::exception& e) {
      fail(exception_failure(&e, "panel worker failed"));
    } catch (...) {
      fail(exception_failure(nullptr, "panel worker failed"));
    }
  }
};

}  // namespace

namespace {

ffi::Error run(int64_t count, int64_t width, int64_t workers, const MakeWorker& make_worker, bool blas_work = true) {
  // The same single-threaded BLAS with one worker as with many, so that
  // results do not depend on the thread budget.
  std::optional<SingleThreadedBlas> blas;
  if (blas_work) blas.emplace();
  PanelState state;
  state.ncols = count;
  state.width = width;
  state.panels = (count + width - 1) / width;
  state.workers = workers;
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (int64_t i = 0; i + 1 < workers; ++i) {
    try {
      threads.emplace_back([&state, &make_worker] { state.work(make_worker); });
    } catch (...) {
      // No thread: the panels stay in the queue and the calling thread takes them.
      break;
    }
  }
  state.work(make_worker);
  for (auto& t : threads) t.join();
  return std::move(state.error);
}

}  // namespace

ffi::Error for_each_panel(int64_t ncols, int64_t workers, const MakeWorker& make_worker) {
  return run(ncols, kPanelWidth, workers, make_worker);
}

ffi::Error for_each_panel(int64_t ncols, int64_t width, int64_t workers, const MakeWorker& make_worker) {
  return run(ncols, width, workers, make_worker);
}

int64_t panel_workers(int64_t panels) {
  if (in_worker) return 1;
  return std::max<int64_t>(1, std::min<int64_t>(panels, worker_budget()));
}

namespace {

ffi::Error run_elements(int64_t count, const std::function<ffi::Error(int64_t)>& body, bool blas_work) {
  if (count <= 0) return ok();
  const int64_t workers = in_worker ? 1 : std::min<int64_t>(count, worker_budget());
  return run(
      count, 1, workers,
      [&body]() -> PanelRoutine { return [&body](int64_t k, int64_t) { return body(k); }; }, blas_work);
}

}  // namespace

ffi::Error for_each_element(int64_t count, const std::function<ffi::Error(int64_t)>& body) {
  return run_elements(count, body, /*blas_work=*/true);
}

ffi::Error for_each_task(int64_t count, const std::function<ffi::Error(int64_t)>& body) {
  return run_elements(count, body, /*blas_work=*/false);
}

}  // namespace korvane
