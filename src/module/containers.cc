// The six process-wide containers, built at load in this order and destroyed
// at exit in reverse: each engine's pattern cache, then its token registry.
#include "cholmod/engine.h"
#include "klu/engine.h"
#include "umfpack/engine.h"

namespace korvane {
namespace {
PatternCache<CholPattern> g_chol_patterns;
TokenRegistry<CholHeldFactor> g_chol_tokens("korvane: ");
PatternCache<KluPattern> g_klu_patterns;
TokenRegistry<KluHeldFactor> g_klu_tokens("korvane(klu): ");
PatternCache<UmfPattern> g_umf_patterns;
TokenRegistry<UmfHeldFactor> g_umf_tokens("korvane(umfpack): ");
}  // namespace

PatternCache<CholPattern>& chol_pattern_cache() { return g_chol_patterns; }
TokenRegistry<CholHeldFactor>& chol_token_registry() { return g_chol_tokens; }
PatternCache<KluPattern>& klu_pattern_cache() { return g_klu_patterns; }
TokenRegistry<KluHeldFactor>& klu_token_registry() { return g_klu_tokens; }
PatternCache<UmfPattern>& umf_pattern_cache() { return g_umf_patterns; }
TokenRegistry<UmfHeldFactor>& umf_token_registry() { return g_umf_tokens; }

}  // namespace korvane
