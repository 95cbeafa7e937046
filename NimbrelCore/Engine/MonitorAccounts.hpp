#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "NimbrelCore/Desktop/ClaudeProcesses.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/AccountStatus.hpp"
#include "NimbrelProtocol/Models/ChatManage.hpp"
#include "NimbrelProtocol/Models/Limits.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "NimbrelProtocol/Models/SessionInfo.hpp"
#include "NimbrelProtocol/Models/SessionStatus.hpp"
#include "NimbrelProtocol/Models/TranscriptTail.hpp"

// The rules the poll applies to one account that depend on nothing but their inputs: which
// usage-limit stops count, whether and until when the account is limited, whether it runs,
// its state, and which of its chats it shows.
namespace nimbrel::MonitorAccounts {

// A usage-limit stop older than this no longer counts at all.
inline constexpr double recentHitSeconds = 691200;
// An idle chat last active this long ago or longer is not shown.
inline constexpr double idleHiddenAfterSeconds = 86400;
// A full forecast without a reset time limits only while its sample is younger than this.
inline constexpr double staleCapSampleSeconds = 1800;
// A running shell command that printed nothing for this long is idle.
inline constexpr double quietShellSeconds = 4;
// The most chats an account shows.
inline constexpr std::size_t shownChats = 10;

// The last non-empty part of an account id split at "/"; nothing when it has none.
std::optional<std::string> organisation(const std::optional<std::string>& accountId);

struct Hits {
  std::vector<RateLimitHit> recent;  // younger than recentHitSeconds: what the forecasts see
  std::vector<RateLimitHit> active;  // recent, after the last success, resetting after now
};
// The account's stops sorted into recent and active ones, keeping their order.
Hits hits(const std::vector<RateLimitHit>& stops, Date lastSuccess, Date now);

// At or above 100 % and either resetting after `now`, or, without a reset time, sampled less
// than staleCapSampleSeconds ago.
bool showsLimitReached(const LimitForecast& forecast, Date now);

struct Limit {
  std::optional<Date> until;
  std::optional<LimitKind> kind;

  bool operator==(const Limit&) const = default;
};
// The active stop that resets last (the first of equals); without one the weekly forecast,
// then the five-hour one, when it shows the limit reached.
Limit limit(const std::vector<RateLimitHit>& active, const LimitForecast& fiveHour,
            const LimitForecast& weekly, Date now);

struct Running {
  bool running = false;
  std::optional<std::int32_t> pid;

  bool operator==(const Running&) const = default;
};
// The desktop app serving the primary profile, else the first desktop member it serves;
// without one (or without desktop members) the account runs, with no process id, while one of
// its chats is live.
Running running(const Profile& primary, const std::vector<Profile>& desktopMembers,
                const std::vector<ClaudeProcesses::Instance>& instances,
                const std::vector<SessionInfo>& chats, const std::set<std::string>& live,
                const std::set<std::string>& liveCliIds);

// limited, else working when a chat works, else free while it runs, else offline.
AccountState state(const Limit& limit, const std::vector<SessionStatus::Activity>& activities,
                   bool running);

// What a phone-started command does: working while open in its terminal, except a shell
// command quiet for quietShellSeconds or more.
SessionStatus::Activity commandActivity(const SessionInfo& chat, Date now);

// An idle chat last active idleHiddenAfterSeconds ago or longer.
bool hidesChat(SessionStatus::Activity activity, Date lastActivityAt, Date now);

// The names of the desktop members other than the primary profile, in member order; terminal
// profiles are never named.
std::vector<std::string> alsoOpenIn(const Profile& primary, const std::vector<Profile>& members);
// The first shownChats of the sorted statuses.
std::vector<SessionStatus> shown(const std::vector<SessionStatus>& sorted);
// The chat's actions, and the note of its pending edit (none when `edits` holds none for it).
void annotate(SessionInfo& chat, const std::map<std::string, ChatEdit>& edits);
// The latest activity of all the account's chats; nothing without chats.
std::optional<Date> lastActiveAt(const std::vector<SessionInfo>& chats);

}  // namespace nimbrel::MonitorAccounts
