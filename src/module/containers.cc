// The process-wide caches and registries, built at load in this order and
// destroyed at exit in reverse: per engine and value type, its pattern cache,
// then its token registry. Narrower value types (float32, complex64) share
// those of the type they are computed in.
#include "cholmod/engine.h"
#include "klu/engine.h"
#include "spqr/engine.h"
#include "umfpack/engine.h"
#ifdef KORVANE_HAVE_MUMPS
#include "mumps/engine.h"
#endif

#include <chrono>
#include <random>
#include <unistd.h>

namespace korvane {

uint64_t process_token_word() {
  static const uint64_t word = [] {
    uint64_t w = 0;
    try {
      std::random_device rd;
      w = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    } catch (...) {  // no entropy source: time and pid still differ between processes
      w = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull ^
          static_cast<uint64_t>(getpid());
    }
    // A positive int64 with its low byte free for the token's kind, never 0
    // (the word of no token).
    w &= 0x7fffffffffffffffull & ~kTokenKindBits;
    return w ? w : kTokenKindBits + 1;
  }();
  return word;
}

namespace {
PatternCache<CholPattern> g_chol_patterns;
TokenRegistry<Cholmod::Held> g_chol_tokens(Cholmod::prefix);
PatternCache<CholPattern> g_chol_c128_patterns;
TokenRegistry<Cholmod::Held> g_chol_c128_tokens(Cholmod::prefix);
PatternCache<KluPattern> g_klu_patterns;
TokenRegistry<Klu::Held> g_klu_tokens(Klu::prefix);
PatternCache<KluPattern> g_klu_c128_patterns;
TokenRegistry<Klu::Held> g_klu_c128_tokens(Klu::prefix);
PatternCache<UmfPattern> g_umf_patterns;
TokenRegistry<Umfpack::Held> g_umf_tokens(Umfpack::prefix);
PatternCache<UmfPattern> g_umf_c128_patterns;
TokenRegistry<Umfpack::Held> g_umf_c128_tokens(Umfpack::prefix);
PatternCache<Spqr::Pattern> g_spqr_patterns;
TokenRegistry<Spqr::Held> g_spqr_tokens(Spqr::prefix);
PatternCache<SpqrC128::Pattern> g_spqr_c128_patterns;
TokenRegistry<SpqrC128::Held> g_spqr_c128_tokens(Spqr::prefix);
#ifdef KORVANE_HAVE_MUMPS
PatternCache<Mumps::Pattern> g_mumps_patterns;
TokenRegistry<Mumps::Held> g_mumps_tokens(Mumps::prefix);
PatternCache<MumpsC128::Pattern> g_mumps_c128_patterns;
TokenRegistry<MumpsC128::Held> g_mumps_c128_tokens(Mumps::prefix);
PatternCache<MumpsLu::Pattern> g_mumps_lu_patterns;
TokenRegistry<MumpsLu::Held> g_mumps_lu_tokens(Mumps::prefix);
PatternCache<MumpsLuC128::Pattern> g_mumps_lu_c128_patterns;
TokenRegistry<MumpsLuC128::Held> g_mumps_lu_c128_tokens(Mumps::prefix);
#endif
}  // namespace

#define KORVANE_CONTAINERS(policy, patterns_object, tokens_object)                           \
  template <>                                                                                \
  PatternCache<policy::Pattern>& policy::patterns() {                                        \
    return patterns_object;                                                                  \
  }                                                                                          \
  template <>                                                                                \
  TokenRegistry<policy::Held>& policy::registry() {                                          \
    return tokens_object;                                                                    \
  }
KORVANE_CONTAINERS(Cholmod, g_chol_patterns, g_chol_tokens)
KORVANE_CONTAINERS(CholmodC128, g_chol_c128_patterns, g_chol_c128_tokens)
KORVANE_CONTAINERS(Klu, g_klu_patterns, g_klu_tokens)
KORVANE_CONTAINERS(KluC128, g_klu_c128_patterns, g_klu_c128_tokens)
KORVANE_CONTAINERS(Umfpack, g_umf_patterns, g_umf_tokens)
KORVANE_CONTAINERS(UmfpackC128, g_umf_c128_patterns, g_umf_c128_tokens)
KORVANE_CONTAINERS(Spqr, g_spqr_patterns, g_spqr_tokens)
KORVANE_CONTAINERS(SpqrC128, g_spqr_c128_patterns, g_spqr_c128_tokens)
#ifdef KORVANE_HAVE_MUMPS
KORVANE_CONTAINERS(Mumps, g_mumps_patterns, g_mumps_tokens)
KORVANE_CONTAINERS(MumpsC128, g_mumps_c128_patterns, g_mumps_c128_tokens)
KORVANE_CONTAINERS(MumpsLu, g_mumps_lu_patterns, g_mumps_lu_tokens)
KORVANE_CONTAINERS(MumpsLuC128, g_mumps_lu_c128_patterns, g_mumps_lu_c128_tokens)
#endif
#undef KORVANE_CONTAINERS

}  // namespace korvane
