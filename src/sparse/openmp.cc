// The calling thread's OpenMP setting around CHOLMOD calls (openmp.h), and
// the child of fork().
//
// After fork the child's libgomp still counts the parent's pool threads,
// which do not exist there, and its next parallel region waits for them
// forever. Setting max-active-levels to 0 in the child makes every parallel
// region inactive: it runs on the calling thread alone, without touching the
// stale pool. The parent is not affected.
#include "sparse/openmp.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>

namespace korvane {
namespace {

using SetLevels = void (*)(int);
using GetLevels = int (*)();

// Looked up at load: the child handler may call nothing that takes the
// loader's locks, which another thread of the parent may have held at fork.
struct Gomp {
  SetLevels set_max_active_levels = nullptr;
  GetLevels get_max_active_levels = nullptr;
  // KORVANE_CHOLMOD_OPENMP=1 keeps CHOLMOD's own team (machines with many
  // cores may gain from it); read once, at load.
  bool keep_team = false;

  Gomp() {
    const char* keep = std::getenv("KORVANE_CHOLMOD_OPENMP");
    keep_team = keep && std::strcmp(keep, "1") == 0;
    void* gomp = dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!gomp) return;
    set_max_active_levels = reinterpret_cast<SetLevels>(dlsym(gomp, "omp_set_max_active_levels"));
    get_max_active_levels = reinterpret_cast<GetLevels>(dlsym(gomp, "omp_get_max_active_levels"));
    if (!get_max_active_levels) set_max_active_levels = nullptr;
    if (set_max_active_levels) pthread_atfork(nullptr, nullptr, in_child);
  }

  static void in_child();
} g_gomp;

void Gomp::in_child() { g_gomp.set_max_active_levels(0); }

}  // namespace

SerialOpenMp::SerialOpenMp() {
  if (!g_gomp.set_max_active_levels || g_gomp.keep_team) return;
  saved_ = g_gomp.get_max_active_levels();
  if (saved_ != 0) g_gomp.set_max_active_levels(0);
}

SerialOpenMp::~SerialOpenMp() {
  if (saved_ > 0) g_gomp.set_max_active_levels(saved_);
}

}  // namespace korvane
