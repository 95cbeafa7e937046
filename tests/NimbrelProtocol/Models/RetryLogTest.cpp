#include "NimbrelProtocol/Models/RetryLog.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "RecordTestSupport.hpp"

namespace nimbrel::retry_log_test {
namespace {

RetryItem queued(std::optional<RetryMode> lastMode) {
  RetryItem item{"local_1", std::nullopt, "work", "Plan", "/src", Date{100}};
  item.lastMode = lastMode;
  return item;
}

TEST(RetryLogEntry, AboutAnItemTakesItsLastModeOrOff) {
  auto never = RetryLogEntry::about(queued(std::nullopt), Date{200}, "no_response");
  EXPECT_EQ(never.mode, RetryMode::off);
  EXPECT_EQ(never.sessionId, "local_1");
  EXPECT_EQ(never.profileId, "work");
  EXPECT_EQ(never.at, Date{200});
  EXPECT_FALSE(never.detail || never.latencySeconds);

  auto sent =
      RetryLogEntry::about(queued(RetryMode::cli), Date{200}, "verified", std::nullopt, 42.5);
  EXPECT_EQ(sent.mode, RetryMode::cli);
  EXPECT_EQ(sent.latencySeconds, 42.5);
}

TEST(RetryLogEntry, LineIsOneCompactObject) {
  auto plain = RetryLogEntry::about(queued(RetryMode::ui), Date{1700000000.5}, "no_response");
  auto line = plain.line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"at":1700000000.5,"mode":"ui","outcome":"no_response","profileId":"work",)"
                   R"("sessionId":"local_1"})"
                   "\n");

  auto full = RetryLogEntry::about(queued(RetryMode::cli), Date{5}, "sent", "Resumed via cli", 1.5);
  auto fullLine = full.line();
  ASSERT_TRUE(fullLine);
  EXPECT_EQ(testing::keysOf(*fullLine).size(), 7u);

  auto bad = RetryLogEntry::about(queued(RetryMode::cli), Date{5}, "verified", std::nullopt,
                                  std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(bad.line());
}

TEST(RetryLogEntry, ReadingALogSkipsBadAndEmptyLines) {
  const std::string log =
      R"({"at":1,"mode":"ui","outcome":"sent","profileId":"p","sessionId":"a","detail":"ok"})"
      "\n\n"
      R"({"at":2,"mode":"UI","outcome":"sent","profileId":"p","sessionId":"b"})"
      "\n"
      R"({"at":3,"mode":"cli","outcome":"verified","profileId":"p","sessionId":"c","latencySeconds":null})"
      "\n"
      R"({"at":4,"mode":"off","outcome":"paused","profileId":"p","sessionId":"d","extra":1})"
      "\n"
      R"({"at":5,"mode":"off","profileId":"p","sessionId":"e"})"
      "\n"
      "not json\n"
      R"({"at":"1970-01-01T00:00:06Z","mode":"off","outcome":"sent","profileId":"p","sessionId":"f"})"
      "\n"
      R"({"at":7,"mode":"cli","outcome":"relimited","profileId":"p","sessionId":"g"})";
  auto entries = readRetryLog(log);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].sessionId, "a");
  EXPECT_EQ(entries[0].detail, "ok");
  EXPECT_EQ(entries[1].sessionId, "c");
  EXPECT_FALSE(entries[1].latencySeconds);
  EXPECT_EQ(entries[2].outcome, "paused");
  EXPECT_EQ(entries[3].sessionId, "g");
  EXPECT_EQ(entries[3].mode, RetryMode::cli);
  EXPECT_EQ(entries[3].at, Date{7});

  EXPECT_TRUE(readRetryLog("").empty());
  EXPECT_TRUE(readRetryLog("\n\n").empty());
}

TEST(RetryLogEntry, LinesReadBack) {
  std::string log;
  for (auto entry :
       {RetryLogEntry::about(queued(RetryMode::ui), Date{1}, "sent", "typed"),
        RetryLogEntry::about(queued(std::nullopt), Date{2}, "send_failed", "no window"),
        RetryLogEntry::about(queued(RetryMode::cli), Date{3}, "verified", std::nullopt, 12.25)}) {
    log += *entry.line();
  }
  auto entries = readRetryLog(log);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].mode, RetryMode::off);
  EXPECT_EQ(entries[1].detail, "no window");
  EXPECT_EQ(entries[2].latencySeconds, 12.25);
}

}  // namespace
}  // namespace nimbrel::retry_log_test
