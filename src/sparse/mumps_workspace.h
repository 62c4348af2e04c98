// MUMPS's main workspace S (the factors and the stack of contribution
// blocks), owned by korvane's instance and kept from one factorization to
// the next (MUMPS's WK_USER). MUMPS left alone frees S and allocates it
// afresh at every JOB=2, from mmap since it is large: every page then faults
// again as it is zeroed (a 40^3 LU on one rank: 75,000 faults and 0.13 s of
// system time per refactorization, 10-15% of its time; a KKT n = 50k LDL':
// 0.109 s a refactorization against 0.087 with the workspace kept), where a
// process whose heap happens to hold a free block that large reuses it. Raw
// memory: pages never touched stay out of the resident set, as with MUMPS's
// own relaxation. The solves read the factors there: the workspace lives as
// long as the instance's factorization.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "sparse/mumps_library.h"

namespace korvane {

template <class S>
class MumpsWorkspace {
 public:
  // The analysis' estimate of S, INFO(8) (negative: millions of entries),
  // which holds ICNTL(14)'s relaxation: the size MUMPS would take.
  template <class Struct>
  void want_analysed(const Struct& id) {
    wanted_ = id.info[7] < 0 ? -int64_t{1000000} * id.info[7] : id.info[7];
  }

  // After JOB=2 ran out of workspace (status s; INFO(2) of a -9: the entries
  // it lacked), asks for at least twice as much.
  template <class Struct>
  void want_more(const Struct& id, int s) {
    const int64_t lacking = s == -9 && id.info[1] > 0 ? id.info[1] : 0;
    wanted_ = std::max(2 * wanted_, wanted_ + lacking);
  }

  // Hands MUMPS the workspace for JOB=2, grown to the wanted size. LWK_USER
  // is a 32-bit count: beyond it, without an estimate, or if the allocation
  // fails, MUMPS allocates S itself.
  template <class Struct>
  void provide(Struct& id) {
    id.wk_user = nullptr;
    id.lwk_user = 0;
    if (wanted_ <= 0 || wanted_ > std::numeric_limits<int32_t>::max()) {
      release();
      return;
    }
    if (entries_ < wanted_) {
      release();  // the old one first: never both at once
      block_.reset(static_cast<S*>(std::malloc(static_cast<size_t>(wanted_) * sizeof(S))));
      if (!block_) return;
      entries_ = wanted_;
    }
    id.wk_user = reinterpret_cast<typename MumpsLib<S>::Value*>(block_.get());
    id.lwk_user = static_cast<int>(entries_);
  }

 private:
  struct Free {
    void operator()(S* p) const { std::free(p); }
  };
  void release() {
    block_.reset();
    entries_ = 0;
  }
  std::unique_ptr<S, Free> block_;
  int64_t entries_ = 0;  // allocated
  int64_t wanted_ = 0;   // the analysis' estimate, relaxed (doubled on a shortage)
};

}  // namespace korvane
