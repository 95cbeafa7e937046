/*
 * Checks that UsageHistoryReader::read turns a profile's plan-usage-history.json into samples
 * sorted by time, skipping single unusable entries, while a missing or misshapen file yields an
 * empty list.
 */
#include "NimbrelCore/Desktop/UsageHistoryReader.hpp"

#include <gtest/gtest.h>

#include "NimbrelCore/CoreTestSupport.hpp"

namespace nimbrel::usage_history_reader_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

TEST(UsageHistoryReader, ReadsSamplesOldestFirst) {
  ScratchFolder scratch;
  const Profile profile{"work", "work", Url::file(scratch.path(), true), std::nullopt};
  putFile(scratch / "plan-usage-history.json", R"({"samples":[
      {"t":3000,"org":"o1","u":{"fh":12.5,"sd":40}},
      {"t":1000,"u":{"fh":1}},
      {"t":"2000","u":{"fh":2,"sd":2}},
      {"t":2000,"org":5,"u":{"fh":"x","sd":3}},
      {"t":1000,"org":"second","u":{}},
      {"t":4000},
      {"t":4000,"u":[1]},
      {"u":{"fh":9}}
    ],"other":true})");
  const auto samples = UsageHistoryReader::read(profile);
  // Times go from milliseconds to seconds, so 3000 becomes Date 3. The two samples at 1000 keep
  // their file order. An org that is no string reads as empty, and a missing or non-number value
  // as 0.
  EXPECT_EQ(samples, (std::vector<UsageSample>{
                         {Date{1}, "", 1, 0},
                         {Date{1}, "second", 0, 0},
                         {Date{2}, "", 0, 3},
                         {Date{3}, "o1", 12.5, 40},
                     }));
}

TEST(UsageHistoryReader, UnusableFilesGiveNothing) {
  ScratchFolder scratch;
  const Profile profile{"work", "work", Url::file(scratch.path(), true), std::nullopt};
  EXPECT_TRUE(UsageHistoryReader::read(profile).empty());
  // In the third content the stray 3 costs the whole file, although the sample before it is good.
  for (const char* content :
       {R"({"samples":{"t":1000,"u":{}}})", R"([{"t":1000,"u":{}}])",
        R"({"samples":[{"t":1000,"u":{}},3]})", R"({"samples":)", R"({"other":[]})"}) {
    putFile(scratch / "plan-usage-history.json", content);
    EXPECT_TRUE(UsageHistoryReader::read(profile).empty()) << content;
  }
}

}  // namespace
}  // namespace nimbrel::usage_history_reader_test
