// Reference timing: KLU alone, no korvane, on a matrix the LU benchmark
// writes as raw CSC arrays (n, nnz, col_ptr, row_idx, values). Prints the
// seconds of klu_analyze, klu_factor and klu_refactor (median), the
// reciprocal pivot growth, and the seconds of the multiplier check korvane
// runs after a refactorization (klu_extract of L and a scan of |L| <= 1/tol),
// with klu_defaults unchanged as korvane runs it.
#include <klu.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

static double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main(int argc, char** argv) {
  if (argc < 2) { std::fprintf(stderr, "usage: bare_klu FILE [REPS]\n"); return 2; }
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f) { std::perror(argv[1]); return 2; }
  int header[2];
  if (std::fread(header, sizeof(int), 2, f) != 2 || header[0] < 0 || header[1] < 0) return 2;
  const int n = header[0], nnz = header[1];
  std::vector<int> p(n + 1), i(nnz);
  std::vector<double> x(nnz);
  bool ok = std::fread(p.data(), sizeof(int), n + 1, f) == static_cast<size_t>(n + 1) &&
            std::fread(i.data(), sizeof(int), nnz, f) == static_cast<size_t>(nnz) &&
            std::fread(x.data(), sizeof(double), nnz, f) == static_cast<size_t>(nnz);
  std::fclose(f);
  if (!ok) return 2;

  klu_common c;
  klu_defaults(&c);
  auto t0 = std::chrono::steady_clock::now();
  klu_symbolic* S = klu_analyze(n, p.data(), i.data(), &c);
  const double analyze = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  klu_numeric* N = S ? klu_factor(p.data(), i.data(), x.data(), S, &c) : nullptr;
  const double factor = seconds_since(t0);
  if (!N) { std::fprintf(stderr, "klu failed, status %d\n", c.status); return 1; }
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    for (double& v : x) v *= 1.001;  // new values on the same pattern
    t0 = std::chrono::steady_clock::now();
    klu_refactor(p.data(), i.data(), x.data(), S, N, &c);
    times.push_back(seconds_since(t0));
  }
  std::sort(times.begin(), times.end());
  klu_rgrowth(p.data(), i.data(), x.data(), S, N, &c);
  t0 = std::chrono::steady_clock::now();
  const int lnz = N->lnz;
  std::vector<int> Lp(n + 1), Li(std::max(lnz, 1));
  std::vector<double> Lx(std::max(lnz, 1));
  klu_extract(N, S, Lp.data(), Li.data(), Lx.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr, nullptr, nullptr, &c);
  double biggest = 0.0;
  for (int k = 0; k < lnz; ++k) biggest = std::max(biggest, std::abs(Lx[k]));
  const double check = seconds_since(t0);
  std::printf("%.9f %.9f %.9f %.6g %.9f %.3g\n", analyze, factor, times[times.size() / 2], c.rgrowth, check,
              biggest);
  klu_free_numeric(&N, &c);
  klu_free_symbolic(&S, &c);
  return 0;
}
