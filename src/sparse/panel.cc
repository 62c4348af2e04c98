#include "sparse/panel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane {

uint32_t worker_budget() {
  static const uint32_t budget = [] {
    const char* text = std::getenv("KORVANE_NUM_THREADS");
    if (text) {
      long v = std::strtol(text, nullptr, 10);
      if (v > 0) return static_cast<uint32_t>(v);
    }
    unsigned hw = std::thread::hardware_concurrency();
    return static_cast<uint32_t>(hw == 0 ? 1 : hw);
  }();
  return budget;
}

int64_t worker_count(int64_t ncols) {
  int64_t c = std::min<int64_t>(ncols / kPanelWidth, worker_budget());
  return c >= 1 ? c : 1;
}

namespace {

struct PanelState {
  std::atomic<int64_t> next{0};
  std::atomic<bool> stop{false};
  int64_t panels = 0;
  int64_t ncols = 0;
  std::mutex error_lock;
  ffi::Error error;

  void fail(ffi::Error e) {
    std::lock_guard<std::mutex> lock(error_lock);
    if (error.success()) error = std::move(e);
    stop = true;
  }

  void work(const MakeWorker& make_worker) {
    try {
      PanelRoutine panel = make_worker();
      while (!stop) {
        int64_t p = next.fetch_add(1);
        if (p >= panels) return;
        int64_t first = p * kPanelWidth;
        ffi::Error e = panel(first, std::min(kPanelWidth, ncols - first));
        if (e.failure()) {
          fail(std::move(e));
          return;
        }
      }
    } catch (const std::exception& e) {
      fail(internal_error(std::string("korvane: panel worker failed: ") + e.what()));
    } catch (...) {
      fail(internal_error("korvane: panel worker failed"));
    }
  }
};

}  // namespace

ffi::Error for_each_panel(int64_t ncols, int64_t workers, const MakeWorker& make_worker) {
  PanelState state;
  state.ncols = ncols;
  state.panels = (ncols + kPanelWidth - 1) / kPanelWidth;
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
  return state.error;
}

}  // namespace korvane
