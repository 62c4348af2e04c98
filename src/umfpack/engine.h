// The UMFPACK engine: patterns analysed with values, cached factorizations,
// lock-free solves and log-determinants.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "ffi/errors.h"
#include "sparse/coo.h"
#include "sparse/numeric_cache.h"
#include "sparse/pattern_cache.h"
#include "sparse/pattern_key.h"
#include "sparse/token_registry.h"

namespace korvane {

struct UmfNumericHolder {
  void* numeric = nullptr;  // owned UMFPACK numeric object, only read after construction
  UmfNumericHolder() = default;
  UmfNumericHolder(const UmfNumericHolder&) = delete;
  UmfNumericHolder& operator=(const UmfNumericHolder&) = delete;
  ~UmfNumericHolder();
};

struct UmfPattern : PatternKey, CscPattern, NumericSlots<UmfNumericHolder> {
  void* symbolic = nullptr;  // owned UMFPACK symbolic object
  UmfPattern() = default;
  UmfPattern(const UmfPattern&) = delete;
  UmfPattern& operator=(const UmfPattern&) = delete;
  ~UmfPattern();
};

using UmfPatternRef = std::shared_ptr<UmfPattern>;
using UmfNumericRef = std::shared_ptr<UmfNumericHolder>;
using UmfHeldFactor = HeldFactor<UmfPattern, UmfNumericHolder>;

PatternCache<UmfPattern>& umf_pattern_cache();
TokenRegistry<UmfHeldFactor>& umf_token_registry();

// values (may be null) seed the analysis of a pattern built by this call.
UmfPatternRef umf_get_pattern(const int32_t* Ai, const int32_t* Aj, const double* values, int64_t nnz, int64_t n,
                              std::string& message);
UmfNumericRef umf_get_numeric(UmfPattern& pattern, const double* Ax, int64_t nnz, std::string& message);
ffi::Error umf_solve_one(const UmfNumericHolder& holder, bool trans, const double* b, int64_t n, int64_t nrhs,
                         double* x);
double umf_log_abs_det(void* numeric);

struct UmfEngine {
  using Pattern = UmfPattern;
  using Numeric = UmfNumericHolder;
  using Held = UmfHeldFactor;
  static constexpr const char* prefix = "korvane(umfpack): ";
  // The factorization's own failure, for a matrix with an empty row or column.
  static constexpr const char* kEmptyRowOrColumn = "korvane(umfpack): umfpack_di_numeric failed (status 1; matrix may be singular)";
  static constexpr bool kResolveSharedOnce = false;

  static UmfPatternRef get_pattern(const int32_t* Ai, const int32_t* Aj, const double* values, int64_t nnz,
                                   int64_t n, std::string& m) {
    return umf_get_pattern(Ai, Aj, values, nnz, n, m);
  }
  static UmfNumericRef get_numeric(Pattern& p, const double* Ax, int64_t nnz, std::string& m) {
    return umf_get_numeric(p, Ax, nnz, m);
  }
  static bool valid_op(int64_t) { return true; }
  static ffi::Error solve(Pattern&, Numeric& num, int64_t trans, const double* b, int64_t n, int64_t nrhs,
                          double* x) {
    return umf_solve_one(num, trans != 0, b, n, nrhs, x);
  }
  static double log_abs_det(const Pattern& p, const Numeric& num) {
    return p.n == 0 ? 0.0 : umf_log_abs_det(num.numeric);  // empty system: det 1
  }
  static TokenRegistry<Held>& registry() { return umf_token_registry(); }
};

}  // namespace korvane
