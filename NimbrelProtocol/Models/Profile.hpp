#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Url.hpp"

namespace nimbrel {

// One place where chats live: a desktop-app profile, or the terminal pseudo-profile of a
// Claude Code configuration directory.
struct Profile {
  std::string id;
  std::string name;
  Url dataDir;
  std::optional<Url> launcherApp;

  static constexpr std::string_view terminalId = "terminal";
  static bool isTerminalId(std::string_view id);
  bool isTerminal() const { return isTerminalId(id); }
  bool isDefault() const;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("name", name);
    v("dataDir", dataDir);
    v("launcherApp", launcherApp);
  }
  bool operator==(const Profile&) const = default;
};
NIMBREL_JSON(Profile)

}  // namespace nimbrel
