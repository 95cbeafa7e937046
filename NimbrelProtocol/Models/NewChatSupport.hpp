#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/TerminalApp.hpp"

namespace nimbrel {

// One Claude Code configuration directory a new terminal chat can use. `id` is the profile id
// under which the snapshot lists the directory's terminal chats.
struct CLIDir {
  std::string id;
  std::string name;
  std::optional<std::string> accountUuid;
  std::optional<std::string> email;

  bool signedIn() const { return accountUuid.has_value(); }

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("name", name);
    v("accountUuid", accountUuid);
    v("email", email);
  }
  bool operator==(const CLIDir&) const = default;
};
NIMBREL_JSON(CLIDir)

// What the Mac offers the phone for starting chats and running commands.
struct NewChatSupport {
  bool cliFound = false;
  std::vector<CLIDir> cliDirs;
  TerminalApp terminalApp = TerminalApp::terminal;
  bool runCommandAllowed = false;
  std::optional<std::int64_t> attachmentMaxBytes;
  std::optional<bool> replyAttachments;
  std::optional<bool> shellSessions;

  template <class V>
  void fields(V& v) {
    v("cliFound", cliFound);
    v("cliDirs", cliDirs);
    v("terminalApp", terminalApp);
    v("runCommandAllowed", runCommandAllowed);
    v("attachmentMaxBytes", attachmentMaxBytes);
    v("replyAttachments", replyAttachments);
    v("shellSessions", shellSessions);
  }
  bool operator==(const NewChatSupport&) const = default;
};
NIMBREL_JSON(NewChatSupport)

}  // namespace nimbrel
