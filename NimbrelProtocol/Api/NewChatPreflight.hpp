#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Api/ChatBodies.hpp"
#include "NimbrelProtocol/Api/NewChat.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/AccountStatus.hpp"
#include "NimbrelProtocol/Models/NewChatSupport.hpp"

namespace nimbrel {

// The phone's checks of the new-chat form: what keeps a chat from starting, and what only
// deserves a warning.
namespace NewChatPreflight {

inline constexpr std::int64_t promptLimit = 14000;  // characters, after trimming
inline constexpr double nearLimit = 90;             // percent

enum class Code {
  offline,
  noAccount,
  notSignedIn,
  accountUnknown,
  limited,
  nearLimit,
  appClosed,
  cliMissing,
  noFolder,
  folderMissing,
  folderUntrusted,
  noPrompt,
  promptTooLong,
  macTooOld,
};

struct Issue {
  Code code = Code::offline;
  std::string message;
  bool operator==(const Issue&) const = default;
};

struct Result {
  std::vector<Issue> blocking;
  std::vector<Issue> warnings;
  bool canStart() const { return blocking.empty(); }
  bool operator==(const Result&) const = default;
};

// What is known of the chosen folder on the Mac.
enum class Folder { unknown, missing, untrusted, trusted };

struct Input {
  NewChatTarget target = NewChatTarget::desktop;
  bool openWindow = false;
  bool connected = false;
  std::optional<NewChatChoice> choice;
  std::optional<NewChatSupport> support;
  std::string folder;
  Folder folderStatus = Folder::unknown;
  std::string prompt;
  Date now;
};

Result check(const Input& input);

using AddIssue = std::function<void(Code, std::string)>;
// Blocks an account at a limit, or warns about one near it.
void limits(const AccountStatus& account, std::string_view name, Date now, const AddIssue& block,
            const AddIssue& warn);
// A short duration: "1m", "45m", "2h 5m", "1d 1h".
std::string span(double seconds);

}  // namespace NewChatPreflight
}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<NewChatPreflight::Code> {
  using Code = NewChatPreflight::Code;
  static constexpr std::pair<Code, std::string_view> cases[] = {
      {Code::offline, "offline"},
      {Code::noAccount, "noAccount"},
      {Code::notSignedIn, "notSignedIn"},
      {Code::accountUnknown, "accountUnknown"},
      {Code::limited, "limited"},
      {Code::nearLimit, "nearLimit"},
      {Code::appClosed, "appClosed"},
      {Code::cliMissing, "cliMissing"},
      {Code::noFolder, "noFolder"},
      {Code::folderMissing, "folderMissing"},
      {Code::folderUntrusted, "folderUntrusted"},
      {Code::noPrompt, "noPrompt"},
      {Code::promptTooLong, "promptTooLong"},
      {Code::macTooOld, "macTooOld"},
  };
};
}  // namespace nimbrel::json
