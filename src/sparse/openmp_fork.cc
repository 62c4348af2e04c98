// A child of fork() runs OpenMP parallel regions on one thread.
//
// Debian's CHOLMOD runs its supernodal numeric work in OpenMP parallel
// regions (GNU libgomp). After fork the child's libgomp still counts the
// parent's pool threads, which do not exist there, and its next parallel
// region waits for them forever. Setting max-active-levels to 0 in the child
// makes every parallel region inactive: it runs on the calling thread alone,
// without touching the stale pool. The parent is not affected. Without a
// GNU OpenMP runtime in the process this does nothing.
#include <dlfcn.h>
#include <pthread.h>

namespace korvane {
namespace {

using SetLevels = void (*)(int);
// Looked up at load: the child handler may call nothing that takes the
// loader's locks, which another thread of the parent may have held at fork.
SetLevels g_set_max_active_levels = nullptr;

void openmp_in_child() {
  if (g_set_max_active_levels) g_set_max_active_levels(0);
}

struct RegisterForkHandler {
  RegisterForkHandler() {
    void* gomp = dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!gomp) return;
    g_set_max_active_levels = reinterpret_cast<SetLevels>(dlsym(gomp, "omp_set_max_active_levels"));
    if (g_set_max_active_levels) pthread_atfork(nullptr, nullptr, openmp_in_child);
  }
} g_register_fork_handler;

}  // namespace
}  // namespace korvane
