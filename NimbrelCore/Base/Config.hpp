#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelCore/Base/UsageAccess.hpp"
#include "NimbrelProtocol/Api/SystemHealth.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/RetryItem.hpp"
#include "NimbrelProtocol/Models/TerminalApp.hpp"
#include "NimbrelProtocol/Updates/AppManifest.hpp"
#include "Platform/Expected.hpp"

namespace nimbrel {

// A profile's own settings; every member may be absent.
struct ProfileConfig {
  std::optional<std::string> name;
  std::optional<bool> hidden;
  std::optional<RetryMode> retryMode;

  template <class V>
  void fields(V& v) {
    v("name", name);
    v("hidden", hidden);
    v("retryMode", retryMode);
  }
  bool operator==(const ProfileConfig&) const = default;
};
NIMBREL_JSON(ProfileConfig)

// What is done automatically during a critical health episode.
struct AutoActConfig {
  bool enabled = false;
  std::int64_t afterSeconds = 120;
  std::vector<std::string> quitApps;
  bool forceIfStuck = false;
  bool closeIdleClaude = false;
  // Never holds "trash": emptying the trash is never automatic.
  std::vector<std::string> cleanTargets;

  AutoActSummary summary() const;

  template <class V>
  void fields(V& v) {
    v("enabled", enabled, json::defaulted);
    v("afterSeconds", afterSeconds, json::defaulted);
    v("quitApps", quitApps, json::defaulted);
    v("forceIfStuck", forceIfStuck, json::defaulted);
    v("closeIdleClaude", closeIdleClaude, json::defaulted);
    v("cleanTargets", cleanTargets, json::defaulted);
    if constexpr (V::reading) dropTrash();
  }
  bool operator==(const AutoActConfig&) const = default;

 private:
  void dropTrash();
};
NIMBREL_JSON(AutoActConfig)

struct SystemConfig {
  double diskWarnGB = 50;
  double diskCriticalGB = 20;
  AutoActConfig autoAct;

  template <class V>
  void fields(V& v) {
    v("diskWarnGB", diskWarnGB, json::defaulted);
    v("diskCriticalGB", diskCriticalGB, json::defaulted);
    v("auto", autoAct, json::defaulted);
  }
  bool operator==(const SystemConfig&) const = default;
};
NIMBREL_JSON(SystemConfig)

// The user's settings, kept in config.json in the support folder. Every key is optional and
// takes its default when missing or null; a value of the wrong type makes the whole file
// unreadable, except `terminalApp` and `usageAccess`, which then read as absent and empty.
struct Config {
  static constexpr std::string_view relayDefault = "wss://relay.nimbrel.dev";
  static constexpr std::string_view relayOld = "wss://relay.nimbrel.app";
  static constexpr std::string_view manifestDefault = AppManifest::defaultURL;
  // 7433, or 7434 in a side-by-side installation.
  static std::int64_t defaultBridgePort();

  double pollSeconds = 15;
  bool eventDriven = true;
  // Typing into the desktop app is unavailable on this system, so a chat is retried through
  // `claude` unless config.json names "ui".
  RetryMode defaultRetryMode = RetryMode::cli;
  std::string retryMessage = "continue";
  double retryDelaySeconds = 60;
  std::int64_t maxAttempts = 3;
  double maxFailureAgeHours = 12;
  double verifyTimeoutSeconds = 240;
  double warnBeforeCapMinutes = 30;
  std::map<std::string, ProfileConfig> profiles;
  std::vector<std::string> cliExtraArgs;
  std::map<std::string, std::string> orgNames;
  bool bridgeEnabled = true;
  std::int64_t bridgePort = defaultBridgePort();
  bool keepAwakeWhenPaired = false;
  bool keepAwakeOnlyOnAC = true;
  bool keepAwakeWhileChatsRun = true;
  bool requireTailnetOwner = true;
  bool relayEnabled = true;
  std::string relayURL = std::string(relayDefault);
  bool showInMenuBar = true;
  bool showInDock = true;
  SystemConfig system;
  std::vector<std::string> hiddenAccounts;
  std::optional<TerminalApp> terminalApp;
  // The hook switches (absent: settings.json is left as it is).
  std::optional<bool> answerTerminalPrompts;
  std::optional<bool> activityHooks;
  bool remoteRunCommand = false;
  std::string manifestURL = std::string(manifestDefault);
  std::map<std::string, UsageAccess> usageAccess;

  // The settings in config.json. A missing file is created with the defaults; a file that
  // cannot be read or decoded is left exactly as it is and the defaults are used.
  static Config load();
  // The settings in `file`, or nothing when it cannot be read or decoded. Writes nothing.
  static std::optional<Config> load(const std::filesystem::path& file);

  Status save() const;
  Status save(const std::filesystem::path& file) const;

  RetryMode retryMode(std::string_view profileId) const;
  UsageAccess usageAccessFor(std::string_view cliProfileId) const;
  // Removes every entry equal to `key` from `hiddenAccounts`, then appends it when `hidden`.
  void setAccount(const std::string& key, bool hidden);
  // Gives the profile's entry this retry mode, keeping its name and hidden flag.
  void setRetryMode(const std::string& profileId, RetryMode mode);

  template <class V>
  void fields(V& v) {
    v("pollSeconds", pollSeconds, json::defaulted);
    v("eventDriven", eventDriven, json::defaulted);
    v("defaultRetryMode", defaultRetryMode, json::defaulted);
    v("retryMessage", retryMessage, json::defaulted);
    v("retryDelaySeconds", retryDelaySeconds, json::defaulted);
    v("maxAttempts", maxAttempts, json::defaulted);
    v("maxFailureAgeHours", maxFailureAgeHours, json::defaulted);
    v("verifyTimeoutSeconds", verifyTimeoutSeconds, json::defaulted);
    v("warnBeforeCapMinutes", warnBeforeCapMinutes, json::defaulted);
    v("profiles", profiles, json::defaulted);
    v("cliExtraArgs", cliExtraArgs, json::defaulted);
    v("orgNames", orgNames, json::defaulted);
    v("bridgeEnabled", bridgeEnabled, json::defaulted);
    v("bridgePort", bridgePort, json::defaulted);
    v("answerTerminalPrompts", answerTerminalPrompts, json::lenient);
    v("activityHooks", activityHooks, json::lenient);
    v("keepAwakeWhenPaired", keepAwakeWhenPaired, json::defaulted);
    v("keepAwakeOnlyOnAC", keepAwakeOnlyOnAC, json::defaulted);
    v("keepAwakeWhileChatsRun", keepAwakeWhileChatsRun, json::defaulted);
    v("requireTailnetOwner", requireTailnetOwner, json::defaulted);
    v("relayEnabled", relayEnabled, json::defaulted);
    v("relayURL", relayURL, json::defaulted);
    v("showInMenuBar", showInMenuBar, json::defaulted);
    v("showInDock", showInDock, json::defaulted);
    v("system", system, json::defaulted);
    v("hiddenAccounts", hiddenAccounts, json::defaulted);
    v("terminalApp", terminalApp, json::lenient);
    v("remoteRunCommand", remoteRunCommand, json::defaulted);
    v("manifestURL", manifestURL, json::defaulted);
    v("usageAccess", usageAccess, json::defaulted, json::lenient);
    if constexpr (V::reading) {
      if (relayURL == relayOld) relayURL = relayDefault;
    }
  }
  bool operator==(const Config&) const = default;
};
NIMBREL_JSON(Config)

}  // namespace nimbrel
