#include "NimbrelProtocol/Models/AccountStatus.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {
namespace {

int activityRank(SessionStatus::Activity activity) {
  switch (activity) {
    case SessionStatus::Activity::working:
      return 0;
    case SessionStatus::Activity::waiting:
      return 1;
    case SessionStatus::Activity::failed:
      return 2;
    case SessionStatus::Activity::idle:
      return 3;
  }
  return 3;
}

// A time that cannot be compared sorts as the oldest.
double sortableSeconds(Date date) {
  return std::isnan(date.seconds) ? -std::numeric_limits<double>::infinity() : date.seconds;
}

}  // namespace

AccountState AccountStatus::stateFor(const std::optional<LimitKind>& limitKind,
                                     const std::vector<SessionStatus>& sessions, bool running) {
  if (limitKind) return AccountState::limited;
  const bool working = std::any_of(sessions.begin(), sessions.end(), [](const SessionStatus& s) {
    return s.activity == SessionStatus::Activity::working;
  });
  if (working) return AccountState::working;
  return running ? AccountState::free : AccountState::offline;
}

std::vector<SessionStatus> AccountStatus::mostRelevant(std::vector<SessionStatus> chats) {
  std::stable_sort(chats.begin(), chats.end(), [](const SessionStatus& a, const SessionStatus& b) {
    const int rankA = activityRank(a.activity);
    const int rankB = activityRank(b.activity);
    if (rankA != rankB) return rankA < rankB;
    return sortableSeconds(a.info.lastActivityAt) > sortableSeconds(b.info.lastActivityAt);
  });
  if (chats.size() > maxSessions) chats.erase(chats.begin() + maxSessions, chats.end());
  return chats;
}

NIMBREL_JSON_DEFINE(AccountStatus)

}  // namespace nimbrel
