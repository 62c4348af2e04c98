/*
 * Keeps the process's contexts in a table keyed by integer id; the table owns them and callers
 * hold the id. Opening fills in communicator, rank and size before the context is published.
 * Closing and abandoning first take the context out of the table, so later lookups find nothing,
 * then work on it under its own lock. The table's lock covers just the lookup or change, never MPI
 * or MUMPS work, so a long call on one context doesn't block lookups of another.
 */
#include "mpi/context.h"

#include <map>

namespace korvane::mpi {

namespace {

std::mutex& registry_lock() {
  static std::mutex lock;
  return lock;
}

std::map<int64_t, std::unique_ptr<Context>>& registry() {
  static auto* contexts = new std::map<int64_t, std::unique_ptr<Context>>();  // outlives exit-time callers
  return *contexts;
}

// The context of id, taken out of the registry (empty if there is none).
std::unique_ptr<Context> take_context(int64_t id) {
  std::lock_guard<std::mutex> lock(registry_lock());
  auto it = registry().find(id);
  if (it == registry().end()) return nullptr;
  std::unique_ptr<Context> context = std::move(it->second);
  registry().erase(it);
  return context;
}

}  // namespace

int64_t open_context(int64_t comm_handle) {
  auto context = std::make_unique<Context>();
  context->comm = reinterpret_cast<MPI_Comm>(comm_handle);  // Open MPI's handles are pointers
  MPI_Comm_rank(context->comm, &context->rank);
  MPI_Comm_size(context->comm, &context->size);
  std::lock_guard<std::mutex> lock(registry_lock());
  static int64_t next = 1;
  // Ids start at 1 and are not reused, so an id kept after its close finds nothing instead of a
  // newer context.
  const int64_t id = next++;
  registry()[id] = std::move(context);
  return id;
}

void close_context(int64_t id) {
  std::unique_ptr<Context> context = take_context(id);
  if (!context) return;
  // Declared after context, so it unlocks before the context and the mutex inside it are
  // destroyed.
  std::lock_guard<std::mutex> lock(context->lock);
  context->clear();  // collective: every rank closes the same context
}

void abandon_context(int64_t id) {
  std::unique_ptr<Context> context = take_context(id);
  if (!context) return;
  std::lock_guard<std::mutex> lock(context->lock);
  // With live false, an instance's destructor would skip the collective JOB=-2.
  for (auto& inst : context->real) inst->live = false;
  for (auto& inst : context->complex) inst->live = false;
  context.release();  // its communicator may have a request outstanding
}

void clear_context(int64_t id) {
  if (Context* context = find_context(id)) {
    std::lock_guard<std::mutex> lock(context->lock);
    context->clear();
  }
}

void set_context_capacity(int64_t id, int64_t capacity) {
  if (Context* context = find_context(id)) {
    std::lock_guard<std::mutex> lock(context->lock);
    // The limit holds per value type and is at least 1. Eviction takes the least recently used
    // from the back: with four real instances and capacity 2, the last two go. Each removal runs
    // JOB=-2, so the ranks must pass the same capacity.
    context->capacity = static_cast<size_t>(capacity < 1 ? 1 : capacity);
    while (context->real.size() > context->capacity) context->real.pop_back();
    while (context->complex.size() > context->capacity) context->complex.pop_back();
  }
}

Context* find_context(int64_t id) {
  std::lock_guard<std::mutex> lock(registry_lock());
  auto it = registry().find(id);
  return it == registry().end() ? nullptr : it->second.get();
}

int64_t context_instances(int64_t id) {
  Context* context = find_context(id);
  if (!context) return -1;
  std::lock_guard<std::mutex> lock(context->lock);
  return static_cast<int64_t>(context->real.size() + context->complex.size());
}

std::string library_version() {
  char text[MPI_MAX_LIBRARY_VERSION_STRING];
  int length = 0;
  MPI_Get_library_version(text, &length);
  return std::string(text, length);
}

}  // namespace korvane::mpi
