#include "NimbrelCore/PlanUsage/StatuslineCache.hpp"

#include <sys/stat.h>

#include "NimbrelCore/PlanUsage/UsageJSON.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Numeric.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel::StatuslineCache {

namespace {

constexpr std::uint64_t kCacheFileLimit = 1 << 20;

std::optional<Date> modificationTime(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  return dateInRange(static_cast<double>(info.st_mtim.tv_sec) +
                     static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
}

}  // namespace

UsageResult<UsageReading> parse(std::string_view bytes, std::optional<Date> modified) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return UsageFetchError::badPayload("not a JSON object");
  const json::Node& top = *parsed;

  json::Node working = top;
  if (const json::Node* limits = UsageJSON::member(top, "rate_limits");
      limits && limits->is_object()) {
    working = *limits;
    if (const json::Node* ts = UsageJSON::member(top, "ts"); ts && !working.contains("ts")) {
      working["ts"] = *ts;
    }
  }

  auto five = UsageJSON::window(UsageJSON::member(working, "five_hour"));
  auto seven = UsageJSON::window(UsageJSON::member(working, "seven_day"));
  if (!five && !seven) return UsageFetchError::badPayload("no five_hour / seven_day");

  std::optional<Date> at;
  if (const json::Node* ts = UsageJSON::member(working, "ts")) {
    at = UsageJSON::date(ts);
  } else {
    at = UsageJSON::date(UsageJSON::member(working, "at"));
  }
  if (!at) at = modified;
  if (!at) return UsageFetchError::badPayload("no timestamp");

  UsageReading reading;
  reading.at = *at;
  reading.source = UsageReading::Source::statusline;
  if (five) reading.fiveHour = five->percent;
  if (seven) reading.weekly = seven->percent;
  reading.fiveHourResetsAt = five && five->resetsAt
                                 ? five->resetsAt
                                 : UsageJSON::date(UsageJSON::member(working, "resets_at"));
  reading.weeklyResetsAt = seven && seven->resetsAt
                               ? seven->resetsAt
                               : UsageJSON::date(UsageJSON::member(working, "seven_day_resets_at"));
  return reading;
}

UsageResult<UsageReading> read(const CLIConfigDir& dir, Date now) {
  const std::filesystem::path file = dir.dir / std::string(fileName);
  auto bytes = readWholeFile(file, kCacheFileLimit);
  if (!bytes) return UsageFetchError::noFile();
  auto reading = parse(*bytes, modificationTime(file));
  if (!reading) return reading;
  if (now - reading->at > maxAge) return UsageFetchError::stale(reading->at);
  return reading;
}

}  // namespace nimbrel::StatuslineCache
