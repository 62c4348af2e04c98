// Checks of the engine-independent machinery that no module function exposes:
// the pattern fingerprint, the compressed-column assembly and the panel executor.
#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sparse/coo.h"
#include "sparse/cpu_count.h"
#include "sparse/hash.h"
#include "sparse/panel.h"

using namespace korvane;

// Counts failed checks across the whole run; a failed check doesn't stop the program, so one run
// reports all the failures it reaches.
static int failures = 0;
// The do/while wrapper makes the macro a single statement. The preprocessor splits arguments at
// commas inside braces, so conditions with a multi-element braced list need an extra pair of
// parentheses.
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      std::printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond);   \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

int main() {
  // Fingerprints tell patterns apart by order, size and every byte.
  int32_t one[] = {0};
  int32_t three[] = {0, 1, 2};
  int32_t swapped[] = {1, 0, 2};
  CHECK(fingerprint(3, three, three, 3) == fingerprint(3, three, three, 3));
  CHECK(fingerprint(3, swapped, three, 3) != fingerprint(3, three, three, 3));
  CHECK(fingerprint(3, three, swapped, 3) != fingerprint(3, three, three, 3));
  CHECK(fingerprint(1, one, one, 1) != fingerprint(2, one, one, 1));
  CHECK(fingerprint(4, nullptr, nullptr, 0) != fingerprint(5, nullptr, nullptr, 0));
  {
    // Every lane and the tail: one flipped bit anywhere in 37 words changes the hash.
    double v[37];
    for (int k = 0; k < 37; ++k) v[k] = k + 0.5;
    const uint64_t base = values_hash(v, 37);
    for (int k = 0; k < 37; ++k) {
      double saved = v[k];
      v[k] = std::nextafter(v[k], 1e9);
      CHECK(values_hash(v, 37) != base);
      v[k] = saved;
    }
    CHECK(values_hash(v, 36) != base);
  }
  double zero = 0.0, negzero = -0.0;
  CHECK(values_hash(&zero, 1) != values_hash(&negzero, 1));

  // Assembly: duplicates share a slot, rows ascend, empty columns, failures.
  {
    int32_t Ai[] = {2, 0, 2, 1, 0};
    int32_t Aj[] = {0, 0, 0, 2, 0};
    CscPattern csc;
    CHECK(build_csc(Ai, Aj, 5, 3, "korvane(klu): ", false, csc).success());
    CHECK(csc.nz == 3);
    CHECK((csc.col_ptr == std::vector<int32_t>{0, 2, 2, 3}));
    CHECK((csc.row_idx == std::vector<int32_t>{0, 2, 1}));
    CHECK((csc.entry_slot == std::vector<int64_t>{1, 0, 1, 2, 0}));
    double Ax[] = {1, 2, 3, 4, 5};
    std::vector<double> v;
    scatter_values(csc, Ax, 5, v);
    CHECK((v == std::vector<double>{7, 4, 4}));
    CscPattern untouched;
    int32_t bad[] = {0, 5};
    int32_t ok[] = {0, 0};
    ffi::Error e = build_csc(bad, ok, 2, 5, "korvane(klu): ", false, untouched);
    CHECK(e.failure() && e.message() == "korvane(klu): COO index out of range for matrix dimension 5");
    CHECK(e.errc() == ffi::ErrorCode::kInvalidArgument);
    CHECK(untouched.col_ptr.empty());
    e = build_csc(ok, ok, 1, -3, "korvane(umfpack): ", false, untouched);
    CHECK(e.message() == "korvane(umfpack): COO index out of range for matrix dimension -3");
    CHECK(build_csc(nullptr, nullptr, 0, 4, "korvane: ", false, csc).success());
    CHECK(csc.nz == 0 && csc.col_ptr == std::vector<int32_t>(5, 0) && csc.row_idx == std::vector<int32_t>{0});
    int32_t lower[] = {1};
    int32_t col0[] = {0};
    CHECK(build_csc(lower, col0, 1, 2, "korvane: ", true, csc).success());
    CHECK(csc.nz == 0 && csc.entry_slot == std::vector<int64_t>{-1});
  }

  // Screening: the index message first, then the engine's own failure.
  {
    int32_t one[] = {0}, far[] = {9};
    ffi::Error e = screen_order(far, far, 1, 5, "korvane: ", "korvane: matrix is not positive definite", 5);
    CHECK(e.errc() == ffi::ErrorCode::kInvalidArgument);
    e = screen_order(one, one, 1, 50000000, "korvane: ", "korvane: matrix is not positive definite", 50000000);
    CHECK(e.errc() == ffi::ErrorCode::kInternal && e.message() == "korvane: matrix is not positive definite");
    CHECK(screen_order(one, one, 1, 1, "korvane: ", "x", 1).success());
  }

  // CPU quotas: rounded up to whole CPUs; "max" or a negative quota sets no limit.
  CHECK(cpus_of_quota(200000, 100000) == 2);
  CHECK(cpus_of_quota(150000, 100000) == 2);
  CHECK(cpus_of_quota(1000, 100000) == 1);
  CHECK(cpus_of_quota(-1, 100000) == 0);
  CHECK(cpus_of_quota(100000, 0) == 0);
  CHECK(cpus_of_cpu_max("max 100000\n") == 0);
  CHECK(cpus_of_cpu_max("250000 100000\n") == 3);
  CHECK(cpus_of_cpu_max("") == 0);
  CHECK(cpus_of_cpu_max("25x 100000") == 0);
  // The worker budget: KORVANE_NUM_THREADS when it is a positive number, else
  // the CPUs the process may use, never more than its affinity mask holds.
  {
    cpu_set_t mask;
    CHECK(sched_getaffinity(0, sizeof mask, &mask) == 0);
    CHECK(available_cpus() >= 1 && available_cpus() <= static_cast<uint32_t>(CPU_COUNT(&mask)));
    const char* text = std::getenv("KORVANE_NUM_THREADS");
    const long v = text ? std::strtol(text, nullptr, 10) : 0;
    CHECK(worker_budget() == (v > 0 ? static_cast<uint32_t>(v) : available_cpus()));
  }

  // Worker count: fewer than 128 columns never get a second worker.
  CHECK(worker_count(127) == 1);
  CHECK(worker_count(128) == std::min<int64_t>(2, worker_budget()));
  CHECK(worker_count(0) == 1);

  // Panels: widths 64, 64, 2 for 130 columns, every column exactly once.
  {
    std::mutex m;
    std::multiset<std::pair<int64_t, int64_t>> seen;
    ffi::Error err = for_each_panel(130, 2, [&]() -> PanelRoutine {
      return [&](int64_t c, int64_t w) {
        std::lock_guard<std::mutex> lock(m);
        seen.insert({c, w});
        return ok();
      };
    });
    CHECK(err.success());
    CHECK((seen == std::multiset<std::pair<int64_t, int64_t>>{{0, 64}, {64, 64}, {128, 2}}));
  }
  // The first recorded failure wins; handing out stops after it.
  {
    std::atomic<int> calls{0};
    ffi::Error err = for_each_panel(64 * 40, 3, [&]() -> PanelRoutine {
      return [&](int64_t c, int64_t) -> ffi::Error {
        calls++;
        if (c >= 64) return internal_error("failed at " + std::to_string(c));
        return ok();
      };
    });
    CHECK(err.message().rfind("failed at ", 0) == 0);
    CHECK(calls.load() < 40);
  }
  std::printf("%s\n", failures ? "FAILURES" : "OK");
  return failures ? 1 : 0;
}
