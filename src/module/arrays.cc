/*
 * Runs the Cholesky engine on NumPy arrays, without an FFI call frame. Each entry point checks its
 * shapes, then gets pattern and numeric factor through the engine's lookups in factorize, and
 * solves, reads the log-determinant or inverts from them. Engine errors surface as exceptions, and
 * array results live in buffers owned by a capsule.
 */
#include "module/arrays.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "cholmod/engine.h"
#include "cholmod/selinv.h"
#include "sparse/coo.h"

namespace korvane {

namespace {

// The entry points raise the engine's own message as a RuntimeError.
void raise_if_failed(const ffi::Error& e) {
  if (e.failure()) throw std::runtime_error(e.message());
}

template <class T>
T value_or_raise(ffi::ErrorOr<T> r) {
  if (r.has_error()) throw std::runtime_error(r.error().message());
  return std::move(r).value();
}

// The index arrays are 1D by type, but ValueArray leaves the rank open, so Ax's rank is tested
// before its shape(0) is read.
int64_t checked_nnz(const IndexArray& Ai, const IndexArray& Aj, const ValueArray& Ax) {
  const int64_t nnz = Ai.shape(0);
  if ((int64_t)Aj.shape(0) != nnz || Ax.ndim() != 1 || (int64_t)Ax.shape(0) != nnz)
    throw std::runtime_error("korvane: Ai, Aj, Ax must be 1D with the same length");
  return nnz;
}

Cholmod::Held factorize(const IndexArray& Ai, const IndexArray& Aj, const ValueArray& Ax, int64_t nnz, int64_t n) {
  // A failed screen throws here, before the pattern lookup.
  raise_if_failed(screen_order(Ai.data(), Aj.data(), nnz, n, Cholmod::prefix, Cholmod::kEmptyRowOrColumn, n));
  Cholmod::Held f;
  f.pattern = value_or_raise(Cholmod::find_pattern(Ai.data(), Aj.data(), nullptr, nnz, n));
  f.numeric = value_or_raise(cached_numeric<Cholmod>(*f.pattern, Ax.data(), nnz));
  return f;
}

// A result buffer owned by a capsule, so the array outlives every cache.
struct OwnedBuffer {
  double* data;
  nb::capsule owner;
  explicit OwnedBuffer(size_t count) {
    // An empty result still gets one element. The unique_ptr frees the buffer if creating the
    // capsule throws; release() comes only once the capsule owns it.
    std::unique_ptr<double[]> buffer(new double[count > 0 ? count : 1]());
    data = buffer.get();
    owner = nb::capsule(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    buffer.release();
  }
};

}  // namespace

ResultArray solve_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, ValueArray b, int64_t mode) {
  const int64_t nnz = checked_nnz(Ai, Aj, Ax);
  if (b.ndim() != 1 && b.ndim() != 2) throw std::runtime_error("korvane: b must be 1D or 2D");
  // Tested on all 64 bits, before the cast to int below.
  if (!chol_valid_mode(mode)) throw std::runtime_error("korvane: invalid solve mode");
  const int64_t n = b.shape(0);
  const int64_t nrhs = b.ndim() == 2 ? b.shape(1) : 1;
  OwnedBuffer out(n * nrhs);
  Cholmod::Held f = factorize(Ai, Aj, Ax, nnz, n);
  // b is C-contiguous, so its rows lie nrhs apart: with shape (3, 2), entry (1, 0) is at offset 2.
  raise_if_failed(chol_solve_one(f.numeric->factor.get(), static_cast<int>(mode), b.data(), n, nrhs, out.data, nrhs));
  size_t shape[2] = {static_cast<size_t>(n), static_cast<size_t>(nrhs)};
  return ResultArray(out.data, b.ndim(), shape, out.owner);
}

double logdet_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, int64_t n) {
  const int64_t nnz = checked_nnz(Ai, Aj, Ax);
  // The temporary holder lives until the end of the statement, so logdet is read while the factor
  // is held.
  return factorize(Ai, Aj, Ax, nnz, n).numeric->logdet;
}

ResultArray selinv_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, int64_t n) {
  const int64_t nnz = checked_nnz(Ai, Aj, Ax);
  OwnedBuffer out(nnz);
  Cholmod::Held f = factorize(Ai, Aj, Ax, nnz, n);
  raise_if_failed(selected_inverse(*f.pattern, *f.numeric, nnz, out.data));
  size_t shape[1] = {static_cast<size_t>(nnz)};
  return ResultArray(out.data, 1, shape, out.owner);
}

}  // namespace korvane
