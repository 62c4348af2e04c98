/*
 * Checks that entries given below the diagonal agree with the ones above it, which are the ones
 * read. find_mirrors does the index work once per pattern: it groups duplicate entries and looks
 * up the slot of each one's mirror. check_mirrors then reuses that result for each new set of
 * values, summing the duplicates and comparing each sum with its mirror. The Mirrors passed to it
 * must come from the same COO entries and the same pattern, since it indexes both without
 * checking.
 */
#include "sparse/mirrors.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <sstream>
#include <string>

#include "sparse/value_type.h"

namespace korvane {

namespace {

// The slot of (row, col) on the side read, or -1.
int64_t slot_of(const CscPattern& p, int32_t row, int32_t col) {
  // The binary search relies on row indices ascending within each column.
  const int32_t* begin = p.row_idx.data() + p.col_ptr[col];
  const int32_t* end = p.row_idx.data() + p.col_ptr[col + 1];
  const int32_t* at = std::lower_bound(begin, end, row);
  return at != end && *at == row ? at - p.row_idx.data() : -1;
}

std::string show(double v) {
  std::ostringstream out;
  // 17 significant digits tell any two different doubles apart, so unequal entries never print
  // alike in an error.
  out.precision(17);
  out << v;
  return out.str();
}
std::string show(const Complex& v) { return "(" + show(v.real()) + (v.imag() < 0 ? "" : "+") + show(v.imag()) + "j)"; }

}  // namespace

ffi::Error find_mirrors(const int32_t* Ai, const int32_t* Aj, int64_t nnz, const CscPattern& p,
                        const TriangleReader& reader, Mirrors& out) {
  // Built locally and moved out at the end, so an error leaves the caller's object untouched.
  Mirrors m;
  for (int64_t e = 0; e < nnz; ++e)
    if (Ai[e] > Aj[e]) m.entry.push_back(e);
  if (m.entry.empty()) {
    out = std::move(m);
    return ok();
  }
  std::vector<int64_t> order(m.entry.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int64_t>(k);
  // Sorting by column, then row, puts duplicates side by side, so comparing with the last distinct
  // position is enough to spot them. The sort permutes indices, and m.entry keeps its COO order.
  std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    const int64_t ea = m.entry[a], eb = m.entry[b];
    return Aj[ea] != Aj[eb] ? Aj[ea] < Aj[eb] : Ai[ea] < Ai[eb];
  });
  m.position.assign(m.entry.size(), 0);
  for (size_t t = 0; t < order.size(); ++t) {
    const int64_t e = m.entry[order[t]];
    const bool fresh = t == 0 || Ai[e] != m.row.back() || Aj[e] != m.col.back();
    if (fresh) {
      const int64_t mirror = slot_of(p, Aj[e], Ai[e]);
      if (mirror < 0)
        return invalid_argument(std::string(reader.prefix) + "the entry at (" + std::to_string(Ai[e]) + ", " +
                                std::to_string(Aj[e]) + ") lies in the triangle that is not read and its mirror (" +
                                std::to_string(Aj[e]) + ", " + std::to_string(Ai[e]) +
                                ") is missing, so it would be dropped; give the triangle read (lower= says which) "
                                "or the whole symmetric matrix");
      m.mirror.push_back(mirror);
      m.row.push_back(Ai[e]);
      m.col.push_back(Aj[e]);
    }
    // Entries (2,0), (1,0), (2,0) sort to (1,0), (2,0), (2,0): two distinct positions, and
    // position becomes {1, 0, 1}.
    m.position[order[t]] = static_cast<int64_t>(m.mirror.size()) - 1;
  }
  out = std::move(m);
  return ok();
}

template <class S>
ffi::Error check_mirrors(const CscPattern& p, const Mirrors& m, const S* Ax, int64_t nnz, double tol,
                         const TriangleReader& reader, std::vector<S>& values) {
  // False for real values whatever the reader says, so they are compared and reported as
  // symmetric.
  const bool hermitian = kIsComplex<S> && reader.hermitian;
  // A Hermitian matrix goes on even without entries below, because its diagonal must still be
  // checked. On this early return values is not filled.
  if (m.entry.empty() && !hermitian) return ok();
  scatter_values(p, Ax, nnz, values);
  // |a_ij| <= sqrt(a_ii a_jj) bounds an SPD matrix's entries, and the
  // rounding of an entry assembled as a sum (a Gram or finite-element
  // matrix) by Cauchy-Schwarz; it is the scale of the tolerance.
  auto diagonal = [&](int32_t j) -> S {
    // In an upper triangle with sorted rows the diagonal can only be a column's last entry; a
    // missing one counts as zero.
    const int32_t last = p.col_ptr[j + 1] - 1;
    return last >= p.col_ptr[j] && p.row_idx[last] == j ? values[last] : S(0);
  };
  const std::string advice = std::string("; ") + reader.advice;
  if constexpr (kIsComplex<S>) {
    if (hermitian) {
      const int32_t n = static_cast<int32_t>(p.col_ptr.size()) - 1;
      for (int32_t j = 0; j < n; ++j) {
        const S d = diagonal(j);
        // Relative to the real part, so a diagonal entry with real part zero passes only if its
        // imaginary part is zero too.
        if (std::fabs(d.imag()) > tol * std::fabs(d.real()))
          return invalid_argument(std::string(reader.prefix) + "the matrix is not Hermitian: its diagonal entry (" +
                                  std::to_string(j) + ", " + std::to_string(j) + ") is " + show(d) + ", not real" +
                                  advice);
      }
    }
  }
  if (m.entry.empty()) return ok();
  std::vector<S> below(m.mirror.size(), S(0));
  // Duplicates are summed before the comparison: 1 and 2 both given at (2,0) are compared as 3
  // with the entry at (0,2).
  for (size_t k = 0; k < m.entry.size(); ++k) below[m.position[k]] += Ax[m.entry[k]];
  for (size_t k = 0; k < below.size(); ++k) {
    const S above = values[m.mirror[k]];
    // With diagonal entries 4 and 9 the scale is at least 6, so rounding left in an entry that
    // should cancel to zero is not measured against its own tiny size.
    const double scale = std::max({magnitude_of(above), magnitude_of(below[k]),
                                   std::sqrt(magnitude_of(diagonal(m.row[k])) * magnitude_of(diagonal(m.col[k])))});
    const S mirrored = hermitian ? conj_of(below[k]) : below[k];
    // The comparison is strict, so a pair of zeros passes even when the scale is zero.
    if (magnitude_of(above - mirrored) > tol * scale)
      return invalid_argument(std::string(reader.prefix) + "the matrix is not " +
                              (hermitian ? "Hermitian" : "symmetric") + ": the entries at (" +
                              std::to_string(m.col[k]) + ", " + std::to_string(m.row[k]) + ") and (" +
                              std::to_string(m.row[k]) + ", " + std::to_string(m.col[k]) + ") are " + show(above) +
                              " and " + show(below[k]) + (hermitian ? ", not conjugates" : ", not equal") + advice);
  }
  return ok();
}

// The template's body is in this source file, so other files can link only against the value types
// instantiated here.
template ffi::Error check_mirrors<double>(const CscPattern&, const Mirrors&, const double*, int64_t, double,
                                          const TriangleReader&, std::vector<double>&);
template ffi::Error check_mirrors<Complex>(const CscPattern&, const Mirrors&, const Complex*, int64_t, double,
                                           const TriangleReader&, std::vector<Complex>&);

}  // namespace korvane
