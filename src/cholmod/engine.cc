#include "cholmod/engine.h"

namespace korvane {

ffi::ErrorOr<CholPatternRef> Cholmod::find_pattern(const int32_t* Ai, const int32_t* Aj, const double* values,
                                                   int64_t nnz, int64_t n) {
  // A memo hit costs no hashing; the generation drops it after clear_cache.
  CholWorkspace& ws = chol_thread_workspace();
  const uint64_t g = chol_cache_generation.load();
  if (ws.memo_generation == g) {
    if (CholPatternRef p = ws.memo.lock(); p && p->same_key(Ai, Aj, nnz, n)) return p;
  }
  CholPatternRef p;
  KORVANE_ASSIGN_OR_RETURN(p, cached_pattern<Cholmod>(Ai, Aj, values, nnz, n));
  ws.memo = p;
  ws.memo_generation = g;
  return p;
}

}  // namespace korvane
