// The analysis' nested dissection on one graph, CHOLMOD's serial one against
// korvane's on workers (src/cholmod/dissection.h): seconds, flops and
// nnz(L) of each, and AMD's for reference. Prints one JSON line.
// Usage: bare_dissection M DIM | bare_dissection FILE.mtx  [LEAF]
// The workers are KORVANE_NUM_THREADS (else the CPUs the process may use).
// Built with korvane's sources by bench_dissection.py.

#include <cholmod.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bare_laplacian.h"
#include "cholmod/dissection.h"

static double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A Matrix Market file's pattern, symmetrized, as an upper triangle with its diagonal.
static void read_upper(const char* path, int& n, std::vector<int>& p, std::vector<int>& i) {
  // Each entry is filed under the larger of its two indices as column, so a file holding either
  // triangle, or both, gives the same upper pattern. Row indices are appended to i, which must
  // therefore arrive empty.
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  // The loop stops on the first line not starting with '%', leaving the size line in line for the
  // parse below.
  while (std::getline(in, line) && line[0] == '%') {
  }
  std::istringstream head(line);
  long rows, cols, nnz;
  head >> rows >> cols >> nnz;
  n = static_cast<int>(rows);
  std::vector<std::vector<int>> col(n);
  // Seeding every diagonal here is why the file's own diagonal entries are skipped later.
  for (int j = 0; j < n; ++j) col[j].push_back(j);
  for (long k = 0; k < nnz; ++k) {
    long r, c;
    in >> r >> c;
    // Drops whatever follows the two indices, so files with and without values both read.
    std::getline(in, line);
    --r;
    --c;
    if (r == c) continue;
    // An entry "5 2" becomes r = 4, c = 1 and lands in column 4 as row 1; "2 5" lands in the same
    // place.
    col[std::max(r, c)].push_back(static_cast<int>(std::min(r, c)));
  }
  p.assign(n + 1, 0);
  for (int j = 0; j < n; ++j) {
    // unique removes only adjacent duplicates, so the sort must come first; A.sorted = 1 in main
    // relies on it too.
    std::sort(col[j].begin(), col[j].end());
    col[j].erase(std::unique(col[j].begin(), col[j].end()), col[j].end());
    i.insert(i.end(), col[j].begin(), col[j].end());
    p[j + 1] = static_cast<int>(i.size());
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool file = std::strstr(argv[1], ".mtx") != nullptr;
  const int leaf_arg = file ? 2 : 3;
  const int leaf = argc > leaf_arg ? std::atoi(argv[leaf_arg]) : 2000;
  korvane::CscPattern pattern;
  int n = 0;
  std::vector<int> p, i;
  if (file) {
    read_upper(argv[1], n, p, i);
  } else {
    // lap dies with this block, so its arrays are copied out.
    BareLaplacian lap(std::atoi(argv[1]), std::atoi(argv[2]), 1e-3);
    n = static_cast<int>(lap.A.nrow);
    p = lap.p;
    i = lap.i;
  }
  pattern.col_ptr = p;
  pattern.row_idx = i;
  pattern.nz = static_cast<int64_t>(i.size());
  cholmod_sparse A{};
  // A only points into p and i, which must not be resized while it is in use.
  A.nrow = A.ncol = n; A.nzmax = i.size(); A.p = p.data(); A.i = i.data();
  A.stype = 1; A.itype = CHOLMOD_INT; A.xtype = CHOLMOD_PATTERN; A.dtype = CHOLMOD_DOUBLE; A.sorted = 1; A.packed = 1;

  cholmod_common c;
  cholmod_start(&c);
  c.print = 0;
  c.metis_memory = 2.0;
  // Limits each analysis to method[0], so its time and counts belong to one ordering.
  c.nmethods = 1;
  auto analyse = [&](int ordering, const int* perm, double& fl, double& lnz) {
    c.method[0].ordering = ordering;
    c.method[0].nd_small = leaf;
    const double t0 = now();
    cholmod_factor* L = perm ? cholmod_analyze_p(&A, const_cast<int*>(perm), nullptr, 0, &c) : cholmod_analyze(&A, &c);
    const double t = now() - t0;
    // The next analysis overwrites these counts in c, so they are copied out now.
    fl = c.fl;
    lnz = c.lnz;
    cholmod_free_factor(&L, &c);
    return t;
  };
  double amd_fl, amd_lnz, nd_fl, nd_lnz, pnd_fl, pnd_lnz;
  const double amd_t = analyse(CHOLMOD_AMD, nullptr, amd_fl, amd_lnz);
  const double nd_t = analyse(CHOLMOD_NESDIS, nullptr, nd_fl, nd_lnz);
  const double t0 = now();
  korvane::ParallelDissection plan(pattern, n, leaf);
  auto perm = plan.permutation();
  if (!perm.has_value()) {
    std::fprintf(stderr, "dissection failed\n");
    return 1;
  }
  const double order_t = now() - t0;
  // CHOLMOD's analysis still has to run on the finished permutation; pnd_s adds both times to be
  // comparable with nd_s, which covers ordering and analysis together.
  const double given_t = analyse(CHOLMOD_GIVEN, perm.value().data(), pnd_fl, pnd_lnz);
  std::printf(
      "{\"n\": %d, \"entries\": %zu, \"amd_s\": %.4f, \"amd_fl\": %.6e, \"amd_lnz\": %.6e, \"nd_s\": %.4f, "
      "\"nd_fl\": %.6e, \"nd_lnz\": %.6e, \"pnd_s\": %.4f, \"pnd_order_s\": %.4f, \"pnd_fl\": %.6e, "
      "\"pnd_lnz\": %.6e}\n",
      n, i.size(), amd_t, amd_fl, amd_lnz, nd_t, nd_fl, nd_lnz, order_t + given_t, order_t, pnd_fl, pnd_lnz);
  cholmod_finish(&c);
  return 0;
}
