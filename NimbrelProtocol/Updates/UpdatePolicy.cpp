/*
 * Decides from a manifest whether a client is blocked, is offered an update or sees nothing, and
 * which announcements are live. The decision first collects announcements, then builds the notice
 * with its link and id, and finally compares versions and builds. The functions keep no state, so
 * equal arguments give equal decisions.
 */
#include "NimbrelProtocol/Updates/UpdatePolicy.hpp"

#include <algorithm>

#include "Platform/Unicode.hpp"

namespace nimbrel {

std::optional<UpdateInfo> UpdateStatus::info() const {
  if (const auto* blocked = std::get_if<Blocked>(&value)) return blocked->info;
  if (const auto* soft = std::get_if<SoftUpdate>(&value)) return soft->info;
  return std::nullopt;
}

namespace UpdatePolicy {

std::string seenUpdateId(std::string_view version) {
  return "update:" + std::string(version);
}

std::optional<Url> link(const PlatformRelease& release, AppPlatform platform) {
  const auto& first = platform == AppPlatform::mac ? release.downloadURL : release.storeURL;
  const auto& second = platform == AppPlatform::mac ? release.storeURL : release.downloadURL;
  // A field that is missing, unparsable or of an unaccepted scheme passes the turn to the other
  // one, so on mac a plain http download address yields to an https store address.
  for (const auto* candidate : {&first, &second}) {
    if (!*candidate) continue;
    auto url = Url::parse(trimmedBlanks(**candidate));
    if (!url) continue;
    // Url keeps the scheme as written, so "HTTPS" has to be lowered before comparing.
    const std::string scheme = unicode::lowercased(url->scheme());
    if (scheme == "https" && url->host()) return url;
    if (scheme == "itms-apps" || scheme == "itms-beta" || scheme == "macappstore") return url;
  }
  return std::nullopt;
}

UpdateDecision evaluate(const std::optional<AppManifest>& manifest, AppPlatform platform,
                        const std::optional<std::string>& currentVersion,
                        const std::optional<std::string>& currentBuild, Date now,
                        const std::set<std::string>& seenIds) {
  if (!manifest) return UpdateDecision::none();
  const auto current = AppVersion::parse(currentVersion);
  const auto parsedBuild = currentBuild ? parseWholeNumber(*currentBuild) : std::nullopt;
  const bool hasBuild = parsedBuild.has_value();
  const std::int64_t build = parsedBuild.value_or(0);

  UpdateDecision decision;
  // Filled in before the release lookup, so announcements appear even for a platform without a
  // release.
  decision.announcements = visible(manifest->announcements, platform, current, now, seenIds);
  const auto release = manifest->release(platform);
  if (!release) return decision;

  // The build is part of the id, so dismissing version 2.1 build 40 ("update:2.1+40") does not
  // hide build 41 of the same version.
  std::string offered = release->latestVersion.value_or("");
  if (release->latestBuild) {
    offered += '+';
    offered += std::to_string(*release->latestBuild);
  }
  // Initialised by position: the order must follow the fields of UpdateInfo.
  UpdateInfo info{platform,
                  currentVersion,
                  release->minimumVersion,
                  release->latestVersion,
                  link(*release, platform),
                  release->releaseNotes,
                  release->message,
                  seenUpdateId(offered)};

  const auto latest = AppVersion::parse(release->latestVersion);
  const auto minimum = AppVersion::parse(release->minimumVersion);
  // An unknown build or a missing bound never counts as below, so the 0 that stands in for an
  // unparsed build has no effect.
  const auto buildBelow = [&](const std::optional<std::int64_t>& bound) {
    return hasBuild && bound && build < *bound;
  };
  bool below = (current && minimum && *current < *minimum) || buildBelow(release->minimumBuild);
  // With minimum 3.0 and latest 2.5, even the newest release would stay below the minimum, so the
  // requirement is dropped, including one that came from the build.
  if (latest && minimum && *latest < *minimum) below = false;  // a minimum past the latest
  // Blocking needs a link the user can follow. Without one the requirement becomes a soft update,
  // which is shown even if its id was dismissed.
  if (below && info.url) {
    decision.status = UpdateStatus::blocked(std::move(info));
    return decision;
  }
  const bool forced = below;
  bool newer = false;
  if (current && latest) {
    // Builds only break a tie: 2.1 build 38 is older than 2.1 build 40, but 2.2 build 1 is not.
    newer = *current < *latest || (*current == *latest && buildBelow(release->latestBuild));
  }
  if (forced || (newer && !seenIds.contains(info.seenId))) {
    decision.status = UpdateStatus::softUpdate(std::move(info));
  }
  return decision;
}

std::vector<Announcement> visible(const std::vector<Announcement>& announcements,
                                  AppPlatform platform, const std::optional<AppVersion>& current,
                                  Date now, const std::set<std::string>& seenIds) {
  std::vector<Announcement> chosen;
  for (const auto& announcement : announcements) {
    if (!announcement.isFor(platform) || seenIds.contains(announcement.id)) continue;
    if (announcement.startsAt && *announcement.startsAt > now) continue;
    // The window includes its start and excludes its end: at exactly `endsAt` the announcement is
    // gone.
    if (announcement.endsAt && !(*announcement.endsAt > now)) continue;
    if (announcement.minVersion) {
      const auto minimum = AppVersion::parse(*announcement.minVersion);
      // A bound that can't be checked, because either version is unknown or unparsable, hides the
      // announcement. Both bounds are inclusive.
      if (!current || !minimum || *current < *minimum) continue;
    }
    if (announcement.maxVersion) {
      const auto maximum = AppVersion::parse(*announcement.maxVersion);
      if (!current || !maximum || *current > *maximum) continue;
    }
    chosen.push_back(announcement);
  }
  std::stable_sort(chosen.begin(), chosen.end(), [](const Announcement& a, const Announcement& b) {
    // A missing priority counts as 0, so it ranks above a negative one.
    const std::int64_t priorityA = a.priority.value_or(0), priorityB = b.priority.value_or(0);
    if (priorityA != priorityB) return priorityA > priorityB;
    const Date startA = a.startsAt.value_or(Date::distantPast());
    const Date startB = b.startsAt.value_or(Date::distantPast());
    if (startA != startB) return startA > startB;
    return a.id < b.id;
  });
  return chosen;
}

}  // namespace UpdatePolicy
}  // namespace nimbrel
