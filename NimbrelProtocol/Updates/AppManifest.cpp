/*
 * Decodes the update manifest and answers which release and which announcement content apply to a
 * platform. The field readers tolerate much: an unfit optional value mostly becomes absent, while
 * required texts and dates raise a decode error. The list readers catch such errors per entry, so
 * one bad release, announcement or block costs only itself. decode() then turns down a manifest
 * whose schema is newer than this code knows.
 */
#include "NimbrelProtocol/Updates/AppManifest.hpp"

#include <charconv>
#include <cmath>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Numeric.hpp"
#include "NimbrelProtocol/Updates/AppVersion.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(PlatformRelease)
NIMBREL_JSON_DEFINE(Announcement)
NIMBREL_JSON_DEFINE(AppManifest)

namespace {

// A JSON number without a fraction that fits in 64 signed bits.
std::optional<std::int64_t> wholeNumber(const json::Node& in) {
  // An unsigned number also counts as an integer here, so it is kept out of this branch and gets
  // its own range check below. 9223372036854775808, one above the signed maximum, gives nothing
  // instead of turning negative.
  if (in.is_number_integer() && !in.is_number_unsigned()) return in.get<std::int64_t>();
  if (in.is_number_unsigned()) {
    const auto value = in.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (in.is_number_float()) {
    const double value = in.get<double>();
    // 3.0 passes as 3, while 3.5 gives nothing.
    if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
    return toInt64(value);
  }
  return std::nullopt;
}

// The shortest decimal text that reads back as the same double.
std::string shortestText(double value) {
  // The shortest form of a double takes far fewer than 64 characters.
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return {};
  return std::string(buffer, end);
}

std::optional<std::string> lenientText(const json::Node& in) {
  if (in.is_string()) return in.get<std::string>();
  // Unsigned comes before integer, which would match as well: read as signed, 18446744073709551615
  // would become "-1". True, false, null, lists and objects give nothing.
  if (in.is_number_unsigned()) return std::to_string(in.get<std::uint64_t>());
  if (in.is_number_integer()) return std::to_string(in.get<std::int64_t>());
  if (in.is_number_float()) return shortestText(in.get<double>());
  return std::nullopt;
}

// An internet date-time with a zone, with or without fractional seconds, or a full date
// alone for midnight UTC.
std::optional<Date> internetDate(std::string_view text) {
  // Only the length and the two hyphens are looked at here; whether the rest is a real date is
  // left to parseIso8601().
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    return parseIso8601(std::string(text) + "T00:00:00Z");
  }
  return parseIso8601(text);
}

}  // namespace

namespace manifest_reading {

void readLenientText(const json::Node& in, std::optional<std::string>& out, const json::Context&) {
  out = lenientText(in);
}

// Takes 12, 12.0 and a text that parseWholeNumber() accepts; other input clears the value and
// raises no error.
void readLenientInteger(const json::Node& in, std::optional<std::int64_t>& out,
                        const json::Context&) {
  if (in.is_string()) {
    out = parseWholeNumber(in.get_ref<const std::string&>());
  } else if (in.is_number()) {
    out = wholeNumber(in);
  } else {
    out.reset();
  }
}

void readRequiredText(const json::Node& in, std::string& out, const json::Context&) {
  auto text = lenientText(in);
  // The next line reads *text, so it relies on fail() not returning. A number is accepted as text,
  // so 0 gives "0".
  if (!text || text->empty()) json::detail::fail("expected a text that is not empty");
  out = std::move(*text);
}

void readAnnouncementDate(const json::Node& in, std::optional<Date>& out, const json::Context&) {
  if (in.is_string()) {
    out = internetDate(in.get_ref<const std::string&>());
  } else if (in.is_number()) {
    // Seconds since 1970; a value no date can hold fails like an unreadable text.
    out = dateInRange(in.get<double>());
  } else {
    out.reset();
  }
  // Although out is optional, an unreadable date is an error here, not an absent value.
  if (!out) json::detail::fail("expected a date");
}

void readTextList(const json::Node& in, std::optional<std::vector<std::string>>& out,
                  const json::Context&) {
  out.reset();
  if (!in.is_array()) return;
  std::vector<std::string> texts;
  for (const auto& item : in) {
    // All or nothing: ["a", 1] leaves the list absent, not cut down to "a".
    if (!item.is_string()) return;
    texts.push_back(item.get<std::string>());
  }
  out = std::move(texts);
}

void readBlocks(const json::Node& in, std::optional<std::vector<ContentBlock>>& out,
                const json::Context& context) {
  out.reset();
  if (!in.is_array()) return;
  std::vector<ContentBlock> blocks;
  for (const auto& item : in) {
    // A block that fails to decode is skipped and the others keep their order. If none decodes,
    // the list is present but empty, which content() treats like an absent one.
    try {
      ContentBlock block;
      json::readValue(item, block, context);
      blocks.push_back(std::move(block));
    } catch (const json::DecodeError&) {
    }
  }
  out = std::move(blocks);
}

void readSchema(const json::Node& in, std::optional<std::int64_t>& out, const json::Context&) {
  // Stricter than readLenientInteger(): a schema written as text, such as "2", reads as absent.
  out = in.is_number() ? wholeNumber(in) : std::nullopt;
}

void readReleases(const json::Node& in, std::map<std::string, PlatformRelease>& out,
                  const json::Context& context) {
  // Cleared first, so input that is not an object leaves an empty map and no old entries.
  out.clear();
  if (!in.is_object()) return;
  for (const auto& [key, item] : in.items()) {
    try {
      PlatformRelease release;
      json::readValue(item, release, context);
      out.emplace(key, std::move(release));
    } catch (const json::DecodeError&) {
    }
  }
}

void readAnnouncements(const json::Node& in, std::vector<Announcement>& out,
                       const json::Context& context) {
  out.clear();
  if (!in.is_array()) return;
  for (const auto& item : in) {
    // The try sits inside the loop so that a failed announcement doesn't end the reading of those
    // after it.
    try {
      Announcement announcement;
      json::readValue(item, announcement, context);
      out.push_back(std::move(announcement));
    } catch (const json::DecodeError&) {
    }
  }
}

}  // namespace manifest_reading

std::string_view wireString(AppPlatform platform) {
  return json::rawValue(platform);
}

std::optional<AppManifest> AppManifest::decode(std::string_view bytes) {
  auto manifest = json::decode<AppManifest>(bytes, json::DateForm::iso8601);
  if (!manifest) return std::nullopt;
  // A missing schema is accepted, as is one equal to currentSchema or lower.
  if (manifest->schema && *manifest->schema > currentSchema) return std::nullopt;
  return std::move(*manifest);
}

Expected<std::string> AppManifest::encode() const {
  return json::encode(*this, json::Style{false, false, json::DateForm::iso8601});
}

std::optional<PlatformRelease> AppManifest::release(AppPlatform platform) const {
  // The key has to match the platform's wire string exactly, case included, unlike the entries in
  // isFor().
  const auto found = platforms.find(std::string(wireString(platform)));
  if (found == platforms.end()) return std::nullopt;
  return found->second;
}

bool Announcement::isFor(AppPlatform platform) const {
  // No list, or an empty one, means the announcement is for every platform. Names that match no
  // platform are harmless, but a list holding nothing else excludes them all.
  if (!platforms || platforms->empty()) return true;
  for (const auto& entry : *platforms) {
    if (unicode::lowercased(entry) == wireString(platform)) return true;
  }
  return false;
}

// The first source that isn't empty wins: ready blocks, then the body read as markdown, then the
// summary as a single text block.
std::vector<ContentBlock> Announcement::content() const {
  if (blocks && !blocks->empty()) return *blocks;
  if (body && !body->empty()) return ContentBlock::parseMarkdown(*body);
  if (summary && !summary->empty()) {
    return {ContentBlock{ContentBlock::Kind::text, *summary, std::nullopt}};
  }
  return {};
}

// Tests the same two sources that content() tries first, so the two must change together. A
// summary alone doesn't count.
bool Announcement::hasOwnContent() const {
  return (blocks && !blocks->empty()) || (body && !body->empty());
}

}  // namespace nimbrel
