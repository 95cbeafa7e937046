#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Updates/AppManifest.hpp"
#include "NimbrelProtocol/Updates/AppVersion.hpp"
#include "NimbrelProtocol/Url.hpp"

namespace nimbrel {

// What a client shows about an update.
struct UpdateInfo {
  AppPlatform platform = AppPlatform::mac;
  std::optional<std::string> currentVersion;
  std::optional<std::string> minimumVersion;
  std::optional<std::string> latestVersion;
  std::optional<Url> url;
  std::optional<std::string> releaseNotes;
  std::optional<std::string> message;
  std::string seenId;

  bool operator==(const UpdateInfo&) const = default;
};

// The client must update (`Blocked`), may update (`SoftUpdate`), or has nothing to show.
struct UpdateStatus {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Blocked {
    UpdateInfo info;
    bool operator==(const Blocked&) const = default;
  };
  struct SoftUpdate {
    UpdateInfo info;
    bool operator==(const SoftUpdate&) const = default;
  };
  std::variant<None, Blocked, SoftUpdate> value;

  static UpdateStatus none() { return {None{}}; }
  static UpdateStatus blocked(UpdateInfo info) { return {Blocked{std::move(info)}}; }
  static UpdateStatus softUpdate(UpdateInfo info) { return {SoftUpdate{std::move(info)}}; }

  std::optional<UpdateInfo> info() const;
  bool isBlocked() const { return std::holds_alternative<Blocked>(value); }
  bool isSoftUpdate() const { return std::holds_alternative<SoftUpdate>(value); }
  bool operator==(const UpdateStatus&) const = default;
};

struct UpdateDecision {
  UpdateStatus status = UpdateStatus::none();
  std::vector<Announcement> announcements;

  static UpdateDecision none() { return {}; }
  bool operator==(const UpdateDecision&) const = default;
};

// The pure rules from a manifest to what a client shows. Reads no clock: the caller passes
// the time and the ids the user has dismissed.
namespace UpdatePolicy {

UpdateDecision evaluate(const std::optional<AppManifest>& manifest, AppPlatform platform,
                        const std::optional<std::string>& currentVersion,
                        const std::optional<std::string>& currentBuild, Date now,
                        const std::set<std::string>& seenIds);

// "update:" and the version text.
std::string seenUpdateId(std::string_view version);

// The address to open for the release on the platform: an https address with a host, or an
// app-store address; the platform's preferred field first.
std::optional<Url> link(const PlatformRelease& release, AppPlatform platform);

// The announcements for the platform and version that are live now and not dismissed, by
// priority (higher first), start (later first, undated last) and id.
std::vector<Announcement> visible(const std::vector<Announcement>& announcements,
                                  AppPlatform platform, const std::optional<AppVersion>& current,
                                  Date now, const std::set<std::string>& seenIds);

}  // namespace UpdatePolicy

}  // namespace nimbrel
