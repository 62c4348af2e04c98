// The process-wide caches and registries, built at load in this order and
// destroyed at exit in reverse: each engine's pattern cache, then its token
// registry.
#include "cholmod/engine.h"
#include "klu/engine.h"
#include "umfpack/engine.h"

namespace korvane {
namespace {
PatternCache<CholPattern> g_chol_patterns;
TokenRegistry<Cholmod::Held> g_chol_tokens(Cholmod::prefix);
PatternCache<KluPattern> g_klu_patterns;
TokenRegistry<Klu::Held> g_klu_tokens(Klu::prefix);
PatternCache<UmfPattern> g_umf_patterns;
TokenRegistry<Umfpack::Held> g_umf_tokens(Umfpack::prefix);
}  // namespace

PatternCache<CholPattern>& Cholmod::patterns() { return g_chol_patterns; }
TokenRegistry<Cholmod::Held>& Cholmod::registry() { return g_chol_tokens; }
PatternCache<KluPattern>& Klu::patterns() { return g_klu_patterns; }
TokenRegistry<Klu::Held>& Klu::registry() { return g_klu_tokens; }
PatternCache<UmfPattern>& Umfpack::patterns() { return g_umf_patterns; }
TokenRegistry<Umfpack::Held>& Umfpack::registry() { return g_umf_tokens; }

}  // namespace korvane
