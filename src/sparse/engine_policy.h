// What an engine policy supplies, and the two lookups every engine shares.
//
// An engine is one struct of static members, the only thing the generic
// caches and handler bodies (ffi/generic_handlers.h) take:
//
//   value type   Scalar and kDtype (values and right-hand sides of a call),
//                kRealDtype (log-determinants), Wide (what the library computes
//                in; Narrowed<E, T> in sparse/value_type.h serves a narrower T)
//   naming       prefix (of every message), kEmptyRowOrColumn (its factorization
//                failure for a matrix with an empty row or column)
//   objects      Pattern (PatternKey + CscPattern + NumericSlots<Numeric> + the
//                library's analysis), Numeric (one factorization), Held
//                (HeldFactor<Pattern, Numeric>), Recycled (storage a victim
//                hands to the next factorization; kRecycles says whether any)
//   state        patterns() (its PatternCache), registry() (its TokenRegistry),
//                capacity() (the numeric cache bound), counter() (factorizations),
//                factor_bytes() (their live bytes); policies sharing a counter
//                (MUMPS's two) report their figures together
//   steps        find_pattern (usually cached_pattern<E>), analyse, factorize,
//                check_values (what a new set of values must satisfy beyond
//                finiteness: CHOLMOD's mirrors), detach, valid_op, solve
//                (nrhs columns laid out as sparse/columns.h's Columns{n, ld}
//                says, x alike; kAdjointOp: the op that solves with A^H),
//                log_abs_det;
//                kResolveSharedOnce says whether a batched token solve
//                resolves a shared token once; the analysis sets the
//                pattern's factor_entries for the memory check
//
// Every library handle inside Pattern and Numeric has an RAII owner.
#pragma once
#include <cstdint>
#include <memory>
#include <type_traits>

#include "base/errors.h"
#include "sparse/numeric_cache.h"
#include "sparse/value_type.h"

namespace korvane {

// The entries a nonsingular matrix of order n needs in the engine's input: n,
// or half of it for an engine that declares kPairsOffDiagonal (one triangle
// of an indefinite matrix: each entry off the diagonal fills two rows).
template <class E, class = void>
struct PairsOffDiagonal : std::false_type {};
template <class E>
struct PairsOffDiagonal<E, std::void_t<decltype(E::kPairsOffDiagonal)>> : std::bool_constant<E::kPairsOffDiagonal> {};
template <class E>
int64_t fewest_entries(int64_t n) {
  return PairsOffDiagonal<E>::value ? (n + 1) / 2 : n;
}

// The pattern of (Ai, Aj, n) from the engine's cache, analysed on a miss.
template <class E>
ffi::ErrorOr<std::shared_ptr<typename E::Pattern>> cached_pattern(const int32_t* Ai, const int32_t* Aj,
                                                                   const typename E::Wide* values, int64_t nnz,
                                                                   int64_t n) {
  return E::patterns().find_or_build(Ai, Aj, nnz, n, [&] { return E::analyse(Ai, Aj, values, nnz, n); });
}

// The factorization of Ax under pattern, from its numeric cache or made anew.
template <class E>
ffi::ErrorOr<std::shared_ptr<typename E::Numeric>> cached_numeric(typename E::Pattern& pattern,
                                                                   const typename E::Wide* Ax, int64_t nnz) {
  return find_or_factor<E>(pattern, Ax, nnz);
}

}  // namespace korvane
