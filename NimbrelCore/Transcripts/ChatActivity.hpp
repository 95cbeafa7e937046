#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/PendingMove.hpp"
#include "NimbrelProtocol/Models/SessionInfo.hpp"
#include "NimbrelProtocol/Models/SessionStatus.hpp"
#include "NimbrelProtocol/Models/TranscriptTail.hpp"

// What a chat is doing, read from what it leaves behind, and the moments at which that verdict
// changes by the passing of time alone. Pure functions: every input, the time included, is
// passed in. Ages are `now` minus a date; a date in the future counts as recent.
namespace nimbrel::ChatActivity {

using Activity = SessionStatus::Activity;

// The turn is not finished: the last entry is a prompt, a tool result or a tool call.
bool waitingOnModel(TranscriptTail::Last last);
// The turn ended: a reply, an API error or a usage-limit stop.
bool turnOver(TranscriptTail::Last last);

// `transcriptMtime` is the later of the transcript's write and the last subagent write;
// `agentWrite` is the last subagent write alone.
Activity activity(const SessionInfo& session, const TranscriptTail& tail,
                  std::optional<Date> transcriptMtime, std::optional<Date> agentWrite, Date now);

// Turns an idle verdict into working while a running process or the session registry says so.
// `live`: a Claude Code process for the chat runs; `registryIdle`: an interactive registry entry
// says "idle"; `registryBusy`: the registry entry says "busy".
Activity liveActivity(Activity activity, const TranscriptTail& tail, bool live, bool registryIdle,
                      bool registryBusy, Date now);

// The wake-ups, 0.05 s after each threshold, at which `activity` or the waiting-prompt check
// may decide differently. `live`: the process id of the chat's Claude Code process is known.
// The tool-call wake-ups may already lie in the past.
std::vector<Date> deadlines(const TranscriptTail& tail, std::optional<Date> transcriptMtime,
                            bool live, Date now);

// The latest move of a chat into another account.
struct Arrival {
  std::string profileId;  // the profile the chat was moved into
  Date at;                // when that move finished

  bool operator==(const Arrival&) const = default;
};
using Arrivals = std::map<std::string, Arrival>;  // by chat id

// Finished moves that changed account or organisation, undos left out; per chat the latest
// (the earlier move in the list on equal times).
Arrivals arrivals(const std::vector<PendingMove>& moves);

// The usage-limit stops of an account's chats (paired by position with their tails) that count
// for the account, in chat order: a stop written before the chat arrived in one of the
// account's member profiles does not.
std::vector<RateLimitHit> accountStops(const std::vector<SessionInfo>& chats,
                                       const std::vector<const TranscriptTail*>& tails,
                                       const Arrivals& arrivals,
                                       const std::vector<std::string>& memberIds);

// working 0, waiting 1, failed 2, idle 3.
int rank(Activity activity);
// Whether a chat doing `a`, last active at `aAt`, comes before one doing `b`, last active at
// `bAt`: lower rank first, then newest first; a time that cannot be compared is the oldest.
bool comesBefore(Activity a, Date aAt, Activity b, Date bAt);
// Stable, in the order of comesBefore.
void sortByActivity(std::vector<SessionStatus>& statuses);

}  // namespace nimbrel::ChatActivity
