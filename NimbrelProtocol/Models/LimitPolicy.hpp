#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/AccountStatus.hpp"
#include "NimbrelProtocol/Models/PendingPrompt.hpp"
#include "NimbrelProtocol/Models/RetryItem.hpp"
#include "NimbrelProtocol/Models/SessionStatus.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel {

// What the phone may offer for a chat stopped on a usage limit, in the order offered.
enum class LimitAction { continueNow, otherAccount, waitForReset, retryNow, openOnMac };

// Another account that can take a stopped chat over, through one of its terminal profiles.
struct ContinueTarget {
  std::string profileId;
  std::string accountName;
  std::optional<double> fiveHour;  // percent of the account's 5-hour window used

  const std::string& id() const { return profileId; }
  bool operator==(const ContinueTarget&) const = default;
};

// The rules for a chat stopped on a usage limit, on the snapshot the phone receives.
namespace LimitPolicy {

// The message sent to continue a chat when the user gives none.
inline constexpr std::string_view continueText = "continue";
// The margin after a limit's reset before a scheduled continue.
inline constexpr double resetGrace = 30;

// Not working, and the transcript ends on a usage-limit stop, or the chat failed and its
// transcript holds one.
bool isStoppedOnLimit(const SessionStatus& chat);
// The stop's own reset; else the account's limited-until; else the reset of the account's
// window that limits it (the 5-hour one unless the limit is weekly).
std::optional<Date> resetAt(const SessionStatus& chat, const std::optional<AccountStatus>& account);
// Not limited beyond `now`, and both windows below 100 %.
bool hasRoom(const AccountStatus& account, Date now);
// The newest waiting or failed queue item of the chat.
std::optional<RetryItem> retryItem(const SessionStatus& chat, const Snapshot& snapshot);
// Other accounts of the chat's Mac with room and a terminal profile, least used first (a
// missing percent counts as 0), then by name. None for a chat without a Claude Code session.
std::vector<ContinueTarget> continueTargets(const SessionStatus& chat, const Snapshot& snapshot,
                                            Date now);
std::vector<LimitAction> actions(const SessionStatus& chat, const Snapshot& snapshot, Date now);

}  // namespace LimitPolicy

// Whether the phone's message box may send to a chat, and the sentence that says why not.
namespace ComposerPolicy {

enum class Block { unknownChat, prompt, waitingOnMac, limitHit, unreachable, commandEnded };

std::string_view reason(Block block);
std::optional<Block> block(const std::optional<SessionStatus>& chat,
                           const std::vector<PendingPrompt>& prompts);
bool canType(const std::optional<SessionStatus>& chat, const std::vector<PendingPrompt>& prompts);

}  // namespace ComposerPolicy

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<LimitAction> {
  static constexpr std::pair<LimitAction, std::string_view> cases[] = {
      {LimitAction::continueNow, "continueNow"},
      {LimitAction::otherAccount, "otherAccount"},
      {LimitAction::waitForReset, "waitForReset"},
      {LimitAction::retryNow, "retryNow"},
      {LimitAction::openOnMac, "openOnMac"}};
};
template <>
struct EnumStrings<ComposerPolicy::Block> {
  static constexpr std::pair<ComposerPolicy::Block, std::string_view> cases[] = {
      {ComposerPolicy::Block::unknownChat, "unknownChat"},
      {ComposerPolicy::Block::prompt, "prompt"},
      {ComposerPolicy::Block::waitingOnMac, "waitingOnMac"},
      {ComposerPolicy::Block::limitHit, "limitHit"},
      {ComposerPolicy::Block::unreachable, "unreachable"},
      {ComposerPolicy::Block::commandEnded, "commandEnded"}};
};
}  // namespace nimbrel::json
