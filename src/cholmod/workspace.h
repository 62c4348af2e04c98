// Each thread's CHOLMOD control block and reusable buffers.
#pragma once
#include <cholmod.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvane {

struct CholPattern;

// Frees a factor through a temporary control block: its last reference may
// go on any thread, also after that thread's workspace is gone.
void chol_free_factor(cholmod_factor* factor);

struct CholFactorFree {
  void operator()(cholmod_factor* f) const { chol_free_factor(f); }
};
using FactorPtr = std::unique_ptr<cholmod_factor, CholFactorFree>;

struct CholWorkspace {
  cholmod_common common{};
  bool started = false;
  // Per value type (real, complex): scattered values, solve workspaces,
  // panels, chain buffers and the pattern memo.
  template <class S>
  struct Typed {
    std::vector<S> values;
    cholmod_dense* X = nullptr;
    cholmod_dense* Y = nullptr;
    cholmod_dense* E = nullptr;
    std::vector<S> panel;
    std::vector<S> chain[2];
    // Weak, so that clear_cache frees a pattern (and every factorization
    // under it) even while a thread that used it last sits idle.
    std::weak_ptr<CholPattern> memo;
    uint64_t memo_generation = 0;
  };
  Typed<double> real;
  Typed<std::complex<double>> complex;
  Typed<double>& of(double*) { return real; }
  Typed<std::complex<double>>& of(std::complex<double>*) { return complex; }

  CholWorkspace() = default;
  CholWorkspace(const CholWorkspace&) = delete;
  CholWorkspace& operator=(const CholWorkspace&) = delete;
  ~CholWorkspace();
};

// This thread's workspace; not started (see chol_workspace).
CholWorkspace& chol_thread_workspace();
// This thread's workspace with its control block started and the current
// `supernodal` setting copied in.
CholWorkspace& chol_workspace();

}  // namespace korvane
