/*
 * Looks up OpenBLAS's thread controls at run time and counts live SingleThreadedBlas objects under
 * one mutex, so overlapping regions change the setting once.
 */
#include "sparse/blas_threads.h"

#include <dlfcn.h>

#include <mutex>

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
    // Saving the old count needs get, so without it set is cleared too, the one pointer the guards
    // test.
    if (!set || !get) set = nullptr;
  }
};

OpenBlas& openblas() {
  static OpenBlas blas;
  return blas;
}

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
