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
#include <string>

#include "ffi/errors.h"

namespace korvane {

// The message every engine gives for memory it could not get.
std::string out_of_memory_message(const char* prefix, const std::string& detail);

// Bytes this process can still allocate: the least of the address-space
// headroom and the free memory plus free swap.
int64_t obtainable_bytes();

// An error when a factorization of about `bytes` cannot fit; checked only for
// large ones (small ones fit, and the check reads /proc).
ffi::Error check_headroom(int64_t bytes, const char* prefix);

}  // namespace korvane
