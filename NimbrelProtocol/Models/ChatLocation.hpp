#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// A place where the desktop app keeps chats and to which a chat can be moved: one desktop
// profile, signed into one account, in one organisation.
struct ChatLocation {
  std::string profileId;
  std::string accountUuid;
  std::string orgUuid;
  std::string profileName;
  std::string label;
  std::int64_t chatCount = 0;

  ChatLocation() = default;
  // An empty profile name or label is replaced by the profile id.
  ChatLocation(std::string profileId, std::string accountUuid, std::string orgUuid,
               std::string profileName, std::string label, std::int64_t chatCount);

  // Profile, account and organisation joined by "/".
  std::string id() const;

  template <class V>
  void fields(V& v) {
    v("profileId", profileId);
    v("accountUuid", accountUuid);
    v("orgUuid", orgUuid);
    v("profileName", profileName);
    v("label", label);
    v("chatCount", chatCount);
  }
  bool operator==(const ChatLocation&) const = default;
};
NIMBREL_JSON(ChatLocation)

// One desktop-app chat as listed at a location.
struct ChatRecord {
  std::string id;
  std::optional<std::string> cliSessionId;
  std::string title;
  std::string cwd;
  Date lastActivityAt;
  bool isArchived = false;
  ChatLocation location;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("cliSessionId", cliSessionId);
    v("title", title);
    v("cwd", cwd);
    v("lastActivityAt", lastActivityAt);
    v("isArchived", isArchived);
    v("location", location);
  }
  bool operator==(const ChatRecord&) const = default;
};
NIMBREL_JSON(ChatRecord)

}  // namespace nimbrel
