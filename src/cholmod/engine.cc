/*
 * Finds a matrix's analysed pattern through a one-entry memo per thread and value type, then
 * through the pattern cache on a miss.
 */
#include "cholmod/engine.h"

namespace korvane {

template <class S>
ffi::ErrorOr<CholPatternRef> CholmodEngine<S>::find_pattern(const int32_t* Ai, const int32_t* Aj, const S* values,
                                                            int64_t nnz, int64_t n) {
  // A memo hit costs no hashing; the generation drops it after clear_cache.
  auto& typed = chol_thread_workspace().of(static_cast<S*>(nullptr));
  // Loaded before the lookup: if the generation advances meanwhile, the memo is stamped with the
  // old one and the next call ignores it.
  const uint64_t g = chol_cache_generation.load();
  if (typed.memo_generation == g) {
    // The memo does not keep its pattern alive, so lock() may return null.
    if (CholPatternRef p = typed.memo.lock(); p && p->same_key(Ai, Aj, nnz, n)) return p;
  }
  CholPatternRef p;
  KORVANE_ASSIGN_OR_RETURN(p, cached_pattern<CholmodEngine>(Ai, Aj, values, nnz, n));
  typed.memo = p;
  typed.memo_generation = g;
  return p;
}

template struct CholmodEngine<double>;
template struct CholmodEngine<Complex>;

}  // namespace korvane
