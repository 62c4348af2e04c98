// METIS calls on several threads at once: each thread its own random
// stream, and the signal dispositions METIS changes put back.
#pragma once
#include <mutex>

namespace korvane {

// METIS draws from the C library's one random stream (it seeds it with
// srand at every call, then calls rand). Rebinds libmetis's imported rand
// and srand, once per process, to a stream per thread that gives exactly the
// sequence libc's would give one thread, so that concurrent METIS calls give
// the orderings each gives alone. False where that could not be done (no
// shared libmetis in the process, another C library or relocation format):
// METIS calls then run one at a time under metis_mutex().
bool metis_streams_per_thread();
std::mutex& metis_mutex();

// Every METIS call saves SIGABRT's and SIGTERM's dispositions, installs its
// own handler and restores what it saved with signal(), which gives back the
// handler with one-shot flags; two overlapping calls can leave METIS's
// handler installed for good. While any MetisSignals lives, METIS calls may
// overlap; the first one in saves both dispositions (sigaction, flags
// included), the last one out restores them.
class MetisSignals {
 public:
  MetisSignals();
  ~MetisSignals();
  MetisSignals(const MetisSignals&) = delete;
  MetisSignals& operator=(const MetisSignals&) = delete;
};

// Holds metis_mutex() only where the streams are shared.
class MetisTurn {
 public:
  MetisTurn();
 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace korvane
