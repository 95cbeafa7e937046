#include "NimbrelCore/PlanUsage/StatuslineCache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "NimbrelCore/CoreTestSupport.hpp"

namespace nimbrel::statusline_cache_test {
namespace {

using core_test::putFile;
using core_test::ScratchFolder;

const Date kTs{1715680800};
const Date kModified{1715600000};

TEST(StatuslineCache, Parses) {
  struct Case {
    const char* name;
    const char* json;
    UsageReading reading;
  } cases[] = {
      {"plain windows, no time stamp",
       R"({"five_hour": 20})",
       {kModified, 20, {}, {}, {}, UsageReading::Source::statusline}},
      {"rate_limits with the top-level ts",
       R"({"ts": 1715680800, "rate_limits": {"five_hour": {"used_percentage": 5}}})",
       {kTs, 5, {}, {}, {}, UsageReading::Source::statusline}},
      {"rate_limits' own ts wins",
       R"({"ts": 1, "rate_limits": {"ts": 1715680800000, "seven_day": 7}})",
       {kTs, {}, {}, 7, {}, UsageReading::Source::statusline}},
      {"top-level resets_at beside rate_limits is not read",
       R"({"resets_at": 1715680800, "rate_limits": {"five_hour": 1, "ts": 1715680800}})",
       {kTs, 1, {}, {}, {}, UsageReading::Source::statusline}},
      {"resets inside rate_limits are read",
       R"({"rate_limits": {"five_hour": 1, "ts": 1715680800, "resets_at": 1715690000,
           "seven_day_resets_at": "2024-05-20T00:00:00Z"}})",
       {kTs, 1, Date{1715690000}, {}, Date{1716163200}, UsageReading::Source::statusline}},
      {"rate_limits that is a list is ignored",
       R"({"rate_limits": [1], "five_hour": 3, "at": "2024-05-14T10:00:00Z"})",
       {kTs, 3, {}, {}, {}, UsageReading::Source::statusline}},
      {"unreadable ts: at is not consulted",
       R"({"five_hour": 3, "ts": "later", "at": 1715680800})",
       {kModified, 3, {}, {}, {}, UsageReading::Source::statusline}},
      {"window reset wins over the fallback",
       R"({"five_hour": {"utilization": 3, "resets_at": 1715690000}, "resets_at": 1, "ts": 1715680800})",
       {kTs, 3, Date{1715690000}, {}, {}, UsageReading::Source::statusline}},
  };
  for (const auto& c : cases) {
    auto reading = StatuslineCache::parse(c.json, kModified);
    ASSERT_TRUE(reading) << c.name;
    EXPECT_EQ(reading.value(), c.reading) << c.name;
  }
}

TEST(StatuslineCache, Failures) {
  struct Case {
    const char* json;
    std::optional<Date> modified;
    const char* text;
  } cases[] = {
      {"{\"five_hour\": ", kModified, "not a JSON object"},
      {"[]", kModified, "not a JSON object"},
      {"{}", std::nullopt, "no five_hour / seven_day"},
      {R"({"five_hour": 3})", std::nullopt, "no timestamp"},
      {R"({"five_hour": 3, "ts": null})", std::nullopt, "no timestamp"},
  };
  for (const auto& c : cases) {
    auto reading = StatuslineCache::parse(c.json, c.modified);
    ASSERT_FALSE(reading) << c.json;
    EXPECT_EQ(reading.error(), UsageFetchError::badPayload(c.text)) << c.json;
  }
}

TEST(StatuslineCache, ReadsTheDirectorysFile) {
  ScratchFolder scratch;
  CLIConfigDir dir(scratch / ".claude", true, scratch.path(), std::nullopt);
  std::filesystem::create_directories(dir.dir);
  EXPECT_EQ(StatuslineCache::read(dir, kTs).error(), UsageFetchError::noFile());

  const auto file = dir.dir / ".usage-cache.json";
  putFile(file, R"({"five_hour": 42})");
  const timespec times[2] = {{1715600000, 0}, {1715600000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto reading = StatuslineCache::read(dir, kTs);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->at, Date{1715600000.5});
  EXPECT_EQ(reading->fiveHour, 42);

  putFile(file, R"({"five_hour": 1, "ts": 1715680800})");
  EXPECT_TRUE(StatuslineCache::read(dir, kTs + 604800));
  EXPECT_EQ(StatuslineCache::read(dir, kTs + 604801).error(), UsageFetchError::stale(kTs));
  EXPECT_TRUE(StatuslineCache::read(dir, kTs - 3600));  // written "in the future"

  putFile(file, "garbage");
  EXPECT_EQ(StatuslineCache::read(dir, kTs).error(),
            UsageFetchError::badPayload("not a JSON object"));

  std::filesystem::remove(file);
  std::filesystem::create_directories(file);
  EXPECT_EQ(StatuslineCache::read(dir, kTs).error(), UsageFetchError::noFile());
}

}  // namespace
}  // namespace nimbrel::statusline_cache_test
