/*
 * Derives a chat's state from the last entry of its transcript, the age of its files and a few
 * flags, then orders chats by that state. The verdict of activity is meant to pass through
 * liveActivity, which revises only an idle one, while deadlines repeats the same age limits to
 * tell when to ask again. Separately, arrivals condenses the list of moves into a map that
 * accountStops uses to decide which usage-limit stops count.
 */
#include "NimbrelCore/Transcripts/ChatActivity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/SortByIndex.hpp"

namespace nimbrel::ChatActivity {
namespace {

using Last = TranscriptTail::Last;

// A missing date is never young. The limit itself is excluded: at an age of exactly 30 s, a 30 s
// check already fails.
bool youngerThan(std::optional<Date> date, double seconds, Date now) {
  return date && now - *date < seconds;
}

// A time that cannot be compared sorts as the oldest.
double sortable(Date date) {
  // NaN compares false with everything, so left as it is it would tie with every date and give the
  // sort an inconsistent order.
  return std::isnan(date.seconds) ? -std::numeric_limits<double>::infinity() : date.seconds;
}

}  // namespace

bool waitingOnModel(Last last) {
  return last == Last::userPrompt || last == Last::toolResult || last == Last::assistantTool;
}

bool turnOver(Last last) {
  return last == Last::assistantDone || last == Last::apiError || last == Last::rateLimited;
}

Activity activity(const SessionInfo& session, const TranscriptTail& tail,
                  std::optional<Date> transcriptMtime, std::optional<Date> agentWrite, Date now) {
  // The order of the checks decides: a transcript written 5 s ago that ends in a usage-limit stop
  // is failed, not working, even with a permission pending.
  if (tail.last == Last::rateLimited) return Activity::failed;
  if (session.hasPendingPermission) return Activity::waiting;
  if (youngerThan(transcriptMtime, 30, now)) return Activity::working;
  if (youngerThan(agentWrite, 600, now)) return Activity::working;
  if (waitingOnModel(tail.last) && youngerThan(tail.lastAt, 600, now)) return Activity::working;
  return Activity::idle;
}

Activity liveActivity(Activity activity, const TranscriptTail& tail, bool live, bool registryIdle,
                      bool registryBusy, Date now) {
  if (activity != Activity::idle) return activity;
  // An ended turn outranks the registry: a busy entry no longer makes the chat working.
  if (turnOver(tail.last)) return Activity::idle;
  if (live && !registryIdle && youngerThan(tail.lastAt, 1800, now)) return Activity::working;
  return registryBusy ? Activity::working : Activity::idle;
}

std::vector<Date> deadlines(const TranscriptTail& tail, std::optional<Date> transcriptMtime,
                            bool live, Date now) {
  std::vector<Date> result;
  // The limits here must match those in activity. Written at 100 and asked at 110, this wakes at
  // 130.05, when the 30 s check has just turned false.
  if (youngerThan(transcriptMtime, 30, now)) result.push_back(*transcriptMtime + 30.05);
  if (waitingOnModel(tail.last) && youngerThan(tail.lastAt, 600, now)) {
    result.push_back(*tail.lastAt + 600.05);
  }
  if (live && tail.last == Last::assistantTool) {
    if (transcriptMtime) {
      result.push_back(*transcriptMtime + 1.05);
      result.push_back(*transcriptMtime + 4.05);
    }
    if (tail.lastAt) {
      result.push_back(*tail.lastAt + 20.05);
      result.push_back(*tail.lastAt + 25.05);
    }
  }
  return result;
}

Arrivals arrivals(const std::vector<PendingMove>& moves) {
  Arrivals result;
  for (const auto& move : moves) {
    if (move.status != PendingMove::Status::done || move.undoOf || !move.finishedAt) continue;
    // A move between two profiles of the same account and organisation is no arrival.
    if (move.from.accountUuid == move.to.accountUuid && move.from.orgUuid == move.to.orgUuid) {
      continue;
    }
    auto found = result.find(move.sessionId);
    if (found != result.end() && found->second.at >= *move.finishedAt) continue;
    result[move.sessionId] = Arrival{move.to.profileId, *move.finishedAt};
  }
  return result;
}

std::vector<RateLimitHit> accountStops(const std::vector<SessionInfo>& chats,
                                       const std::vector<const TranscriptTail*>& tails,
                                       const Arrivals& arrivals,
                                       const std::vector<std::string>& memberIds) {
  std::vector<RateLimitHit> result;
  const size_t count = std::min(chats.size(), tails.size());
  for (size_t i = 0; i < count; ++i) {
    const auto& hit = tails[i]->lastRateLimit;
    if (!hit) continue;
    auto arrival = arrivals.find(chats[i].id);
    // With an arrival at 200 in a member profile, a stop at 150 is skipped and one at 200 counts.
    // An arrival in any other profile excludes nothing.
    if (arrival != arrivals.end() && hit->at < arrival->second.at &&
        std::find(memberIds.begin(), memberIds.end(), arrival->second.profileId) !=
            memberIds.end()) {
      continue;
    }
    result.push_back(*hit);
  }
  return result;
}

int rank(Activity activity) {
  switch (activity) {
    case Activity::working:
      return 0;
    case Activity::waiting:
      return 1;
    case Activity::failed:
      return 2;
    case Activity::idle:
      return 3;
  }
  return 3;
}

bool comesBefore(Activity a, Date aAt, Activity b, Date bAt) {
  if (rank(a) != rank(b)) return rank(a) < rank(b);
  return sortable(aAt) > sortable(bAt);
}

void sortByActivity(std::vector<SessionStatus>& statuses) {
  stableSortByIndex(statuses, [](const SessionStatus& a, const SessionStatus& b) {
    return comesBefore(a.activity, a.info.lastActivityAt, b.activity, b.info.lastActivityAt);
  });
}

}  // namespace nimbrel::ChatActivity
