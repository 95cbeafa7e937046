#pragma once

#include <vector>

#include "NimbrelProtocol/Models/SessionInfo.hpp"
#include "Platform/SortByIndex.hpp"

namespace nimbrel {

// Chats newest activity first, chats of equal time in the order they had; each chat moves at
// most once.
inline void sortNewestFirst(std::vector<SessionInfo>& chats) {
  stableSortByIndex(chats, [](const SessionInfo& a, const SessionInfo& b) {
    return a.lastActivityAt > b.lastActivityAt;
  });
}

}  // namespace nimbrel
