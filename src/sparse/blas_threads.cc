#include "sparse/blas_threads.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "sparse/cpu_count.h"

namespace korvane {

namespace {

using SetThreads = void (*)(int);
using GetThreads = int (*)();

struct OpenBlas {
  SetThreads set = nullptr;
  GetThreads get = nullptr;
  std::mutex mutex;
  int regions = 0;
  int saved = 0;

  OpenBlas() {
    // The OpenBLAS that SuiteSparse loaded, if that is the BLAS at all.
    set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    get = reinterpret_cast<GetThreads>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    if (!set || !get) {
      set = nullptr;
      return;
    }
    // OpenBLAS sizes its threads from the affinity mask alone: under a CPU
    // quota it would run more threads than the process gets CPUs. A count
    // the user chose through the environment stands.
    if (!std::getenv("OPENBLAS_NUM_THREADS") && !std::getenv("GOTO_NUM_THREADS") && !std::getenv("OMP_NUM_THREADS")) {
      const int cpus = static_cast<int>(available_cpus());
      if (get() > cpus) set(cpus);
    }
  }
};

OpenBlas& openblas() {
  static OpenBlas blas;
  return blas;
}

// At load, so that a single call's BLAS (outside korvane's worker regions)
// keeps to the process's CPUs as well.
[[maybe_unused]] const bool kBlasSized = (openblas(), true);

}  // namespace

SingleThreadedBlas::SingleThreadedBlas() {
  OpenBlas& b = openblas();
  if (!b.set) return;
  std::lock_guard<std::mutex> lock(b.mutex);
  // From 8 threads, the first region saves 8; a second must not save again, or it would record 1.
  if (b.regions++ == 0) {
    b.saved = b.get();
    if (b.saved > 1) b.set(1);
  }
}

SingleThreadedBlas::~SingleThreadedBlas() {
  OpenBlas& b = openblas();
  if (!b.set) return;
  std::lock_guard<std::mutex> lock(b.mutex);
  if (--b.regions == 0 && b.saved > 1) b.set(b.saved);
}

}  // namespace korvane
