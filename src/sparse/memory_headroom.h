// Memory a factorization can still get, checked before the numeric work.
//
// The libraries report running out of memory when an allocation fails, but
// BLAS (OpenBLAS's buffer allocator) retries a failed allocation forever, so
// a factorization that cannot fit may never return. The analysis knows the
// factor's size first: a factorization whose estimate exceeds what the
// process can still get (the address-space limit, the free memory and swap)
// is refused with an out-of-memory error instead.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "base/errors.h"
#include "sparse/blas_threads.h"

namespace korvane {

// Bytes this process can still allocate: the least of the address-space
// headroom and the free memory plus free swap.
int64_t obtainable_bytes();

// An error when a factorization of about `bytes` cannot fit; checked only for
// large ones (small ones fit, and the check reads /proc).
ffi::Error check_headroom(int64_t bytes, const char* prefix);

// OpenBLAS maps a work buffer (128 MiB in this build) the first time one of
// its pool's slots is used, and when the mapping fails it tries again
// forever: a factorization reaching BLAS with less room than that spins at
// full CPU instead of failing. UMFPACK's own allocations fail cleanly, so a
// factorization that holds a BlasWorkspace ends in bounded time: the first
// one maps the buffer while the room for it is known (later calls reuse the
// slot), one that would need a new slot (another factorization holds the
// mapped ones) is refused when the room is not there, and under an
// address-space limit BLAS runs on the calling thread alone, whose worker
// threads would each map a buffer of their own mid-factorization.
class BlasWorkspace {
 public:
  BlasWorkspace() = default;
  ~BlasWorkspace();
  BlasWorkspace(const BlasWorkspace&) = delete;
  BlasWorkspace& operator=(const BlasWorkspace&) = delete;
  // ok, or the out-of-memory error (with the engine's prefix) when the
  // buffer cannot be had.
  ffi::Error acquire(const char* prefix);

 private:
  bool held_ = false;
  std::optional<SingleThreadedBlas> single_;
};

}  // namespace korvane
