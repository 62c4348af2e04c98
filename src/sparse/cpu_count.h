// The CPUs this process may use, the default for every thread count.
//
// The hardware's count says how many cores the machine has, not how many
// the process may run on: taskset and a container's cpuset narrow the
// affinity mask, and a container's CPU quota (cgroup cpu.max, or v1's
// cpu.cfs_quota_us over cpu.cfs_period_us) caps the time it gets. Threads
// beyond the fewer of the two only take turns on the same CPUs.
#pragma once
#include <cstdint>
#include <string>

namespace korvane {

// The CPUs in the affinity mask and the cgroup quota allows, the fewer of
// the two, at least 1; read once per process.
uint32_t available_cpus();

// CPUs a quota of `quota` per `period` allows, rounded up; 0 when there is
// no limit (a negative quota, or a period that is not positive).
int64_t cpus_of_quota(int64_t quota, int64_t period);
// The same from cgroup v2's cpu.max ("max 100000", "150000 100000").
int64_t cpus_of_cpu_max(const std::string& text);

}  // namespace korvane
