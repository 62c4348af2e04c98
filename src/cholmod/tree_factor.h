// A numeric supernodal Cholesky factorization parallel over the supernodal
// elimination tree, on CHOLMOD's own symbolic analysis, writing CHOLMOD's
// supernodal LL' factor (the same values, layout and flags), so that every
// reader of a cholmod_factor (solves, selected inversion, updates, the
// log-determinant) takes it unchanged.
//
// CHOLMOD's supernodal factorization is one loop over the supernodes in
// which only BLAS runs in parallel: the many small supernodes low in the
// tree use one core. Here a supernode is a task that is ready when its
// children in the tree are done (left-looking: it gathers the updates of
// every descendant whose rows meet its columns, then factorizes its
// diagonal block and solves the block below), and tasks run on a pool of
// threads, each a subtree at a time. The few supernodes near the root whose
// subtrees carry more than 1/32 of the flops (on 3-D meshes most of them)
// run after the rest, on every thread, a wave at a time (those whose
// children near the root are done): their updates gathered by column
// chunks, their dense blocks factorized blocked (steps of 128 columns, 256
// from 1024 columns wide; the solve below and the update right of each step
// in tiles), the tasks of a
// wave's supernodes shared out together. BLAS runs on one thread throughout
// and every blocking is fixed, so the factor has the same bits on any
// number of threads. Each supernode's share of ln det A is taken as it is
// factorized.
//
// The plan (what the factorization reads beyond CHOLMOD's arrays: 12 bytes
// per entry of A and 16 per descendant update, 15-16 per entry of A in all
// on 2-D and 3-D meshes, 1.6-8% of the factor's bytes) is charged to the
// memory budget with the cached factors while the analysis holds it, and
// the workers' scratch (a row map of n ints each, and an update buffer) for
// the call.
//
// Which factorization runs (tree_factor_wanted): KORVANE_TREE_FACTOR=1 in
// the environment forces this one for every supernodal analysis, =0
// CHOLMOD's; otherwise this one runs where the call is not one of several
// running side by side on korvane's workers (they share one budget of
// threads: no nesting) and the analysis' flops are at least
// kTreeFactorFlops (and at most kOneCpuTreeFactorFlops where the process
// may use one CPU), on as many threads as the flops pay for (one per 2.5e7,
// up to the budget). Forced, it runs on every thread of the budget
// (KORVANE_NUM_THREADS, else the CPUs the process may use) whatever the
// size, one thread on a shared region's worker.
#pragma once
#include <cholmod.h>

#include <cstdint>

#include "base/errors.h"

namespace korvane {

struct CholPattern;

// Flops of an analysis (each supernode's dense work summed) from which the
// tree factorization runs by default. It was faster than CHOLMOD's at every
// supernodal analysis measured, on one thread as well (3-D 8^3, 3 MFLOP:
// 0.09 against 0.38 ms; 3-D 12^3 and 2-D 100^2, 1e7: 2.7x and 3.3x; 2-D
// 700^2: 2.1x; 3-D 40^3: 1.06x), where its small supernodes take plain
// loops instead of a BLAS call each; the bar is where a factorization takes
// a millisecond or so, below which the exclusive BLAS section it holds
// (cholmod/blas_sections.h) would cost concurrent callers more than it saves.
constexpr double kTreeFactorFlops = 1e7;
// On one CPU it runs up to this many flops: CHOLMOD's own was 3-8% faster
// on 3-D 60^3 (2e11) and slower up to 50^3 (6.4e10).
constexpr double kOneCpuTreeFactorFlops = 1e11;

// Whether the tree factorization runs for this supernodal analysis here.
bool tree_factor_wanted(const CholPattern& pattern, const cholmod_factor* symbolic);

// Factorizes the pattern's matrix (values in the pattern's order, S double
// or std::complex<double>, a Hermitian diagonal already real) into L, a
// supernodal factor of the pattern's analysis (symbolic or numeric of the
// same value type). Reports as CHOLMOD does, in common.status: CHOLMOD_OK,
// CHOLMOD_NOT_POSDEF with L->minor the first failing column in the
// factor's order (the one CHOLMOD reports), or CHOLMOD_OUT_OF_MEMORY; on
// success logdet is ln det A (chol_log_det's value, summed by supernodes).
// Fails (an error returned) only where L is not of the pattern's analysis.
template <class S>
ffi::Error tree_factorize(CholPattern& pattern, const S* values, cholmod_factor* L, cholmod_common& common,
                          double& logdet);

}  // namespace korvane
