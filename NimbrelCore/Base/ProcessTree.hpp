#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "NimbrelProtocol/Date.hpp"

// Every process of the current user with its parent and start time.
namespace nimbrel::ProcessTree {

struct Proc {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  Date startedAt;

  bool operator==(const Proc&) const = default;
};

// In process-table order; empty when the table cannot be read.
std::vector<Proc> all();

// For each of `parents` with children in `procs`, the children's start times in list order.
std::map<std::int32_t, std::vector<Date>> childStarts(const std::set<std::int32_t>& parents,
                                                      const std::vector<Proc>& procs);

}  // namespace nimbrel::ProcessTree
