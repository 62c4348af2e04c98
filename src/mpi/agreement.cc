/*
 * Makes the ranks of a context agree on a call before it goes ahead, so that a mismatch becomes
 * one error they share. agree() packs a rank's call number, description hash, matrix order,
 * verdict and share hashes into a single reduction. When that shows a difference or a refusal,
 * disagreement() makes a second, costlier exchange of the texts to word the error. Both steps are
 * collective: ranks that complete the reduction read the same result and so take the same branch.
 * The context carries the call counter and, once closed by a mismatch, the message that later
 * calls return.
 */
#include "mpi/agreement.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "sparse/hash.h"

namespace korvane::mpi {

namespace {

constexpr const char* kPrefix = "korvane(mumps-mpi): ";
constexpr const char* kSameCalls = "; every rank must make the same korvane.mpi calls in the same order";

// MAX over ranks of each field, except the two hashes, which are XORed (so
// they describe every rank's share). A field v is sent with -v beside it:
// all ranks agree on v when max(v) == -max(-v).
enum Field { kSeq, kSeqNeg, kSignature, kSignatureNeg, kOrder, kOrderNeg, kBad, kPattern, kValues, kFields };

void agree_op(void* in, void* inout, int* len, MPI_Datatype*) {
  auto* a = static_cast<int64_t*>(in);
  auto* b = static_cast<int64_t*>(inout);
  for (int i = 0; i < *len; ++i) {
    const int f = i % kFields;
    b[i] = (f == kPattern || f == kValues) ? (a[i] ^ b[i]) : std::max(a[i], b[i]);
  }
}

// Created on the first call and reused by later ones. Declaring it commutative lets MPI combine
// ranks in any order, which suits both max and XOR.
MPI_Op agreement_op() {
  static MPI_Op op = [] {
    MPI_Op made;
    MPI_Op_create(&agree_op, /*commute=*/1, &made);
    return made;
  }();
  return op;
}

std::string bad_message(int64_t bad, int64_t n) {
  // The code sits in the high 32 bits and the rank in the low ones, so the max picks the highest
  // code first, then the highest rank: code 2 from rank 3 beats code 1 from rank 5.
  const int64_t code = bad >> 32, rank = bad & 0xffffffff;
  const std::string where = " (on rank " + std::to_string(rank) + ")";
  switch (code) {
    case kIndex:
      return std::string(kPrefix) + "COO index out of range: every index must lie in [0, " + std::to_string(n) +
             ")" + where;
    case kShape:
      return std::string(kPrefix) + "Ai, Aj and Ax must have one length, and the order n lie in [0, 2^31)" + where;
    case kBelowDiagonal:
      return std::string(kPrefix) +
             "an entry lies below the diagonal: the symmetric kinds read the upper triangle, given in shares "
             "that add (pass lower=True for the lower one)" + where;
    default:
      return std::string(kPrefix) + "matrix values contain NaN or Inf" + where;
  }
}

// Every rank's sequence number, order, verdict, description and refusal, and
// the one message they all raise: a refusal first (the lowest rank's), then
// the first field in which some rank differs from rank 0.
std::string disagreement(Context& c, int64_t seq, std::string_view call, int64_t n, std::string_view refusal,
                         bool& closing) {
  // Both strings travel as one, split again at the first NUL, so the call description itself must
  // not contain one.
  std::string text(call);
  text.push_back('\0');
  text.append(refusal);
  const int64_t mine[3] = {seq, n, static_cast<int64_t>(text.size())};
  std::vector<int64_t> all(3 * c.size);
  MPI_Allgather(mine, 3, MPI_INT64_T, all.data(), 3, MPI_INT64_T, c.comm);
  // Offsets are running sums of the lengths: 5, 8 and 6 give 0, 5, 13 and 19, the last being the
  // total to receive.
  std::vector<int> counts(c.size), displ(c.size + 1, 0);
  for (int r = 0; r < c.size; ++r) counts[r] = static_cast<int>(all[3 * r + 2]);
  for (int r = 0; r < c.size; ++r) displ[r + 1] = displ[r] + counts[r];
  std::vector<char> texts(std::max(displ[c.size], 1));
  MPI_Allgatherv(text.data(), static_cast<int>(text.size()), MPI_CHAR, texts.data(), counts.data(), displ.data(),
                 MPI_CHAR, c.comm);
  std::vector<std::string> calls(c.size), refusals(c.size);
  for (int r = 0; r < c.size; ++r) {
    const std::string t(texts.data() + displ[r], counts[r]);
    const size_t cut = t.find('\0');
    calls[r] = t.substr(0, cut);
    refusals[r] = cut == std::string::npos ? "" : t.substr(cut + 1);
    closing = closing || calls[r] == "close()";
  }
  for (int r = 0; r < c.size; ++r)
    if (!refusals[r].empty()) return refusals[r] + " (on rank " + std::to_string(r) + ")";
  const auto rank = [](int r) { return "rank " + std::to_string(r); };
  for (int r = 1; r < c.size; ++r)
    if (all[3 * r] != all[0])
      return std::string(kPrefix) + "the ranks made different numbers of calls on this context (" + rank(r) + ": " +
             std::to_string(all[3 * r]) + ", rank 0: " + std::to_string(all[0]) + ")" + kSameCalls;
  // The name before the parenthesis is compared first, then n, then the full description, so ranks
  // that differ in n get the message about n rather than the one about different calls.
  const auto operation = [&](int r) { return calls[r].substr(0, calls[r].find('(')); };
  const auto different = [&](int r) {
    return std::string(kPrefix) + "the ranks made different calls: " + rank(r) + " calls " + calls[r] +
           " where rank 0 calls " + calls[0] + kSameCalls + " (on several contexts, in the same order too)";
  };
  for (int r = 1; r < c.size; ++r)
    if (operation(r) != operation(0)) return different(r);
  for (int r = 1; r < c.size; ++r)
    if (all[3 * r + 1] != all[1])
      return std::string(kPrefix) + "the ranks disagree on the matrix order n: " + rank(r) + " has n = " +
             std::to_string(all[3 * r + 1]) + " where rank 0 has n = " + std::to_string(all[1]);
  for (int r = 1; r < c.size; ++r)
    if (calls[r] != calls[0]) return different(r);
  return std::string(kPrefix) + "the ranks disagree on a call";  // a hash collision of two descriptions
}

}  // namespace

ffi::ErrorOr<Agreed> agree(Context& c, std::string_view call, int64_t n, int64_t bad, uint64_t pattern,
                           uint64_t values, std::string_view refusal, double timeout) {
  // Returns before any communication and before the call counter moves.
  if (!c.broken.empty()) return invalid_argument(c.broken);
  // A refusing rank still joins the reduction, since the other ranks wait in it; its refusal
  // replaces its verdict.
  if (!refusal.empty()) bad = (int64_t{kRefused} << 32) | c.rank;
  // Heap buffers: a request given up on (timeout) may still write them.
  auto* f = new int64_t[2 * kFields]();
  int64_t* g = f + kFields;
  const int64_t seq = ++c.calls;
  // Dropping the lowest bit of the hash leaves a non-negative value, so negating it cannot
  // overflow.
  const auto sig = static_cast<int64_t>(hash_bytes(hash_detail::kSeed, call.data(), call.size()) >> 1);
  f[kSeq] = seq, f[kSeqNeg] = -seq, f[kSignature] = sig, f[kSignatureNeg] = -sig, f[kOrder] = n, f[kOrderNeg] = -n;
  f[kBad] = bad;
  f[kPattern] = static_cast<int64_t>(pattern);
  f[kValues] = static_cast<int64_t>(values);
  MPI_Request request;
  if (MPI_Iallreduce(f, g, kFields, MPI_INT64_T, agreement_op(), c.comm, &request) != MPI_SUCCESS) {
    delete[] f;
    return internal_error(std::string(kPrefix) + "MPI_Iallreduce failed");
  }
  // A timeout of zero or less waits without limit. Otherwise the request is polled about every
  // millisecond, and completion is tested before the deadline.
  if (timeout > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (int done = 0;;) {
      MPI_Test(&request, &done, MPI_STATUS_IGNORE);
      if (done) break;
      if (std::chrono::steady_clock::now() > deadline)  // f stays allocated: MPI may still write it
        return invalid_argument(std::string(kTimedOut) + " after " + std::to_string(timeout) +
                                " s waiting for the other ranks to close the context");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else {
    MPI_Wait(&request, MPI_STATUS_IGNORE);
  }
  const std::vector<int64_t> out(g, g + kFields);
  delete[] f;
  // If two ranks send sequence numbers 7 and 8, the maxima are 8 and -7, and 8 != 7 reveals the
  // difference.
  const bool differ = out[kSeq] != -out[kSeqNeg] || out[kSignature] != -out[kSignatureNeg] ||
                      out[kOrder] != -out[kOrderNeg] || (out[kBad] >> 32) == kRefused;
  if (differ) {
    bool closing = false;
    std::string message = disagreement(c, seq, call, n, refusal, closing);
    // A rank closed the context: it is gone on every rank (no rank waits
    // for another in a later call or close on it).
    if (closing) c.broken = message + "; the context is closed";
    return invalid_argument(message);
  }
  // Reached only when the ranks agree on n, so the range quoted in the message holds for each of
  // them.
  if (out[kBad] != kNone) return invalid_argument(bad_message(out[kBad], n));
  return Agreed{static_cast<uint64_t>(out[kPattern]), static_cast<uint64_t>(out[kValues])};
}

}  // namespace korvane::mpi
