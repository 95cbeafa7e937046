#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

#include "NimbrelProtocol/Models/SessionInfo.hpp"

namespace nimbrel {

// Chats newest activity first, chats of equal time in the order they had. The order is found
// on positions, so each chat is moved once instead of at every step of the sort; chats
// already in order are left where they are.
inline void sortNewestFirst(std::vector<SessionInfo>& chats) {
  const auto newer = [](const SessionInfo& a, const SessionInfo& b) {
    return a.lastActivityAt > b.lastActivityAt;
  };
  if (std::is_sorted(chats.begin(), chats.end(), newer)) return;
  std::vector<std::size_t> order(chats.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return chats[a].lastActivityAt > chats[b].lastActivityAt;
  });
  std::vector<SessionInfo> sorted;
  sorted.reserve(chats.size());
  for (std::size_t at : order) sorted.push_back(std::move(chats[at]));
  chats = std::move(sorted);
}

}  // namespace nimbrel
