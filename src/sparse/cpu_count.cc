#include "sparse/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace korvane {

int64_t cpus_of_quota(int64_t quota, int64_t period) {
  if (quota < 0 || period <= 0) return 0;
  return std::max<int64_t>(1, (quota + period - 1) / period);
}

int64_t cpus_of_cpu_max(const std::string& text) {
  std::istringstream in(text);
  std::string quota;
  int64_t period = 0;
  if (!(in >> quota >> period) || quota == "max") return 0;
  char* end = nullptr;
  const long long q = std::strtoll(quota.c_str(), &end, 10);
  if (end == quota.c_str() || *end) return 0;
  return cpus_of_quota(q, period);
}

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int64_t read_number(const std::string& path, int64_t otherwise) {
  std::ifstream in(path);
  int64_t v;
  return in >> v ? v : otherwise;
}

uint32_t affinity_cpus() {
  // The mask may be wider than the static cpu_set_t on machines with very many CPUs.
  for (int size = CPU_SETSIZE; size <= (1 << 16); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const int got = sched_getaffinity(0, bytes, set);
    const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (got == 0) return count > 0 ? static_cast<uint32_t>(count) : 1;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

bool has_word(const std::string& list, const std::string& word) {
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ','))
    if (item == word) return true;
  return false;
}

// The directory of this process's cgroup for one hierarchy (v2: the unified
// one; v1: the one with the cpu controller), and its mount point.
struct CgroupDir {
  std::string mount, dir;
};

bool find_cgroup(bool v2, CgroupDir& out) {
  std::string path;
  {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
      // id:controllers:path
      const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      const std::string controllers = line.substr(a + 1, b - a - 1);
      if (v2 ? (line.compare(0, a, "0") == 0 && controllers.empty()) : has_word(controllers, "cpu")) {
        path = line.substr(b + 1);
        break;
      }
    }
  }
  if (path.empty()) return false;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent dev root mount options [optional...] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, dev, root, mount, word;
    if (!(fields >> id >> parent >> dev >> root >> mount)) continue;
    while (fields >> word && word != "-") {
    }
    std::string type, source, options;
    if (!(fields >> type >> source >> options)) continue;
    if (v2 ? type != "cgroup2" : (type != "cgroup" || !has_word(options, "cpu"))) continue;
    out.mount = mount;
    // The mount shows the hierarchy from `root` on (a container sees its own
    // cgroup as "/"); a path outside it is not visible: use the mount itself.
    std::string rel;
    if (root == "/") rel = path;
    else if (path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/'))
      rel = path.substr(root.size());
    out.dir = mount + (rel == "/" ? "" : rel);
    if (!std::ifstream(out.dir + (v2 ? "/cpu.max" : "/cpu.cfs_quota_us"))) out.dir = mount;
    return true;
  }
  return false;
}

// The tightest quota on the way from the process's cgroup up to the mount
// (a parent's quota caps its children); 0 for none.
int64_t quota_cpus() {
  int64_t best = 0;
  for (bool v2 : {true, false}) {
    CgroupDir cg;
    if (!find_cgroup(v2, cg)) continue;
    for (std::string dir = cg.dir;;) {
      const int64_t c = v2 ? cpus_of_cpu_max(read_all(dir + "/cpu.max"))
                           : cpus_of_quota(read_number(dir + "/cpu.cfs_quota_us", -1),
                                           read_number(dir + "/cpu.cfs_period_us", 0));
      if (c > 0) best = best == 0 ? c : std::min(best, c);
      const size_t slash = dir.rfind('/');
      if (dir.size() <= cg.mount.size() || slash == std::string::npos || slash < cg.mount.size()) break;
      dir.resize(std::max(slash, cg.mount.size()));
    }
  }
  return best;
}

}  // namespace

uint32_t available_cpus() {
  static const uint32_t cpus = [] {
    uint32_t n = affinity_cpus();
    const int64_t quota = quota_cpus();
    if (quota > 0 && quota < n) n = static_cast<uint32_t>(quota);
    return n;
  }();
  return cpus;
}

}  // namespace korvane
