/*
 * Turns the pivot counts held by a MUMPS factorization into inertia triples. The handler decodes
 * the matrices and checks the result sizes before it writes, then has for_each_matrix pass each
 * held factor to a writer that fills that matrix's three counts. Failed matrices are filled in
 * last.
 */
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
    // The positive count is what remains of the order: [[0, 1], [1, 0]] has n = 2, one negative
    // and no zero pivot, giving (1, 1, 0).
    out[0] = p.n - num.negative - num.zero;
    return ok();
  }
}

}  // namespace

template <class E>
ffi::Error mumps_layout_inertia(ffi::RemainingArgs args, ffi::RemainingRets rets, int64_t source, int64_t layout,
                                int64_t throws, int64_t n) {
  Matrices<E> m;
  KORVANE_RETURN_IF_ERROR(decode_matrices<E>(args, source, layout, throws, FormRules{}, m));
  KORVANE_RETURN_IF_ERROR(check_arity<E>(args.size(), m.next, rets.size(), 2));
  KORVANE_ASSIGN_OR_RETURN(auto out, rets.get<S64>(0));
  // Matrix k writes counts 3k to 3k + 2 through a raw pointer, so the size must hold first.
  KORVANE_RETURN_IF_ERROR(check_count<E>(out->element_count(), 3 * m.count, "inertia result"));
  KORVANE_ASSIGN_OR_RETURN(int32_t* status, status_result<E>(rets, 1, m.count));
  int64_t* counts = out->typed_data();
  KORVANE_RETURN_IF_ERROR(for_each_matrix<E>(m, order_of(m, n), status, [&](int64_t k, typename E::Held& h) {
    return write_inertia<E>(*h.pattern, *h.numeric, counts + 3 * k);
  }));
  // Must follow the loop: a failed matrix can leave its triple unwritten.
  fill_where_failed(status, m.count, [&](int64_t k) { fill_failed(counts + 3 * k, 3); });
  return ok();
}

#define KORVANE_INSTANTIATE(E)                                                                                  \
  template ffi::Error mumps_layout_inertia<E>(ffi::RemainingArgs, ffi::RemainingRets, int64_t, int64_t, int64_t, \
                                              int64_t);
KORVANE_INSTANTIATE(Mumps)
KORVANE_INSTANTIATE(MumpsC128)
KORVANE_INSTANTIATE(MumpsF32)
KORVANE_INSTANTIATE(MumpsC64)
#undef KORVANE_INSTANTIATE

}  // namespace korvane
