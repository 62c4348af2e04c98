// Cholesky patterns (symbolic analyses) and numeric factorizations, found
// through the pattern cache, each thread's memo and the numeric cache.
#pragma once
#include <cholmod.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cholmod/workspace.h"
#include "sparse/coo.h"
#include "sparse/numeric_cache.h"
#include "sparse/pattern_cache.h"
#include "sparse/pattern_key.h"

namespace korvane {

struct CholNumeric {
  cholmod_factor* factor = nullptr;  // LL', owned
  double logdet = 0.0;
  std::mutex ldl_mutex;
  cholmod_factor* ldl_copy = nullptr;  // simplicial LDL' copy made on demand, owned

  CholNumeric() = default;
  CholNumeric(const CholNumeric&) = delete;
  CholNumeric& operator=(const CholNumeric&) = delete;
  ~CholNumeric() {
    chol_free_factor(factor);
    chol_free_factor(ldl_copy);
  }
};

struct CholPattern : PatternKey, CscPattern, NumericSlots<CholNumeric> {
  cholmod_factor* symbolic = nullptr;  // owned

  CholPattern() = default;
  CholPattern(const CholPattern&) = delete;
  CholPattern& operator=(const CholPattern&) = delete;
  ~CholPattern() { chol_free_factor(symbolic); }
};

using CholPatternRef = std::shared_ptr<CholPattern>;
using CholNumericRef = std::shared_ptr<CholNumeric>;

PatternCache<CholPattern>& chol_pattern_cache();

CholPatternRef chol_build_pattern(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n,
                                  std::string& message);
CholPatternRef chol_get_pattern(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n,
                                std::string& message);
CholNumericRef chol_factorize(CholPattern& pattern, const double* Ax, int64_t nnz, FactorPtr recycled,
                              std::string& message);
CholNumericRef chol_get_numeric(CholPattern& pattern, const double* Ax, int64_t nnz, std::string& message);
double chol_log_det(const cholmod_factor* factor);

// A cholmod_sparse view of the pattern's upper triangle over the given values.
cholmod_sparse chol_sparse_view(CholPattern& pattern, double* values);

}  // namespace korvane
