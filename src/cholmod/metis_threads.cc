/*
 * Gives each thread its own random stream for METIS by patching the relocation slots through which
 * libmetis calls rand and srand, and guards the signal dispositions around METIS calls. The patch
 * runs once, under the METIS mutex, and its outcome decides whether a MetisTurn locks that mutex
 * or leaves it free. Separately, a user count under its own mutex decides when MetisSignals saves
 * and restores SIGABRT and SIGTERM.
 */
#include "cholmod/metis_threads.h"

#include <link.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace korvane {

std::mutex& metis_mutex() {
  static std::mutex m;
  return m;
}

namespace {

#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__aarch64__))

// glibc's rand() is random(): an additive generator of type 3 on 128 bytes
// of state, started as by srandom(1). One such stream per thread.
struct Stream {
  // Once started, data holds pointers into state, so a Stream must stay where it is; the
  // thread_local instance does.
  random_data data;
  char state[128];
  bool started = false;
  // Seeding waits for the thread's first draw or seed, so a thread that draws before seeding gets
  // the sequence of seed 1.
  random_data& get() {
    if (!started) {
      std::memset(&data, 0, sizeof data);  // initstate_r reads the previous state pointer
      initstate_r(1, state, sizeof state, &data);
      started = true;
    }
    return data;
  }
};
thread_local Stream stream;

int thread_rand() {
  int32_t r = 0;
  random_r(&stream.get(), &r);
  return r;
}

// srandom_r needs a buffer already set up by initstate_r; get() sees to that.
void thread_srand(unsigned seed) { srandom_r(seed, &stream.get()); }

#if defined(__x86_64__)
constexpr uint32_t kJumpSlot = R_X86_64_JUMP_SLOT, kGlobDat = R_X86_64_GLOB_DAT;
#else
constexpr uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT, kGlobDat = R_AARCH64_GLOB_DAT;
#endif

struct Rebind {
  bool rand = false, srand = false;  // a slot of each rebound
  bool found = false, failed = false;
};

// Dynamic-section addresses: relocated by the loader on these targets, an
// offset from the object's base elsewhere.
ElfW(Addr) dynamic_address(ElfW(Addr) value, ElfW(Addr) base) { return value < base ? value + base : value; }

// Slots in the RELRO range were made read-only after loading, so a plain store there would fault;
// their page is opened for the store and closed again.
bool write_slot(void** slot, void* target, const dl_phdr_info* info) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(slot);
  bool relro = false;
  for (int k = 0; k < info->dlpi_phnum; ++k) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[k];
    const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_GNU_RELRO && at >= lo && at < lo + ph.p_memsz) relro = true;
  }
  if (!relro) {
    *slot = target;
    return true;
  }
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Clears the offset within the page, as mprotect needs an aligned start: with 4096-byte pages,
  // 0x12345678 becomes 0x12345000.
  void* start = reinterpret_cast<void*>(at & ~(page - 1));
  if (mprotect(start, page, PROT_READ | PROT_WRITE) != 0) return false;
  *slot = target;
  mprotect(start, page, PROT_READ);
  return true;
}

// Returning 0 moves dl_iterate_phdr on to the next object, 1 ends the search, so the first
// libmetis matched is the one patched.
int rebind_in(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<Rebind*>(data);
  if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libmetis.so")) return 0;
  out->found = true;
  const ElfW(Dyn)* dyn = nullptr;
  for (int k = 0; k < info->dlpi_phnum; ++k)
    if (info->dlpi_phdr[k].p_type == PT_DYNAMIC)
      dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[k].p_vaddr);
  if (!dyn) {
    out->failed = true;
    return 1;
  }
  ElfW(Addr) jmprel = 0, rela = 0, symtab = 0, strtab = 0;
  size_t jmprel_size = 0, rela_size = 0;
  ElfW(Sxword) pltrel = 0;
  // Tags may come in any order, so the addresses and sizes are all gathered before a table is
  // walked.
  for (; dyn->d_tag != DT_NULL; ++dyn) {
    switch (dyn->d_tag) {
      case DT_JMPREL: jmprel = dynamic_address(dyn->d_un.d_ptr, info->dlpi_addr); break;
      case DT_PLTRELSZ: jmprel_size = dyn->d_un.d_val; break;
      case DT_PLTREL: pltrel = static_cast<ElfW(Sxword)>(dyn->d_un.d_val); break;
      case DT_RELA: rela = dynamic_address(dyn->d_un.d_ptr, info->dlpi_addr); break;
      case DT_RELASZ: rela_size = dyn->d_un.d_val; break;
      case DT_SYMTAB: symtab = dynamic_address(dyn->d_un.d_ptr, info->dlpi_addr); break;
      case DT_STRTAB: strtab = dynamic_address(dyn->d_un.d_ptr, info->dlpi_addr); break;
      default: break;
    }
  }
  // Symbol names need both tables, and walk reads entries with explicit addends, so PLT
  // relocations of the other kind are refused.
  if (!symtab || !strtab || (jmprel && pltrel != DT_RELA)) {
    out->failed = true;
    return 1;
  }
  const auto* syms = reinterpret_cast<const ElfW(Sym)*>(symtab);
  const char* names = reinterpret_cast<const char*>(strtab);
  auto walk = [&](ElfW(Addr) table, size_t bytes) {
    const auto* r = reinterpret_cast<const ElfW(Rela)*>(table);
    for (size_t k = 0; table && k < bytes / sizeof(ElfW(Rela)); ++k) {
      const uint32_t type = ELF64_R_TYPE(r[k].r_info);
      // Calls through the PLT use jump slots, while calls or pointers through the GOT use the
      // other type; both must be redirected.
      if (type != kJumpSlot && type != kGlobDat) continue;
      const char* name = names + syms[ELF64_R_SYM(r[k].r_info)].st_name;
      const bool is_rand = std::strcmp(name, "rand") == 0, is_srand = std::strcmp(name, "srand") == 0;
      if (!is_rand && !is_srand) continue;
      void* target = is_rand ? reinterpret_cast<void*>(&thread_rand) : reinterpret_cast<void*>(&thread_srand);
      if (!write_slot(reinterpret_cast<void**>(info->dlpi_addr + r[k].r_offset), target, info)) {
        // The remaining slots are still tried, but one failure makes rebind_metis return false and
        // METIS calls take turns.
        out->failed = true;
        continue;
      }
      (is_rand ? out->rand : out->srand) = true;
    }
  };
  walk(jmprel, jmprel_size);
  walk(rela, rela_size);
  return 1;
}

bool rebind_metis() {
  // No METIS call of this process runs while the slots change.
  std::lock_guard<std::mutex> lock(metis_mutex());
  Rebind r;
  dl_iterate_phdr(rebind_in, &r);
  // Both functions rebound, or the draws would still mix streams.
  return r.found && !r.failed && r.rand && r.srand;
}

#else

bool rebind_metis() { return false; }

#endif

std::mutex signals_mutex;
int signals_users = 0;
struct sigaction saved_abrt, saved_term;

}  // namespace

bool metis_streams_per_thread() {
  static std::once_flag once;
  static bool rebound = false;
  std::call_once(once, [] { rebound = rebind_metis(); });
  return rebound;
}

MetisTurn::MetisTurn() : lock_(metis_mutex(), std::defer_lock) {
  // The question comes before the lock: the first call rebinds under this same non-recursive mutex
  // and would deadlock if it were already held.
  if (!metis_streams_per_thread()) lock_.lock();
}

MetisSignals::MetisSignals() {
  std::lock_guard<std::mutex> lock(signals_mutex);
  // Saving under the lock keeps a second thread from entering METIS before the original
  // dispositions are recorded.
  if (signals_users++ == 0) {
    sigaction(SIGABRT, nullptr, &saved_abrt);
    sigaction(SIGTERM, nullptr, &saved_term);
  }
}

MetisSignals::~MetisSignals() {
  std::lock_guard<std::mutex> lock(signals_mutex);
  // Restoring under the lock too means a newcomer cannot save METIS's handler as the original one.
  if (--signals_users == 0) {
    sigaction(SIGABRT, &saved_abrt, nullptr);
    sigaction(SIGTERM, &saved_term, nullptr);
  }
}

}  // namespace korvane
