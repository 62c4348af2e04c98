// The ordering rule korvane's CHOLMOD analysis follows, for the bare-library
// reference programs: AMD; where its fill is poor by CHOLMOD's own test (at
// least 500 flops per entry of L, L at least 5 nnz(A)), nested dissection
// too; below that test, on at most 10^5 entries where L holds at least
// 20 nnz(A), nested dissection and plain METIS both; the ordering with the
// fewest flops is kept.
#pragma once
#include <cholmod.h>

inline cholmod_factor* bare_analyse_with(cholmod_sparse* A, int ordering, cholmod_common* c, double* fl) {
  c->nmethods = 1;
  c->method[0].ordering = ordering;
  cholmod_factor* L = cholmod_analyze(A, c);
  *fl = c->fl;
  return L;
}

inline cholmod_factor* bare_analyse_by_rule(cholmod_sparse* A, cholmod_common* c) {
  double fl = 0.0;
  cholmod_factor* L = bare_analyse_with(A, CHOLMOD_AMD, c, &fl);
  const double lnz = c->lnz, entries = static_cast<double>(cholmod_nnz(A, c));
  const bool poor_fill = fl >= 500.0 * lnz && lnz >= 5.0 * entries;
  if (!poor_fill && (entries > 1e5 || lnz < 20.0 * entries)) return L;
  const int tries[2] = {CHOLMOD_NESDIS, CHOLMOD_METIS};
  for (int k = 0; k < (poor_fill ? 1 : 2); ++k) {
    double d_fl = 0.0;
    cholmod_factor* d = bare_analyse_with(A, tries[k], c, &d_fl);
    if (d && d_fl < fl) {
      cholmod_factor* t = L;
      L = d;
      d = t;
      fl = d_fl;
    }
    cholmod_free_factor(&d, c);
  }
  return L;
}
