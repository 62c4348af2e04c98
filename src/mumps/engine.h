// The MUMPS engine policies (see sparse/engine_policy.h): symmetric matrices,
// real (indefinite: LDL' with 1x1 and 2x2 pivots, and its inertia) or complex
// symmetric (not Hermitian), read from one triangle like CHOLMOD's; and
// general matrices by MUMPS's unsymmetric multifrontal LU (Symmetric false).
//
// MUMPS's sequential build keeps Fortran module state shared between its
// instances: every call into it goes through one process-wide lock
// (mumps_call), batch workers included.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/errors.h"
#include "sparse/coo.h"
#include "sparse/engine_policy.h"
#include "sparse/memory_budget.h"
#include "sparse/mirrors.h"
#include "sparse/numeric_cache.h"
#include "sparse/pattern_cache.h"
#include "sparse/pattern_key.h"
#include "sparse/settings.h"
#include "sparse/token_registry.h"
#include "sparse/value_type.h"

namespace korvane {

inline std::atomic<uint64_t> mumps_cache_size{4};
inline std::atomic<uint64_t> mumps_factorization_count{0};
inline std::atomic<int64_t> mumps_factor_bytes{0};

// One MUMPS instance (its analysis and factorization) of value type S;
// defined in engine.cc, where MUMPS's headers are.
template <class S>
struct MumpsInstance;
template <class S>
struct MumpsInstanceFree {
  void operator()(MumpsInstance<S>* instance) const;
};
template <class S>
using MumpsInstancePtr = std::unique_ptr<MumpsInstance<S>, MumpsInstanceFree<S>>;

template <class S>
struct MumpsNumeric {
  MumpsInstancePtr<S> instance;  // empty for the empty system
  std::vector<S> values;         // MUMPS reads them through a pointer across its jobs
  int64_t negative = 0, zero = 0;  // pivots: the inertia of a real matrix
  std::vector<S> whole_values;     // a symmetric A's both triangles, as the pattern's whole (for refinement)
  S mantissa = S(1);               // det A = mantissa * 2^exponent
  double exponent = 0;
  MemoryCharge charge{mumps_factor_bytes};
};

template <class S>
struct MumpsPattern : PatternKey, CscPattern, NumericSlots<MumpsNumeric<S>> {
  bool symmetric = true;  // LDL' of the upper triangle, or LU of the whole matrix
  Mirrors mirrors;
  std::vector<int> irn, jcn;  // the entries, 1-based, as MUMPS keeps them
  // A symmetric A's both triangles (whole_from: each entry's slot in the
  // upper one), for the residuals of refinement; LU's pattern is whole already.
  CscPattern whole;
  std::vector<int32_t> whole_from;
  // LDL': the ordering of the pattern's first analysis (MUMPS's SYM_PERM),
  // given to the analyses of later instances (mumps_factorize).
  std::mutex ordering_mutex;
  std::vector<int> ordering;
};

template <class S>
ffi::ErrorOr<std::shared_ptr<MumpsPattern<S>>> mumps_analyse(const int32_t* Ai, const int32_t* Aj, int64_t nnz,
                                                            int64_t n, bool symmetric);
template <class S>
ffi::ErrorOr<std::shared_ptr<MumpsNumeric<S>>> mumps_factorize(MumpsPattern<S>& p, const S* Ax, int64_t nnz,
                                                               MumpsInstancePtr<S> recycled);
template <class S>
ffi::Error mumps_check_values(const MumpsPattern<S>& p, const S* Ax, int64_t nnz, double tol);
// op 0 solves A x = b, 1 A^T x = b, 2 A^H x = b.
template <class S>
ffi::Error mumps_solve(const MumpsPattern<S>& p, MumpsNumeric<S>& num, int op, const S* b, int64_t n,
                       int64_t nrhs, S* x, int64_t ld);

template <class S, bool Symmetric>
struct MumpsEngine {
  static constexpr const char* kName = Symmetric ? "mumps" : "mumps_lu";
  using Scalar = S;
  using Wide = S;
  static constexpr ffi::DataType kDtype = ValueType<S>::kDtype;
  static constexpr ffi::DataType kRealDtype = ValueType<S>::kRealDtype;
  static constexpr const char* prefix = "korvane(mumps): ";
  static constexpr const char* kEmptyRowOrColumn = "korvane(mumps): matrix is singular";

  using Pattern = MumpsPattern<S>;
  using Numeric = MumpsNumeric<S>;
  using Held = HeldFactor<Pattern, Numeric>;
  using Recycled = MumpsInstancePtr<S>;  // a victim's instance: its analysis serves new values
  static constexpr bool kRecycles = true;
  static constexpr bool kResolveSharedOnce = false;
  static constexpr int64_t kAdjointOp = 2;
  static constexpr bool kPairsOffDiagonal = Symmetric;  // [[0, 1], [1, 0]] is one upper entry

  static PatternCache<Pattern>& patterns();
  static TokenRegistry<Held>& registry();
  static std::atomic<uint64_t>& capacity() { return mumps_cache_size; }
  static constexpr std::atomic<uint64_t>& counter() { return mumps_factorization_count; }
  static std::atomic<int64_t>& factor_bytes() { return mumps_factor_bytes; }

  static ffi::ErrorOr<std::shared_ptr<Pattern>> find_pattern(const int32_t* Ai, const int32_t* Aj, const S* values,
                                                              int64_t nnz, int64_t n) {
    return cached_pattern<MumpsEngine>(Ai, Aj, values, nnz, n);
  }
  static ffi::ErrorOr<std::shared_ptr<Pattern>> analyse(const int32_t* Ai, const int32_t* Aj, const S*, int64_t nnz,
                                                        int64_t n) {
    return mumps_analyse<S>(Ai, Aj, nnz, n, Symmetric);
  }
  static ffi::ErrorOr<std::shared_ptr<Numeric>> factorize(Pattern& p, const S* Ax, int64_t nnz, Recycled r) {
    return mumps_factorize<S>(p, Ax, nnz, std::move(r));
  }
  static ffi::Error check_values(const Pattern& p, const S* Ax, int64_t nnz, double tol) {
    if constexpr (Symmetric) return mumps_check_values<S>(p, Ax, nnz, tol);
    return ok();  // any matrix
  }
  static Recycled detach(Numeric& num) { return std::move(num.instance); }
  static bool valid_op(int64_t op) { return op >= 0 && op <= 2; }
  static ffi::Error solve(Pattern& p, Numeric& num, int64_t op, const S* b, int64_t n, int64_t nrhs, S* x,
                          int64_t ld) {
    return mumps_solve<S>(p, num, static_cast<int>(op), b, n, nrhs, x, ld);
  }
  static double log_abs_det(const Pattern& p, const Numeric& num);
  // 0 for a singular matrix (a null pivot), else the sign (the phase).
  static S sign_of_det(const Pattern& p, const Numeric& num);
};

using Mumps = MumpsEngine<double, true>;
using MumpsC128 = MumpsEngine<Complex, true>;
using MumpsF32 = Narrowed<Mumps, float>;
using MumpsC64 = Narrowed<MumpsC128, ComplexF>;
using MumpsLu = MumpsEngine<double, false>;
using MumpsLuC128 = MumpsEngine<Complex, false>;
using MumpsLuF32 = Narrowed<MumpsLu, float>;
using MumpsLuC64 = Narrowed<MumpsLuC128, ComplexF>;
// Defined in module/containers.cc.
template <>
PatternCache<Mumps::Pattern>& Mumps::patterns();
template <>
TokenRegistry<Mumps::Held>& Mumps::registry();
template <>
PatternCache<MumpsC128::Pattern>& MumpsC128::patterns();
template <>
TokenRegistry<MumpsC128::Held>& MumpsC128::registry();
template <>
PatternCache<MumpsLu::Pattern>& MumpsLu::patterns();
template <>
TokenRegistry<MumpsLu::Held>& MumpsLu::registry();
template <>
PatternCache<MumpsLuC128::Pattern>& MumpsLuC128::patterns();
template <>
TokenRegistry<MumpsLuC128::Held>& MumpsLuC128::registry();

}  // namespace korvane
