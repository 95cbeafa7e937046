#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelProtocol/Api/ChatBodies.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/AccountStatus.hpp"
#include "NimbrelProtocol/Models/NewChatSupport.hpp"

namespace nimbrel {

struct Snapshot;

// One place the phone offers for a new chat: an account for the desktop app, or a Claude Code
// configuration directory (or terminal profile) for a terminal.
struct NewChatChoice {
  std::string id;  // as the snapshot has it, Mac scope included
  std::string name;
  std::optional<AccountStatus> account;
  std::optional<CLIDir> cliDir;

  // The entries for a target, in the order the phone shows them; none without a snapshot.
  static std::vector<NewChatChoice> list(NewChatTarget target, const Snapshot* snapshot, Date now);
  // "Terminal", or "Terminal (<directory>)" for "terminal:<directory>".
  static std::string terminalName(std::string_view id);

  bool operator==(const NewChatChoice&) const = default;
};

}  // namespace nimbrel
