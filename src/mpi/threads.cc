/*
 * Looks up openblas_set_num_threads in two named libraries and in the global scope, and calls it
 * once per distinct address, so a pool reachable by several routes is set and counted once.
 */
#include "mpi/threads.h"

#include <dlfcn.h>

namespace korvane::mpi {

int set_blas_threads(int threads) {
  using SetThreads = void (*)(int);
  int found = 0;
  void* seen[3] = {nullptr, nullptr, nullptr};
  const char* names[3] = {"libblas.so.3", "libopenblas.so.0", nullptr};
  for (int i = 0; i < 3; ++i) {
    // Only libraries already loaded (RTLD_NOLOAD); nullptr: the global scope.
    void* handle = names[i] ? dlopen(names[i], RTLD_LAZY | RTLD_NOLOAD) : RTLD_DEFAULT;
    if (!handle) continue;
    auto set = reinterpret_cast<SetThreads>(dlsym(handle, "openblas_set_num_threads"));
    bool again = false;
    for (void* s : seen) again = again || (s && s == reinterpret_cast<void*>(set));
    if (set && !again) {
      set(threads);
      seen[found++] = reinterpret_cast<void*>(set);
    }
    // Gives back the reference dlopen took; RTLD_DEFAULT took none.
    if (names[i]) dlclose(handle);
  }
  return found;
}

}  // namespace korvane::mpi
