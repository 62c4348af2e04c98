#include "mumps/handlers.h"

#include "ffi/generic_handlers.h"

namespace korvane {

namespace {

// The pivots of LDL' (with 2x2 blocks split into their eigenvalues by MUMPS)
// have the signs of A's eigenvalues (Sylvester's law of inertia).
template <class E>
ffi::Error write_inertia(const typename E::Pattern& p, const typename E::Numeric& num, int64_t* out) {
  if constexpr (kIsComplex<typename E::Wide>) {
    return invalid_argument(msg<E>("the inertia is defined for real symmetric matrices, not complex ones"));
  } else {
    out[1] = num.negative;
    out[2] = num.zero;
    out[0] = p.n - num.negative - num.zero;
    return ok();
  }
}

}  // namespace

template <class E>
ffi::Error mumps_inertia(S32 Ai, S32 Aj, Values<E> Ax, S64Out out, int64_t n) {
  KORVANE_RETURN_IF_ERROR(same_length<E>(Ai, Aj, Ax));
  KORVANE_RETURN_IF_ERROR(check_count<E>(out->element_count(), 3, "inertia result"));
  typename E::Held f;
  KORVANE_ASSIGN_OR_RETURN(f, factorize<E>(Ai, Aj, Ax, n));
  return write_inertia<E>(*f.pattern, *f.numeric, out->typed_data());
}

template <class E>
ffi::Error mumps_inertia_factor(S64 token, S64Out out) {
  if (token.dimensions().size() < 1 || token.element_count() != 2)
    return invalid_argument(msg<E>("factor token must be int64[2]"));
  KORVANE_RETURN_IF_ERROR(check_count<E>(out->element_count(), 3, "inertia result"));
  KORVANE_ASSIGN_OR_RETURN(auto held, E::registry().resolve(token.typed_data()));
  return write_inertia<E>(*held.pattern, *held.numeric, out->typed_data());
}

#define KORVANE_INSTANTIATE(E)                                                     \
  template ffi::Error mumps_inertia<E>(S32, S32, Values<E>, S64Out, int64_t); \
  template ffi::Error mumps_inertia_factor<E>(S64, S64Out);
KORVANE_INSTANTIATE(Mumps)
KORVANE_INSTANTIATE(MumpsC128)
KORVANE_INSTANTIATE(MumpsF32)
KORVANE_INSTANTIATE(MumpsC64)
#undef KORVANE_INSTANTIATE

}  // namespace korvane
