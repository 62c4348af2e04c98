// One matrix over many MPI processes: a context owns a duplicate of the
// caller's communicator and the MUMPS instances made on it. Every call on a
// context is collective: it begins with one agreement (an MPI_Allreduce) on
// the call's sequence number, its kind, the matrix order, the pattern and
// whether any rank has bad input or new values, so all ranks then run the
// same MUMPS jobs on the same instance, or all raise the same error.
#pragma once
#include <mpi.h>

#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "sparse/mumps_library.h"
#include "sparse/mumps_workspace.h"

namespace korvane::mpi {

// What a call asks of MUMPS's matrix: its kind (MUMPS's SYM) and value type.
enum class Kind : int64_t { kGeneral = 0, kPositiveDefinite = 1, kSymmetric = 2 };

// One MUMPS instance on a context's communicator, with the rank's share of
// the entries, which MUMPS reads through pointers across its jobs.
template <class S>
struct Instance {
  typename MumpsLib<S>::Struct id{};
  bool live = false;
  uint64_t key = 0;              // agreed by all ranks: kind, value type, order and every rank's pattern
  uint64_t values_hash = 0;      // this rank's values at the last factorization
  bool factorized = false;
  bool singular = false;
  std::vector<int> irn, jcn;     // 1-based global indices of this rank's entries
  std::vector<S> a;              // this rank's values with the added diagonal (kSymmetric only)
  std::vector<int> isol;         // where MUMPS leaves this rank's share of a solution
  MumpsWorkspace<S> workspace;  // MUMPS's main workspace, kept from one factorization to the next

  int run(int job) {
    id.job = job;
    MumpsLib<S>::call(&id);
    return id.infog[0];
  }
  // JOB=-2 is collective: instances are destroyed only where every rank
  // destroys the same one (eviction by an agreed key, close, clear).
  ~Instance() {
    if (live) run(-2);
  }
};

struct Context {
  MPI_Comm comm = MPI_COMM_NULL;
  int rank = 0, size = 1;
  int64_t calls = 0;  // this rank's count of collective calls, compared at every agreement
  std::mutex lock;    // one call at a time per rank (MPI_THREAD_SERIALIZED)
  // Most recently used first; the same on every rank, since every change
  // follows an agreed key.
  std::list<std::unique_ptr<Instance<double>>> real;
  std::list<std::unique_ptr<Instance<Complex>>> complex;
  size_t capacity = 4;
  std::string broken;  // set alike on every rank when one closed it during another's call: no more collectives

  template <class S>
  std::list<std::unique_ptr<Instance<S>>>& instances() {
    if constexpr (std::is_same_v<S, double>) {
      return real;
    } else {
      return complex;
    }
  }
  void clear() {
    real.clear();
    complex.clear();
  }
};

// Contexts by id, made and closed collectively from Python.
int64_t open_context(int64_t comm_handle);
void close_context(int64_t id);
void clear_context(int64_t id);
// Forget a context without collective work (its MUMPS instances leak): when
// the ranks no longer pair up, a collective free would hang.
void abandon_context(int64_t id);
void set_context_capacity(int64_t id, int64_t capacity);
Context* find_context(int64_t id);
int64_t context_instances(int64_t id);
std::string library_version();

}  // namespace korvane::mpi
