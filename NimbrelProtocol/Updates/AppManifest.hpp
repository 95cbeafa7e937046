#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Updates/ContentBlock.hpp"
#include "Platform/Expected.hpp"

namespace nimbrel {

enum class AppPlatform { mac, ios, watch };

template <>
struct json::EnumStrings<AppPlatform> {
  static constexpr std::pair<AppPlatform, std::string_view> cases[] = {
      {AppPlatform::mac, "mac"}, {AppPlatform::ios, "ios"}, {AppPlatform::watch, "watch"}};
};

// The readers of the manifest's hand-written values; none of them fails a record except
// `readRequiredText` (absent or empty) and `readAnnouncementDate` (not a date).
namespace manifest_reading {
void readLenientText(const json::Node& in, std::optional<std::string>& out, const json::Context&);
void readLenientInteger(const json::Node& in, std::optional<std::int64_t>& out,
                        const json::Context&);
void readRequiredText(const json::Node& in, std::string& out, const json::Context&);
void readAnnouncementDate(const json::Node& in, std::optional<Date>& out, const json::Context&);
void readTextList(const json::Node& in, std::optional<std::vector<std::string>>& out,
                  const json::Context&);
void readBlocks(const json::Node& in, std::optional<std::vector<ContentBlock>>& out,
                const json::Context&);
}  // namespace manifest_reading

// Release facts of one platform; every field may be absent.
struct PlatformRelease {
  std::optional<std::string> minimumVersion;
  std::optional<std::int64_t> minimumBuild;
  std::optional<std::string> latestVersion;
  std::optional<std::int64_t> latestBuild;
  std::optional<std::string> downloadURL;
  std::optional<std::string> storeURL;
  std::optional<std::string> releaseNotes;
  std::optional<std::string> message;

  template <class V>
  void fields(V& v) {
    using namespace manifest_reading;
    v("minimumVersion", minimumVersion, json::ReadWith{&readLenientText});
    v("minimumBuild", minimumBuild, json::ReadWith{&readLenientInteger});
    v("latestVersion", latestVersion, json::ReadWith{&readLenientText});
    v("latestBuild", latestBuild, json::ReadWith{&readLenientInteger});
    v("downloadURL", downloadURL, json::ReadWith{&readLenientText});
    v("storeURL", storeURL, json::ReadWith{&readLenientText});
    v("releaseNotes", releaseNotes, json::ReadWith{&readLenientText});
    v("message", message, json::ReadWith{&readLenientText});
  }
  bool operator==(const PlatformRelease&) const = default;
};
NIMBREL_JSON(PlatformRelease)

// A news item of the manifest, identified by `id`.
struct Announcement {
  std::string id;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> body;
  std::optional<std::vector<ContentBlock>> blocks;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::string> minVersion;
  std::optional<std::string> maxVersion;
  std::optional<Date> startsAt;
  std::optional<Date> endsAt;
  std::optional<std::int64_t> priority;

  template <class V>
  void fields(V& v) {
    using namespace manifest_reading;
    v("id", id, json::ReadWith{&readRequiredText});
    v("title", title, json::ReadWith{&readRequiredText});
    v("summary", summary, json::ReadWith{&readLenientText});
    v("body", body, json::ReadWith{&readLenientText});
    v("blocks", blocks, json::ReadWith{&readBlocks});
    v("platforms", platforms, json::ReadWith{&readTextList});
    v("minVersion", minVersion, json::ReadWith{&readLenientText});
    v("maxVersion", maxVersion, json::ReadWith{&readLenientText});
    v("startsAt", startsAt, json::ReadWith{&readAnnouncementDate});
    v("endsAt", endsAt, json::ReadWith{&readAnnouncementDate});
    v("priority", priority, json::ReadWith{&readLenientInteger});
  }
  bool operator==(const Announcement&) const = default;

  // Meant for the platform: no platforms listed, or one of them equals its wire string in
  // any case.
  bool isFor(AppPlatform platform) const;
  // The blocks when there are some, else the body's markdown, else the summary as text.
  std::vector<ContentBlock> content() const;
  // Blocks or a body of its own; a summary alone is not.
  bool hasOwnContent() const;
};
NIMBREL_JSON(Announcement)

// The maker's update manifest: release facts per platform and announcements.
struct AppManifest {
  static constexpr std::int64_t currentSchema = 1;
  static constexpr std::string_view defaultURL = "https://updates.nimbrel.dev/app/v1/manifest.json";

  std::optional<std::int64_t> schema;
  std::map<std::string, PlatformRelease> platforms;
  std::vector<Announcement> announcements;

  template <class V>
  void fields(V& v);
  bool operator==(const AppManifest&) const = default;

  // Reads a manifest leniently: bad values read as absent, bad releases, announcements and
  // blocks are skipped. Nothing for bytes that are not a JSON object, or a newer schema.
  static std::optional<AppManifest> decode(std::string_view bytes);
  // Compact JSON; dates as UTC date-time text with whole seconds.
  Expected<std::string> encode() const;

  std::optional<PlatformRelease> release(AppPlatform platform) const;
};
NIMBREL_JSON(AppManifest)

namespace manifest_reading {
void readSchema(const json::Node& in, std::optional<std::int64_t>& out, const json::Context&);
void readReleases(const json::Node& in, std::map<std::string, PlatformRelease>& out,
                  const json::Context&);
void readAnnouncements(const json::Node& in, std::vector<Announcement>& out, const json::Context&);
}  // namespace manifest_reading

template <class V>
void AppManifest::fields(V& v) {
  using namespace manifest_reading;
  v("schema", schema, json::ReadWith{&readSchema});
  v("platforms", platforms, json::defaulted, json::ReadWith{&readReleases});
  v("announcements", announcements, json::defaulted, json::ReadWith{&readAnnouncements});
}

std::string_view wireString(AppPlatform platform);

}  // namespace nimbrel
