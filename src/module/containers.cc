// The process-wide caches and registries, built at load in the order of
// module/engines.h and destroyed at exit in reverse: per engine and value
// type, its pattern cache, then its token registry. Narrower value types
// (float32, complex64) share those of the type they are computed in.
#include "module/engines.h"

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

template <class E>
struct Containers {
  PatternCache<typename E::Pattern> patterns;
  TokenRegistry<typename E::Held> tokens{E::prefix};
};

// One Containers per owning policy, as members in list order (so built in
// that order); of<E>() fails to compile for a policy not in the list.
template <class List>
struct Storage {};
template <class E, class... Rest>
struct Storage<TypeList<E, Rest...>> {
  Containers<E> first;
  Storage<TypeList<Rest...>> rest;
  template <class P>
  Containers<P>& of() {
    if constexpr (std::is_same_v<P, E>) {
      return first;
    } else {
      return rest.template of<P>();
    }
  }
};

Storage<OwningPolicies> g_storage;

// Whether a policy's patterns() and registry() are defined below.
template <class E>
struct Defined : std::false_type {};

template <class... Es>
constexpr bool all_defined(TypeList<Es...>) {
  return (Defined<Es>::value && ...);
}

}  // namespace

// The policies declare these as explicit specializations (each engine's
// header), which no template can generate: one line per owning policy.
#define KORVANE_CONTAINERS(policy)                    \
  namespace {                                         \
  template <>                                         \
  struct Defined<policy> : std::true_type {};         \
  }                                                   \
  template <>                                         \
  PatternCache<policy::Pattern>& policy::patterns() { \
    return g_storage.of<policy>().patterns;           \
  }                                                   \
  template <>                                         \
  TokenRegistry<policy::Held>& policy::registry() {   \
    return g_storage.of<policy>().tokens;             \
  }
KORVANE_CONTAINERS(Cholmod)
KORVANE_CONTAINERS(CholmodC128)
KORVANE_CONTAINERS(Klu)
KORVANE_CONTAINERS(KluC128)
KORVANE_CONTAINERS(Umfpack)
KORVANE_CONTAINERS(UmfpackC128)
#ifdef KORVANE_HAVE_MUMPS
KORVANE_CONTAINERS(Mumps)
KORVANE_CONTAINERS(MumpsC128)
KORVANE_CONTAINERS(MumpsLu)
KORVANE_CONTAINERS(MumpsLuC128)
#endif
KORVANE_CONTAINERS(Spqr)
KORVANE_CONTAINERS(SpqrC128)
#undef KORVANE_CONTAINERS

static_assert(all_defined(OwningPolicies{}), "a policy of module/engines.h without its KORVANE_CONTAINERS line");

}  // namespace korvane
