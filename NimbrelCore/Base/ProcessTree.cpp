/*
 * Reduces the platform's process records to pid, parent and start time, and groups start times by
 * parent.
 */
#include "NimbrelCore/Base/ProcessTree.hpp"

#include "Platform/Processes.hpp"

namespace nimbrel::ProcessTree {

std::vector<Proc> all() {
  std::vector<Proc> result;
  for (const auto& listing : ownProcesses()) {
    const ProcessRecord& process = listing.record;
    result.push_back(Proc{static_cast<std::int32_t>(process.pid),
                          static_cast<std::int32_t>(process.ppid), Date{process.startedAt}});
  }
  return result;
}

std::map<std::int32_t, std::vector<Date>> childStarts(const std::set<std::int32_t>& parents,
                                                      const std::vector<Proc>& procs) {
  std::map<std::int32_t, std::vector<Date>> result;
  for (const auto& proc : procs) {
    // Only a match makes a key, so a childless parent is absent from the result. With parents {10}
    // and processes whose parents are 10, 20 and 10, key 10 gets the first and third start times.
    if (parents.count(proc.ppid)) result[proc.ppid].push_back(proc.startedAt);
  }
  return result;
}

}  // namespace nimbrel::ProcessTree
