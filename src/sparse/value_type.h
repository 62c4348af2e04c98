// Value types: what a call's values and right-hand sides hold (Scalar), what
// the library computes in (Wide: SuiteSparse has double and complex double
// only), and the conversions between them at a handler's edges.
#pragma once
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "xla/ffi/api/ffi.h"

namespace korvane {

namespace ffi = xla::ffi;

using Complex = std::complex<double>;
using ComplexF = std::complex<float>;

template <class T>
struct ValueType;
template <>
struct ValueType<double> {
  using Wide = double;
  using Real = double;
  static constexpr ffi::DataType kDtype = ffi::DataType::F64;
  static constexpr ffi::DataType kRealDtype = ffi::DataType::F64;
};
template <>
struct ValueType<float> {
  using Wide = double;
  using Real = float;
  static constexpr ffi::DataType kDtype = ffi::DataType::F32;
  static constexpr ffi::DataType kRealDtype = ffi::DataType::F32;
};
template <>
struct ValueType<Complex> {
  using Wide = Complex;
  using Real = double;
  static constexpr ffi::DataType kDtype = ffi::DataType::C128;
  static constexpr ffi::DataType kRealDtype = ffi::DataType::F64;
};
template <>
struct ValueType<ComplexF> {
  using Wide = Complex;
  using Real = float;
  static constexpr ffi::DataType kDtype = ffi::DataType::C64;
  static constexpr ffi::DataType kRealDtype = ffi::DataType::F32;
};

// NumPy's name of a value type.
constexpr const char* dtype_name(ffi::DataType t) {
  switch (t) {
    case ffi::DataType::F32: return "float32";
    case ffi::DataType::F64: return "float64";
    case ffi::DataType::C64: return "complex64";
    case ffi::DataType::C128: return "complex128";
    default: return "unknown";
  }
}

template <class T>
constexpr bool kIsComplex = false;
template <class T>
constexpr bool kIsComplex<std::complex<T>> = true;

// conj for complex values, the identity for real ones.
inline double conj_of(double v) { return v; }
inline Complex conj_of(const Complex& v) { return std::conj(v); }
inline double real_of(double v) { return v; }
inline double real_of(const Complex& v) { return v.real(); }
inline double magnitude_of(double v) { return std::fabs(v); }
inline double magnitude_of(const Complex& v) { return std::abs(v); }

// The count values at p in the library's type W: p itself when T is W, else
// a widened copy in store (exact: float to double loses nothing).
template <class W, class T>
const W* widen(const T* p, int64_t count, std::vector<W>& store) {
  if constexpr (std::is_same_v<T, W>) {
    return p;
  } else {
    store.resize(count > 0 ? count : 0);
    for (int64_t i = 0; i < count; ++i) store[i] = static_cast<W>(p[i]);
    return store.data();
  }
}

// A result written in the library's type W and rounded to the call's type T
// by commit(); when T is W the library writes the result in place.
template <class W, class T>
class WideOut {
 public:
  WideOut(T* dst, int64_t count) : dst_(dst), count_(count) {
    if constexpr (!std::is_same_v<T, W>) store_.resize(count > 0 ? count : 0);
  }
  W* data() {
    if constexpr (std::is_same_v<T, W>) {
      return dst_;
    } else {
      return store_.data();
    }
  }
  void commit() {
    if constexpr (!std::is_same_v<T, W>)
      for (int64_t i = 0; i < count_; ++i) dst_[i] = static_cast<T>(store_[i]);
  }

 private:
  T* dst_;
  int64_t count_;
  std::vector<W> store_;
};

// A narrower value type served by engine E (which computes in Wide): the
// same caches, registry and steps, with values, right-hand sides and results
// converted at the handler's edges. The caches key on the widened values,
// which map one to one onto the narrow ones.
template <class E, class T>
struct Narrowed : E {
  using Scalar = T;
  static constexpr ffi::DataType kDtype = ValueType<T>::kDtype;
  static constexpr ffi::DataType kRealDtype = ValueType<T>::kRealDtype;
};

}  // namespace korvane
