#pragma once

#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/ChatManage.hpp"
#include "NimbrelProtocol/Models/Drafts.hpp"
#include "Platform/LeanOptional.hpp"

namespace nimbrel {

// One chat as the Mac sees it: a desktop-app chat, a terminal `claude` session, or a command
// or shell started from the phone. `id` is the chat id the rest of the system points at.
struct SessionInfo {
  std::string id;
  std::optional<std::string> cliSessionId;
  std::vector<std::string> priorCliSessionIds;
  std::string profileId;
  std::string accountUuid;
  std::string title;
  std::string cwd;
  // Fields few chats set take a pointer's room (a poll lists every chat of every account).
  LeanOptional<std::string> model;
  LeanOptional<std::string> permissionMode;
  Date lastActivityAt;
  LeanOptional<std::string> desktopError;
  LeanOptional<Date> desktopErrorAt;
  Date recordModifiedAt = Date::distantPast();
  std::string folder;
  bool isArchived = false;
  bool hasPendingPermission = false;
  // Set only to true by the engine; false from JSON counts as not set.
  std::optional<bool> isTerminal;
  std::optional<bool> openInTerminal;
  std::optional<bool> isCommand;
  std::optional<bool> isShell;
  // Raw strings of ChatAction; set for the chats an account shows.
  LeanOptional<std::vector<std::string>> actions;
  LeanOptional<ChatEditNote> pendingEdit;

  // A terminal chat rather than a desktop one: `isTerminal`, or a terminal profile id.
  bool isTerminalChat() const;
  // `actions` read back as chat actions; strings that name none are dropped.
  std::vector<ChatAction> chatActions() const;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("cliSessionId", cliSessionId);
    v("priorCliSessionIds", priorCliSessionIds);
    v("profileId", profileId);
    v("accountUuid", accountUuid);
    v("title", title);
    v("cwd", cwd);
    v("model", model);
    v("permissionMode", permissionMode);
    v("lastActivityAt", lastActivityAt);
    v("isArchived", isArchived);
    v("desktopError", desktopError);
    v("desktopErrorAt", desktopErrorAt);
    v("hasPendingPermission", hasPendingPermission);
    v("recordModifiedAt", recordModifiedAt);
    v("folder", folder);
    v("isTerminal", isTerminal);
    v("openInTerminal", openInTerminal);
    v("isCommand", isCommand);
    v("isShell", isShell);
    v("actions", actions);
    v("pendingEdit", pendingEdit);
  }
  bool operator==(const SessionInfo&) const = default;
};
NIMBREL_JSON(SessionInfo)

}  // namespace nimbrel
