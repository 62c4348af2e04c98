#include "cholmod/blas_sections.h"

#include <condition_variable>
#include <mutex>

namespace korvane {

namespace {

struct Sections {
  std::mutex mutex;
  std::condition_variable changed;
  int readers = 0;
  bool writer = false;
};

Sections& sections() {
  static Sections s;
  return s;
}

thread_local int reading = 0;  // this thread's open readers

}  // namespace

BlasReader::BlasReader() {
  // A reader inside another on this thread (or a reader whose thread's
  // outer one is open) goes in at once: a writer never runs beside either.
  if (reading++ > 0) return;
  Sections& s = sections();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.changed.wait(lock, [&] { return !s.writer; });
  ++s.readers;
}

BlasReader::~BlasReader() {
  if (--reading > 0) return;
  Sections& s = sections();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (--s.readers == 0) s.changed.notify_all();
}

BlasWriter::BlasWriter() {
  if (reading > 0) return;
  Sections& s = sections();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.changed.wait(lock, [&] { return !s.writer && s.readers == 0; });
  s.writer = true;
  held_ = true;
}

BlasWriter::~BlasWriter() {
  if (!held_) return;
  Sections& s = sections();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.writer = false;
  s.changed.notify_all();
}

}  // namespace korvane
