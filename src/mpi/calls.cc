#include "mpi/calls.h"

#include "mpi/agreement.h"
#include "mpi/memory.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <string>
#include <type_traits>
#include <vector>

#include "sparse/finite.h"
#include "sparse/graph_levels.h"
#include "sparse/hash.h"

namespace korvane::mpi {

namespace {

constexpr const char* kPrefix = "korvane(mumps-mpi): ";
// Retries after the first attempt, so a factorization runs at most four times.
constexpr int kWorkspaceRetries = 3;

uint64_t mix(uint64_t h, uint64_t v) { return hash_bytes(h, &v, sizeof v); }

// Tells real from complex in signatures and keys, so ranks that call with different value types
// are caught by agree.
template <class S>
constexpr int64_t kTypeCode = std::is_same_v<S, double> ? 1 : 2;

template <class S>
MPI_Datatype mpi_type() {
  return std::is_same_v<S, double> ? MPI_DOUBLE : MPI_C_DOUBLE_COMPLEX;
}

// Rows whose diagonal this rank adds as an explicit zero (MUMPS's 2x2 pivots
// need the diagonal in the structure): an even split of [0, n).
std::pair<int64_t, int64_t> diagonal_share(const Context& c, int64_t n) {
  // Rank r ends where rank r + 1 begins, so the shares cover each row once. With n = 10 and 3
  // ranks they are [0, 3), [3, 6) and [6, 10).
  return {n * c.rank / c.size, n * (c.rank + 1) / c.size};
}

// Turns a negative MUMPS status into an error; s is INFOG(1) and s2 is INFOG(2). For the positive
// definite kind a singular status is reported as a lack of definiteness.
Failure job_error(Kind kind, const char* job, int s, int s2) {
  if (mumps_singular(s))
    return internal_error(std::string(kPrefix) +
                          (kind == Kind::kPositiveDefinite ? "matrix is not positive definite" : "matrix is singular"));
  if (mumps_out_of_memory(s) || mumps_out_of_workspace(s))
    return internal_error(std::string(kPrefix) + "out of memory in " + mumps_status(job, s, s2));
  return internal_error(std::string(kPrefix) + "MUMPS failed in " + mumps_status(job, s, s2));
}

// The lock travels with the context: the caller keeps this object in a local variable, and the
// context stays locked until that variable goes out of scope.
struct Locked {
  Context* context;
  std::unique_lock<std::mutex> lock;
};

ffi::ErrorOr<Locked> lock_context(int64_t id) {
  Context* c = find_context(id);
  if (!c) return invalid_argument(std::string(kPrefix) + "unknown or closed context");
  return Locked{c, std::unique_lock<std::mutex>(c->lock)};
}

// This rank's bad input, as the agreement carries it (code << 32 | rank):
// lengths or order, indices, the triangle, values (Ax may be null: none).
template <class S>
int64_t screen(const Context& c, Kind kind, int64_t n, Entries e, const S* Ax) {
  // Starting with kShape keeps the loop from running, so arrays of unequal length are not read
  // here. Otherwise the loop ends at the first bad entry, and later ones go unreported.
  int64_t bad = (!e.consistent || n < 0 || n > std::numeric_limits<int32_t>::max()) ? kShape : kNone;
  for (int64_t k = 0; k < e.nnz && bad == kNone; ++k) {
    const int64_t i = e.Ai[k], j = e.Aj[k];
    // The range is tested first, so an entry outside the matrix is reported as such even when it
    // also lies below the diagonal.
    if (i < 0 || i >= n || j < 0 || j >= n) bad = kIndex;
    else if (kind != Kind::kGeneral && i > j) bad = kBelowDiagonal;
    else if (Ax && !is_finite(Ax[k])) bad = kNonFinite;
  }
  return bad == kNone ? kNone : (bad << 32) | c.rank;
}

// Whether the instance takes its entries as one matrix on the host (one
// rank), not in shares (ICNTL(18)).
template <class Struct>
bool centralized(const Struct& id) {
  return id.icntl[17] == 0;
}

// The ordering by the analysis' own flop count (RINFOG(1)): AMF, which wins
// on 2-D meshes and KKT systems and analyses fastest, against PORD, which
// wins on 3-D meshes (at 60^3: 1.85e11 flops and 82.9 M factor entries
// against AMF's 4.16e11 and 122.8 M). PORD is tried only where it can pay:
// its analysis costs about 3 us per entry of A (KKT 200k: 0.5-1.0 s more
// than AMF's), a factorization about 1 s per 3e9 flops on one BLAS thread,
// so below 2e4 of AMF's flops per entry (KKT 200k: 1.2e3, 28^3: 2.7e4,
// 60^3: 4.9e5) the trial would cost the first call more than PORD could
// save it. Small matrices take AMF alone. RINFOG and the entries' sum are
// global, so every rank takes the same branch and the jobs stay collective.
constexpr int64_t kOrderingTrial = 20000;
constexpr double kTrialFlopsPerEntry = 2e4;
constexpr int kAmf = 2, kPord = 4;
// Where the graph's widest search level w says AMF's flops will be far
// above the trial's threshold (16 w^3 at least kSureTrial times it: 3-D
// meshes from about 30^3), PORD is analysed first, and AMF's analysis only
// if PORD's flops come out above kPordKept times that guess: on meshes
// AMF's flops were 0.7-2.3 times 16 w^3 and PORD's 0.3-0.5 times AMF's, so
// the AMF analysis (0.1-0.4 s of a first call at 40^3-60^3 on 2-4 ranks) is
// spent only where PORD is not clearly the better. Rows denser than AMD's
// threshold, 10 sqrt(n), are left out of the search, as minimum-degree
// orderings set them aside.
constexpr double kWidthCubedFlops = 16.0;
constexpr double kSureTrial = 2.0;
constexpr double kPordKept = 2.0;

// 16 w^3 of the matrix whose entries the ranks hold, on every rank: the
// pattern is gathered on rank 0 for the search (as MUMPS's own centralised
// analysis gathers it next).
template <class S>
double guessed_amf_flops(const Context& c, const Instance<S>& inst, int64_t n) {
  // Every branch below is taken alike on every rank (rank 0 decides and
  // broadcasts), so the collectives pair whatever fails on rank 0: counts
  // beyond Gatherv's int, or memory for the gathered pattern or its graph,
  // only leave the guess out.
  const int64_t local = static_cast<int64_t>(inst.irn.size());
  std::vector<int64_t> sizes(c.rank == 0 ? c.size : 0);
  MPI_Gather(&local, 1, MPI_INT64_T, sizes.data(), 1, MPI_INT64_T, 0, c.comm);
  std::vector<int> counts, displ, rows, cols;
  int64_t total = 0;
  if (c.rank == 0) {
    for (int r = 0; r < c.size; ++r) total += sizes[r];
    if (total > std::numeric_limits<int>::max()) total = -1;
    try {
      if (total >= 0) {
        counts.assign(sizes.begin(), sizes.end());
        displ.resize(c.size);
        for (int r = 0, at = 0; r < c.size; at += counts[r], ++r) displ[r] = at;
        rows.resize(total);
        cols.resize(total);
      }
    } catch (const std::bad_alloc&) {
      total = -1;
    }
  }
  MPI_Bcast(&total, 1, MPI_INT64_T, 0, c.comm);
  double guess = 0.0;
  if (total < 0) return guess;
  const int mine = static_cast<int>(local);  // within int: the total is
  MPI_Gatherv(inst.irn.data(), mine, MPI_INT, rows.data(), counts.data(), displ.data(), MPI_INT, 0, c.comm);
  MPI_Gatherv(inst.jcn.data(), mine, MPI_INT, cols.data(), counts.data(), displ.data(), MPI_INT, 0, c.comm);
  if (c.rank == 0) {
    try {
      const Graph g = graph_of_entries(n, [&](auto&& visit) {
        for (int64_t k = 0; k < total; ++k) visit(rows[k] - 1, cols[k] - 1);
      });
      rows = {};
      cols = {};
      const int64_t dense = std::max<int64_t>(16, static_cast<int64_t>(10.0 * std::sqrt(static_cast<double>(n))));
      const double w = static_cast<double>(widest_level(g, dense));
      guess = kWidthCubedFlops * w * w * w;
    } catch (const std::bad_alloc&) {
      guess = 0.0;
    }
  }
  MPI_Bcast(&guess, 1, MPI_DOUBLE, 0, c.comm);
  return guess;
}

template <class S>
int analyse_ordered(const Context& c, Instance<S>& inst, int64_t n) {
  auto& id = inst.id;
  int64_t entries = centralized(id) ? id.nnz : id.nnz_loc;
  MPI_Allreduce(MPI_IN_PLACE, &entries, 1, MPI_INT64_T, MPI_SUM, c.comm);
  const double threshold = kTrialFlopsPerEntry * static_cast<double>(entries);
  const double guess = n < kOrderingTrial ? 0.0 : guessed_amf_flops(c, inst, n);
  if (guess >= kSureTrial * threshold) {
    id.icntl[6] = kPord;  // ICNTL(7)
    int s = inst.run(1);
    if (s >= 0 && id.rinfog[0] <= kPordKept * guess) return s;
    const double pord = s >= 0 ? id.rinfog[0] : std::numeric_limits<double>::infinity();
    id.icntl[6] = kAmf;
    s = inst.run(1);
    if (s < 0 && pord == std::numeric_limits<double>::infinity()) return s;
    if (s >= 0 && id.rinfog[0] <= pord) return s;
    id.icntl[6] = kPord;  // AMF lost or failed: analyse with PORD again
    return inst.run(1);
  }
  id.icntl[6] = kAmf;
  int s = inst.run(1);
  if (s < 0 || n < kOrderingTrial || id.rinfog[0] < threshold) return s;
  const double amf = id.rinfog[0];
  id.icntl[6] = kPord;
  s = inst.run(1);
  if (s >= 0 && id.rinfog[0] < amf) return s;
  id.icntl[6] = kAmf;  // PORD lost or failed: analyse with AMF again
  return inst.run(1);
}

// A fresh instance (JOB=-1) with the settings every call uses, holding this
// rank's pattern: the solves and analyse() alike, so that analyse()'s
// predictions describe the factorization the solves make.
template <class S>
ffi::Error prepare(Instance<S>& inst, const Context& c, Kind kind, int64_t n, Entries e) {
  auto& id = inst.id;
  id.par = 1;
  id.sym = static_cast<int>(kind);
  id.comm_fortran = static_cast<int>(MPI_Comm_c2f(c.comm));
  if (inst.run(-1) < 0)
    return internal_error(std::string(kPrefix) + "MUMPS initialisation failed (INFOG(1) = " +
                          std::to_string(id.infog[0]) + ")");
  inst.live = true;
  mumps_settings(id);
  // ICNTL(18): each rank gives its own entries (they add). An LU on one
  // rank alone gives them as the whole matrix (0), the only input on which
  // MUMPS applies LU's matching (ICNTL(6), MUMPS's default 7, which PETSc
  // gets on one process): a maximum-product transversal of the analysis'
  // values, kept for new values as the one-process engine keeps it. On a
  // 40^3 convection-diffusion LU it makes 34.4 GFLOP of 39.6, and 10% less
  // memory. The symmetric kinds keep their share, whose analysis orders
  // better (Poisson 28^3 on one rank: 1.85 GFLOP, 2.12 as a whole matrix),
  // and no matching (slower on KKT systems, as in one process).
  const bool whole = c.size == 1 && kind == Kind::kGeneral;
  id.icntl[17] = whole ? 0 : 3;
  if (whole) id.icntl[5] = 7;
  inst.irn.reserve(e.nnz);
  inst.jcn.reserve(e.nnz);
  for (int64_t k = 0; k < e.nnz; ++k) {
    inst.irn.push_back(e.Ai[k] + 1);
    inst.jcn.push_back(e.Aj[k] + 1);
  }
  if (kind == Kind::kSymmetric) {
    // Only the diagonal entries this rank does not give itself: the others
    // would be zeros added to its own, entries MUMPS distributes at every
    // factorization for nothing (KKT 200k: 133,000 of its 200,000 rows).
    const auto [lo, hi] = diagonal_share(c, n);
    std::vector<char> given(static_cast<size_t>(hi - lo), 0);
    for (int64_t k = 0; k < e.nnz; ++k)
      if (e.Ai[k] == e.Aj[k] && e.Ai[k] >= lo && e.Ai[k] < hi) given[e.Ai[k] - lo] = 1;
    for (int64_t i = lo; i < hi; ++i) {
      if (given[i - lo]) continue;
      inst.irn.push_back(static_cast<int>(i) + 1);
      inst.jcn.push_back(static_cast<int>(i) + 1);
    }
  }
  id.n = static_cast<int>(n);
  if (centralized(id)) {
    id.nnz = static_cast<int64_t>(inst.irn.size());
    id.irn = inst.irn.data();
    id.jcn = inst.jcn.data();
  } else {
    id.nnz_loc = static_cast<int64_t>(inst.irn.size());
    id.irn_loc = inst.irn.data();
    id.jcn_loc = inst.jcn.data();
  }
  return ok();
}

// The values MUMPS reads next (nullptr: none), where its input format
// wants them.
template <class S>
void point_values(Instance<S>& inst, const S* values) {
  auto* v = reinterpret_cast<typename MumpsLib<S>::Value*>(const_cast<S*>(values));
  if (centralized(inst.id)) inst.id.a = v;
  else inst.id.a_loc = v;
}

// Agreement, then the instance for the agreed pattern, analysed and
// factorized for the agreed values: the same jobs on every rank.
// A singular matrix (MUMPS's -10 or -6 for an indefinite or general one)
// leaves a factorized instance marked singular: the determinant is 0 there,
// and solves refuse it.
template <class S>
ffi::ErrorOr<Instance<S>*> factorized(Context& c, Kind kind, int64_t n, std::string_view call, Entries e, const S* Ax) {
  const int64_t bad = screen(c, kind, n, e, Ax);
  uint64_t pattern = mix(mix(14695981039346656037ull, static_cast<uint64_t>(c.rank)), static_cast<uint64_t>(e.nnz));
  pattern = hash_bytes(pattern, e.Ai, e.nnz * sizeof(int32_t));
  pattern = hash_bytes(pattern, e.Aj, e.nnz * sizeof(int32_t));
  const uint64_t values =
      hash_bytes(mix(14695981039346656037ull, static_cast<uint64_t>(c.rank)), Ax, e.nnz * sizeof(S));
  KORVANE_ASSIGN_OR_RETURN(Agreed g, agree(c, call, n, bad, pattern, values));
  const uint64_t key = mix(mix(mix(g.pattern, static_cast<uint64_t>(kind)),
                               kTypeCode<S>), static_cast<uint64_t>(n));
  auto& list = c.instances<S>();
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& inst) { return inst->key == key; });
  if (it != list.end()) {
    list.splice(list.begin(), list, it);
  } else {
    while (list.size() >= c.capacity) list.pop_back();  // JOB=-2: the same eviction on every rank
    auto inst = std::make_unique<Instance<S>>();
    inst->key = key;
    KORVANE_RETURN_IF_ERROR(prepare(*inst, c, kind, n, e));
    list.push_front(std::move(inst));
    Instance<S>& fresh = *list.front();
    if (n > 0) {
      point_values(fresh, fresh.id.icntl[5] != 0 ? Ax : nullptr);  // the matching reads them
      const int s = analyse_ordered(c, fresh, n);
      point_values<S>(fresh, nullptr);
      if (s < 0) {
        const int s2 = fresh.id.infog[1];
        list.pop_front();  // collective: the analysis failed on every rank alike
        return job_error(kind, "the analysis", s, s2);
      }
      fresh.workspace.want_analysed(fresh.id);
    }
  }
  Instance<S>& inst = *list.front();
  if (!inst.factorized || inst.values_hash != g.values) {
    inst.factorized = false;
    // MUMPS reads A_loc in JOB=2 alone (no iterative refinement nor error
    // analysis in the solves): the caller's buffer serves, unless the
    // added diagonal entries (zeros) must follow it.
    const S* values = Ax;
    if (inst.irn.size() != static_cast<size_t>(e.nnz)) {
      inst.a.assign(Ax, Ax + e.nnz);
      inst.a.resize(inst.irn.size(), S(0));
      values = inst.a.data();
    }
    point_values(inst, values);
    if (n > 0) {
      inst.workspace.provide(inst.id);
      before_factorization();
      int s = inst.run(2);
      for (int retry = 0; retry < kWorkspaceRetries && mumps_out_of_workspace(s); ++retry) {
        mumps_relax_workspace(inst.id);
        inst.workspace.want_more(inst.id, s);
        inst.workspace.provide(inst.id);
        s = inst.run(2);
      }
      point_values<S>(inst, nullptr);  // the caller's buffer is gone after the call
      inst.singular = s < 0 && mumps_singular(s) && kind != Kind::kPositiveDefinite;
      if (s < 0 && !inst.singular) return job_error(kind, "the factorization", s, inst.id.infog[1]);
    }
    // SYM=1 factorizes without pivoting whatever the signs: a negative or
    // null pivot (INFOG(12), INFOG(28)) means A is not positive definite.
    if (kind == Kind::kPositiveDefinite && n > 0 && (inst.id.infog[11] > 0 || inst.id.infog[27] > 0))
      return internal_error(std::string(kPrefix) + "matrix is not positive definite");
    inst.singular = inst.singular || (n > 0 && inst.id.infog[27] > 0);  // INFOG(28): null pivots
    inst.factorized = true;
    inst.values_hash = g.values;
  }
  return &inst;
}

// The branch is chosen at compile time because std::conj of a double returns a complex number,
// which does not convert back to double.
template <class S>
S conj_if(bool c, S v) {
  if constexpr (std::is_same_v<S, double>) {
    return v;
  } else {
    return c ? std::conj(v) : v;
  }
}

}  // namespace

template <class S>
ffi::Error solve(int64_t context, std::string_view call, Kind kind, int64_t n, int op, Entries e, const S* Ax, const S* b, int64_t m,
                 int64_t nrhs, S* x) {
  KORVANE_ASSIGN_OR_RETURN(auto held, lock_context(context));
  Context& c = *held.context;
  KORVANE_ASSIGN_OR_RETURN(Instance<S>* inst,
                           factorized<S>(c, kind, n, call, e, Ax));
  // Every rank's block of rows: where each row of the solution goes.
  std::vector<int64_t> rows(c.size), offsets(c.size + 1, 0);
  MPI_Allgather(&m, 1, MPI_INT64_T, rows.data(), 1, MPI_INT64_T, c.comm);
  std::partial_sum(rows.begin(), rows.end(), offsets.begin() + 1);
  if (offsets[c.size] != n)
    return invalid_argument(std::string(kPrefix) + "the ranks' blocks of b hold " + std::to_string(offsets[c.size]) +
                            " rows in all but the matrix has order " + std::to_string(n));
  if (n == 0 || nrhs == 0) return ok();
  if (inst->singular)  // with null pivots a solve would return a plausible, wrong x
    return internal_error(std::string(kPrefix) + "matrix is singular");
  const int64_t r0 = offsets[c.rank];
  // A^H x = b is A^T conj(x) = conj(b); a symmetric matrix is its own transpose.
  const bool conjugate = op == 2 && !std::is_same_v<S, double>;
  const bool transpose = kind == Kind::kGeneral && op != 0;
  auto& id = inst->id;
  if (c.size == 1) {
    // One rank: b and x whole on the host (ICNTL(20) = ICNTL(21) = 0),
    // without the distributed right-hand side's bookkeeping and the
    // solution's exchange (KKT 200k: 70-74 -> 64 ms a solve, PETSc's 62).
    std::vector<S> whole(std::max<int64_t>(n * nrhs, 1));
    for (int64_t i = 0; i < n; ++i)
      for (int64_t k = 0; k < nrhs; ++k) whole[k * n + i] = conj_if(conjugate, b[i * nrhs + k]);
    id.icntl[19] = 0;
    id.icntl[20] = 0;
    id.icntl[8] = transpose ? 0 : 1;
    id.nrhs = static_cast<int>(nrhs);
    id.lrhs = static_cast<int>(n);
    id.rhs = reinterpret_cast<typename MumpsLib<S>::Value*>(whole.data());
    const int s = inst->run(3);
    id.rhs = nullptr;
    if (s < 0) return job_error(kind, "the solve", s, id.infog[1]);
    for (int64_t i = 0; i < n; ++i)
      for (int64_t k = 0; k < nrhs; ++k) x[i * nrhs + k] = conj_if(conjugate, whole[k * n + i]);
    return ok();
  }
  std::vector<S> rhs(std::max<int64_t>(m * nrhs, 1));
  std::vector<int> irhs(std::max<int64_t>(m, 1));
  for (int64_t i = 0; i < m; ++i) {
    irhs[i] = static_cast<int>(r0 + i) + 1;
    for (int64_t k = 0; k < nrhs; ++k) rhs[k * m + i] = conj_if(conjugate, b[i * nrhs + k]);
  }
  const int64_t local = id.info[22];  // INFO(23): rows of the solution MUMPS leaves on this rank
  std::vector<S> sol(std::max<int64_t>(local * nrhs, 1));
  inst->isol.assign(std::max<int64_t>(local, 1), 0);
  id.icntl[19] = 10;  // ICNTL(20): dense right-hand sides, distributed by rows
  id.icntl[20] = 1;   // ICNTL(21): the solution distributed as MUMPS likes it
  id.icntl[8] = transpose ? 0 : 1;  // ICNTL(9): 1 solves A x = b, anything else A^T x = b
  id.nrhs = static_cast<int>(nrhs);
  id.nloc_rhs = static_cast<int>(m);
  id.lrhs_loc = static_cast<int>(std::max<int64_t>(m, 1));
  id.rhs_loc = reinterpret_cast<typename MumpsLib<S>::Value*>(rhs.data());
  id.irhs_loc = irhs.data();
  id.lsol_loc = static_cast<int>(std::max<int64_t>(local, 1));
  id.sol_loc = reinterpret_cast<typename MumpsLib<S>::Value*>(sol.data());
  id.isol_loc = inst->isol.data();
  const int s = inst->run(3);
  id.rhs_loc = nullptr, id.irhs_loc = nullptr, id.sol_loc = nullptr;
  if (s < 0) return job_error(kind, "the solve", s, id.infog[1]);
  // Each row to the rank whose block holds it.
  std::vector<int> send_counts(c.size, 0), recv_counts(c.size), sdispl(c.size + 1, 0), rdispl(c.size + 1, 0);
  std::vector<int> owner(local);
  for (int64_t q = 0; q < local; ++q) {
    const int64_t g = inst->isol[q] - 1;
    owner[q] = static_cast<int>(std::upper_bound(offsets.begin(), offsets.end(), g) - offsets.begin()) - 1;
    ++send_counts[owner[q]];
  }
  MPI_Alltoall(send_counts.data(), 1, MPI_INT, recv_counts.data(), 1, MPI_INT, c.comm);
  std::partial_sum(send_counts.begin(), send_counts.end(), sdispl.begin() + 1);
  std::partial_sum(recv_counts.begin(), recv_counts.end(), rdispl.begin() + 1);
  std::vector<int> send_rows(std::max<int64_t>(local, 1)), recv_rows(std::max(rdispl[c.size], 1));
  std::vector<S> send_values(std::max<int64_t>(local * nrhs, 1)), recv_values(std::max<int64_t>(
                                                                        int64_t{rdispl[c.size]} * nrhs, 1));
  std::vector<int> fill(sdispl.begin(), sdispl.end() - 1);
  for (int64_t q = 0; q < local; ++q) {
    const int at = fill[owner[q]]++;
    send_rows[at] = inst->isol[q] - 1;
    for (int64_t k = 0; k < nrhs; ++k) send_values[at * nrhs + k] = sol[k * local + q];
  }
  MPI_Alltoallv(send_rows.data(), send_counts.data(), sdispl.data(), MPI_INT, recv_rows.data(), recv_counts.data(),
                rdispl.data(), MPI_INT, c.comm);
  // The values as blocks of nrhs: counts and displacements scaled.
  auto scaled = [&](std::vector<int> v) {
    for (auto& x : v) x = static_cast<int>(x * nrhs);
    return v;
  };
  const auto sc = scaled(send_counts), sd = scaled(sdispl), rc = scaled(recv_counts), rd = scaled(rdispl);
  MPI_Alltoallv(send_values.data(), sc.data(), sd.data(), mpi_type<S>(), recv_values.data(), rc.data(), rd.data(),
                mpi_type<S>(), c.comm);
  if (rdispl[c.size] != m)
    return internal_error(std::string(kPrefix) + "the solution's rows did not reach their ranks");
  for (int q = 0; q < rdispl[c.size]; ++q) {
    const int64_t i = recv_rows[q] - r0;
    for (int64_t k = 0; k < nrhs; ++k) x[i * nrhs + k] = conj_if(conjugate, recv_values[q * nrhs + k]);
  }
  return ok();
}

template <class S>
ffi::Error slogdet(int64_t context, std::string_view call, Kind kind, int64_t n, Entries e, const S* Ax, S* sign, double* logabs) {
  KORVANE_ASSIGN_OR_RETURN(auto held, lock_context(context));
  Context& c = *held.context;
  KORVANE_ASSIGN_OR_RETURN(Instance<S>* held_instance,
                           factorized<S>(c, kind, n, call, e, Ax));
  Instance<S>& inst = *held_instance;
  if (n == 0) {
    *sign = S(1), *logabs = 0.0;
    return ok();
  }
  S mantissa;
  if constexpr (std::is_same_v<S, double>) {
    mantissa = inst.id.rinfog[11];
  } else {
    mantissa = S(inst.id.rinfog[11], inst.id.rinfog[12]);
  }
  const double size = std::abs(mantissa);
  if (inst.singular || size == 0.0) {
    *sign = S(0), *logabs = -std::numeric_limits<double>::infinity();
    return ok();
  }
  *sign = mantissa / size;
  *logabs = std::log(size) + inst.id.infog[33] * std::log(2.0);
  return ok();
}

ffi::Error inertia(int64_t context, std::string_view call, Kind kind, int64_t n, Entries e, const double* Ax, int64_t* out) {
  KORVANE_ASSIGN_OR_RETURN(auto held, lock_context(context));
  Context& c = *held.context;
  KORVANE_ASSIGN_OR_RETURN(Instance<double>* inst,
                           factorized<double>(c, kind, n, call, e, Ax));
  if (n == 0) {
    out[0] = out[1] = out[2] = 0;
    return ok();
  }
  out[1] = inst->id.infog[11];  // INFOG(12): negative pivots
  out[2] = inst->id.infog[27];  // INFOG(28): null pivots
  out[0] = n - out[1] - out[2];
  return ok();
}

template <class S>
ffi::Error inverse_entries(int64_t context, std::string_view call, Kind kind, int64_t n, Entries e, const S* Ax, S* out) {
  KORVANE_ASSIGN_OR_RETURN(auto held, lock_context(context));
  Context& c = *held.context;
  KORVANE_ASSIGN_OR_RETURN(Instance<S>* inst,
                           factorized<S>(c, kind, n, call, e, Ax));
  if (inst->singular) return internal_error(std::string(kPrefix) + "matrix is singular");
  // The requests (row, column) of inv(A), gathered on the host, which asks
  // MUMPS for them (ICNTL(30)) column by column, and scattered back.
  const int nnz = static_cast<int>(e.nnz);
  std::vector<int> counts(c.size), displ(c.size + 1, 0);
  MPI_Gather(&nnz, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, c.comm);
  std::partial_sum(counts.begin(), counts.end(), displ.begin() + 1);
  std::vector<int> rows(std::max(nnz, 1)), cols(std::max(nnz, 1));
  for (int k = 0; k < nnz; ++k) rows[k] = e.Aj[k], cols[k] = e.Ai[k];  // the transposed position
  const int total = c.rank == 0 ? displ[c.size] : 0;
  std::vector<int> all_rows(std::max(total, 1)), all_cols(std::max(total, 1));
  MPI_Gatherv(rows.data(), nnz, MPI_INT, all_rows.data(), counts.data(), displ.data(), MPI_INT, 0, c.comm);
  MPI_Gatherv(cols.data(), nnz, MPI_INT, all_cols.data(), counts.data(), displ.data(), MPI_INT, 0, c.comm);
  std::vector<int64_t> unique;  // column * n + row, sorted
  std::vector<int> ptr(n + 1, 1), sparse_rows;
  std::vector<S> sparse_values;
  if (c.rank == 0) {
    unique.resize(total);
    for (int q = 0; q < total; ++q) unique[q] = int64_t{all_cols[q]} * n + all_rows[q];
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    sparse_rows.resize(std::max<size_t>(unique.size(), 1));
    sparse_values.assign(std::max<size_t>(unique.size(), 1), S(0));
    std::vector<int> per_column(n, 0);
    for (size_t q = 0; q < unique.size(); ++q) {
      sparse_rows[q] = static_cast<int>(unique[q] % n) + 1;
      ++per_column[unique[q] / n];
    }
    for (int64_t j = 0; j < n; ++j) ptr[j + 1] = ptr[j] + per_column[j];
  }
  auto& id = inst->id;
  int s = 0;
  if (n > 0) {
    id.icntl[29] = 1;  // ICNTL(30): selected entries of inv(A)
    id.icntl[19] = 1;  // ICNTL(20): sparse right-hand sides (the requested pattern)
    id.icntl[20] = 0;
    id.nrhs = static_cast<int>(n);
    id.lrhs = static_cast<int>(n);
    if (c.rank == 0) {
      id.nz_rhs = static_cast<int>(unique.size());
      id.irhs_ptr = ptr.data();
      id.irhs_sparse = sparse_rows.data();
      id.rhs_sparse = reinterpret_cast<typename MumpsLib<S>::Value*>(sparse_values.data());
    }
    s = inst->run(3);
    id.icntl[29] = 0;
    id.irhs_ptr = nullptr, id.irhs_sparse = nullptr, id.rhs_sparse = nullptr;
  }
  if (s < 0) return job_error(kind, "the selected inversion", s, id.infog[1]);
  std::vector<S> answers(std::max(total, 1));
  if (c.rank == 0) {
    for (int q = 0; q < total; ++q) {
      const int64_t want = int64_t{all_cols[q]} * n + all_rows[q];
      answers[q] = sparse_values[std::lower_bound(unique.begin(), unique.end(), want) - unique.begin()];
    }
  }
  std::vector<S> mine(std::max(nnz, 1));
  MPI_Scatterv(answers.data(), counts.data(), displ.data(), mpi_type<S>(), mine.data(), nnz, mpi_type<S>(), 0,
               c.comm);
  std::copy(mine.begin(), mine.begin() + nnz, out);
  return ok();
}

template <class S>
ffi::Error gather_rows(int64_t context, std::string_view call, int64_t n, const S* block, int64_t m, int64_t k, S* out) {
  KORVANE_ASSIGN_OR_RETURN(auto held, lock_context(context));
  Context& c = *held.context;
  KORVANE_ASSIGN_OR_RETURN(auto agreed, agree(c, call, n, kNone, 0, 0));
  (void)agreed;
  std::vector<int> counts(c.size), displ(c.size + 1, 0);
  const int mine = static_cast<int>(m * k);
  MPI_Allgather(&mine, 1, MPI_INT, counts.data(), 1, MPI_INT, c.comm);
  std::partial_sum(counts.begin(), counts.end(), displ.begin() + 1);
  if (displ[c.size] != n * k)
    return invalid_argument(std::string(kPrefix) + "the ranks' blocks hold " +
                            std::to_string(displ[c.size] / std::max<int64_t>(k, 1)) +
                            " rows in all but the matrix has order " + std::to_string(n));
  MPI_Allgatherv(block, mine, mpi_type<S>(), out, counts.data(), displ.data(), mpi_type<S>(), c.comm);
  return ok();
}

ffi::ErrorOr<Prediction> analyse(int64_t context, std::string_view call, Kind kind, int64_t n, Entries e) {
  KORVANE_ASSIGN_OR_RETURN(auto held, lock_context(context));
  Context& c = *held.context;
  const int64_t bad = screen<double>(c, kind, n, e, nullptr);
  KORVANE_ASSIGN_OR_RETURN(auto agreed, agree(c, call, n, bad, 0, 0));
  (void)agreed;
  Instance<double> inst;  // freed (collectively) on return
  KORVANE_RETURN_IF_ERROR(prepare(inst, c, kind, n, e));
  auto& id = inst.id;
  id.icntl[5] = 0;  // no values here for a matching: predicted without it
  const int s = n > 0 ? analyse_ordered(c, inst, n) : 0;  // the solves' ordering, chosen as they choose it
  if (s < 0) return job_error(kind, "the analysis", s, id.infog[1]);
  auto count = [](int v) { return v < 0 ? -1e6 * v : double(v); };  // negative: millions
  Prediction p;
  p.max_megabytes = id.infog[15];
  p.total_megabytes = id.infog[16];
  p.flops = id.rinfog[0];
  p.factor_entries = count(id.infog[19]);
  return p;
}

std::string refuse(int64_t context, std::string_view call, std::string_view message) {
  auto held = lock_context(context);
  if (held.has_error()) return std::string(message);
  auto agreed = agree(*held.value().context, call, 0, kNone, 0, 0, message.empty() ? "refused" : message);
  return agreed.has_error() ? std::string(agreed.error().message()) : std::string(message);
}

std::string close_agreed(int64_t context, double timeout, bool clear_only) {
  std::string message;
  {
    auto held = lock_context(context);
    if (held.has_error()) return "";
    if (!held.value().context->broken.empty()) {  // already gone on the other ranks: forgotten here alone
      message = held.value().context->broken;
      held.value().lock.unlock();
      abandon_context(context);
      return clear_only ? message : "";
    }
    auto agreed = agree(*held.value().context, clear_only ? "clear()" : "close()", 0, kNone, 0, 0, {}, timeout);
    if (agreed.has_error()) message = std::string(agreed.error().message());
  }
  if (!message.empty()) abandon_context(context);  // no collective frees: the ranks no longer pair up
  else if (clear_only) clear_context(context);
  else close_context(context);
  return message;
}

template ffi::Error solve<double>(int64_t, std::string_view, Kind, int64_t, int, Entries, const double*, const double*, int64_t,
                                  int64_t, double*);
template ffi::Error solve<Complex>(int64_t, std::string_view, Kind, int64_t, int, Entries, const Complex*, const Complex*, int64_t,
                                   int64_t, Complex*);
template ffi::Error slogdet<double>(int64_t, std::string_view, Kind, int64_t, Entries, const double*, double*, double*);
template ffi::Error slogdet<Complex>(int64_t, std::string_view, Kind, int64_t, Entries, const Complex*, Complex*, double*);
template ffi::Error inverse_entries<double>(int64_t, std::string_view, Kind, int64_t, Entries, const double*, double*);
template ffi::Error inverse_entries<Complex>(int64_t, std::string_view, Kind, int64_t, Entries, const Complex*, Complex*);
template ffi::Error gather_rows<double>(int64_t, std::string_view, int64_t, const double*, int64_t, int64_t, double*);
template ffi::Error gather_rows<Complex>(int64_t, std::string_view, int64_t, const Complex*, int64_t, int64_t, Complex*);

}  // namespace korvane::mpi
