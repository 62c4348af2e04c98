/*
 * Reports a matrix's inertia from the pivot counts its factorization already holds. Both handlers
 * hand the same writer to a generic driver, so the refusal of complex types and the output order
 * are decided in one place.
 */
#include "mumps/handlers.h"

#include "ffi/generic_handlers.h"

namespace korvane {

namespace {

// The pivots of LDL' (with 2x2 blocks split into their eigenvalues by MUMPS)
// have the signs of A's eigenvalues (Sylvester's law of inertia).
template <class E>
ffi::Error write_inertia(const typename E::Pattern& p, const typename E::Numeric& num, int64_t* out) {
  // Tested on Wide, the type the library computes in, so narrowed engines take the same branch as
  // their wide ones.
  if constexpr (kIsComplex<typename E::Wide>) {
    return invalid_argument(msg<E>("the inertia is defined for real symmetric matrices, not complex ones"));
  } else {
    out[1] = num.negative;
    out[2] = num.zero;
    // Positive pivots are the remainder: n = 5 with 2 negative and 1 zero leaves 2.
    out[0] = p.n - num.negative - num.zero;
    return ok();
  }
}

}  // namespace

template <class E>
ffi::Error mumps_inertia(S32 Ai, S32 Aj, Values<E> Ax, S64Out out, int64_t n) {
  return coo_scalar<E>(Ai, Aj, Ax, out, n, "inertia result",
                       [](auto& p, auto& num, int64_t* r) { return write_inertia<E>(p, num, r); }, 3);
}

template <class E>
ffi::Error mumps_inertia_factor(S64 token, S64Out out) {
  return token_scalar<E>(token, out, "inertia result",
                         [](auto& p, auto& num, int64_t* r) { return write_inertia<E>(p, num, r); }, 3);
}

#define KORVANE_INSTANTIATE(E)                                                     \
  template ffi::Error mumps_inertia<E>(S32, S32, Values<E>, S64Out, int64_t); \
  template ffi::Error mumps_inertia_factor<E>(S64, S64Out);
// Symmetric engines only: the signs of LU pivots do not give the inertia.
KORVANE_INSTANTIATE(Mumps)
KORVANE_INSTANTIATE(MumpsC128)
KORVANE_INSTANTIATE(MumpsF32)
KORVANE_INSTANTIATE(MumpsC64)
#undef KORVANE_INSTANTIATE

}  // namespace korvane
