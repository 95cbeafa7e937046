/*
 * Checks the retry log from both ends: the text that log() appends, and the counts that statsOf()
 * and stats() draw from such text. The writing test compares whole bytes, so key order, number
 * form and the file mode are part of what is kept stable. The counting tests build their lines
 * with entry() and so don't rest on the writer, while the support folder test joins both ends
 * through one file. The last test makes a file longer than the read cap to see which lines still
 * count.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/Retry/RetryEngine.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel::retry_engine_log_test {
namespace {

namespace fs = std::filesystem;
using Stats = RetryEngine::ModeStats;

// The latency goes in as raw JSON number text, and an empty one leaves the key out altogether. The
// keys stand in another order than the engine writes them, so the counts can't depend on key
// order.
std::string entry(std::string_view mode, std::string_view outcome, std::string latency = "") {
  std::string line = R"({"at":1700000000,"sessionId":"local_a","profileId":"default","mode":")" +
                     std::string(mode) + R"(","outcome":")" + std::string(outcome) + "\"";
  if (!latency.empty()) line += ",\"latencySeconds\":" + latency;
  return line + "}\n";
}

TEST(RetryEngineLog, AppendsOneCompactLinePerOutcome) {
  core_test::ScratchFolder folder;
  const fs::path log = folder.path() / "retry-log.jsonl";
  RetryEngine engine(true, {folder.path() / "state.json", folder.path() / "retry-request", log});
  RetryItem item;
  item.sessionId = "local_a";
  item.profileId = "work";
  // The item has no lastMode yet, and the line still names a mode: it is written as off. Whole
  // seconds come out without a fraction.
  engine.log(item, "no_response", std::nullopt, Date{1700000000});
  item.lastMode = RetryMode::cli;
  engine.log(item, "verified", std::nullopt, Date{1700000100.5}, 12.5);
  EXPECT_EQ(
      core_test::contentOf(log),
      "{\"at\":1700000000,\"mode\":\"off\",\"outcome\":\"no_response\",\"profileId\":\"work\","
      "\"sessionId\":\"local_a\"}\n"
      "{\"at\":1700000100.5,\"latencySeconds\":12.5,\"mode\":\"cli\",\"outcome\":\"verified\","
      "\"profileId\":\"work\",\"sessionId\":\"local_a\"}\n");
  EXPECT_EQ(core_test::permissionsOf(log), 0600);

  // A log that cannot be opened is left as it is; nothing else is written in its place.
  const fs::path blocked = folder.path() / "blocked";
  fs::create_directories(blocked);
  RetryEngine elsewhere(true, {folder.path() / "s2", folder.path() / "r2", blocked});
  elsewhere.log(item, "sent", "pid 1", Date{1700000200});
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_TRUE(fs::is_empty(blocked));
}

TEST(RetryEngineLog, StatsCountPerModeInModeOrder) {
  const std::string log =
      entry("cli", "sent") + entry("cli", "sent") + entry("cli", "sent") +
      entry("off", "something new") + entry("cli", "verified", "30") +
      entry("cli", "verified", "61.5") + "not json\n\n" + entry("ui", "send_failed") +
      entry("ui", "relimited") + entry("ui", "no_response") + entry("ui", "verified", "10") +
      entry("ui", "verified", "20") + entry("ui", "verified") + entry("ui", "sent", "99");
  // The numbers after the mode count sent, send_failed, verified, relimited and no_response; the
  // last is the mean latency of verified lines that carry one. For cli that is (30 + 61.5) / 2 =
  // 45.75. For ui it is (10 + 20) / 2 = 15: the verified line without a latency counts as verified
  // but not in the mean, and the 99 on a sent line is ignored. An unknown outcome gives its mode a
  // row of zeros.
  const auto stats = RetryEngine::statsOf(log);
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0], (Stats{RetryMode::ui, 1, 1, 3, 1, 1, 15.0}));
  EXPECT_EQ(stats[1], (Stats{RetryMode::cli, 3, 0, 2, 0, 0, 45.75}));
  EXPECT_EQ(stats[2], (Stats{RetryMode::off, 0, 0, 0, 0, 0, std::nullopt}));
  EXPECT_EQ(RetryEngine::statsOf(entry("cli", "no_response")),
            std::vector<Stats>{(Stats{RetryMode::cli, 0, 0, 0, 0, 1, std::nullopt})});
  EXPECT_TRUE(RetryEngine::statsOf("").empty());
  EXPECT_TRUE(RetryEngine::stats("/nonexistent/retry-log.jsonl").empty());

  // One invalid byte loses only its own line.
  std::string damaged = entry("ui", "sent");
  // The byte 0xff can't occur in valid UTF-8. The text holds two ui lines, and the expected count
  // of one shows that the lines after the damaged one are still read.
  damaged.insert(damaged.find("local_a"), "\xff");
  EXPECT_EQ(RetryEngine::statsOf(damaged + entry("ui", "sent") + entry("cli", "sent")),
            (std::vector<Stats>{{RetryMode::ui, 1}, {RetryMode::cli, 1}}));
}

// The engine's own log in the support folder, as the owner writes it and `nimbrel queue` reads it.
TEST(RetryEngineLog, StatsReadTheSupportFoldersLog) {
  core_test::TestHome home;
  EXPECT_TRUE(RetryEngine::stats().empty()) << "no log yet";
  const fs::path log = Paths::retryLog();
  fs::create_directories(log.parent_path());
  RetryEngine engine(true, {Paths::state(), Paths::retryRequest(), log});
  RetryItem item;
  item.sessionId = "local_a";
  item.profileId = "work";
  item.lastMode = RetryMode::ui;
  engine.log(item, "sent", "pid 7", Date{1700000000});
  engine.log(item, "verified", std::nullopt, Date{1700000030}, 30);
  item.lastMode = RetryMode::cli;
  engine.log(item, "send_failed", "claude exited", Date{1700000060});
  EXPECT_EQ(RetryEngine::stats(), (std::vector<Stats>{{RetryMode::ui, 1, 0, 1, 0, 0, 30.0},
                                                      {RetryMode::cli, 0, 1, 0, 0, 0}}));
}

// The log only grows: one past the own-file cap is counted over its latest lines, from the
// first that starts within the last 64 MiB (the line the cut falls in counts nothing).
TEST(RetryEngineLog, ALogPastTheCapCountsItsLatestLines) {
  core_test::ScratchFolder folder;
  const fs::path log = folder.path() / "retry-log.jsonl";
  const std::string early = entry("ui", "sent");
  const std::string recent = entry("cli", "sent") + entry("cli", "verified", "8");
  {
    // The block closes the stream, so the early line is on disk before the resize; text still in
    // the buffer would reach the file only afterwards.
    std::ofstream out(log, std::ios::binary);
    out << early;
  }
  fs::resize_file(log, early.size() + kOwnFileLimit);  // zeros: a cut line without a feed
  std::ofstream(log, std::ios::binary | std::ios::app) << "\n" << recent;
  // No ui row appears, because the early line lies wholly before the part that is read. The feed
  // written ahead of the recent lines ends the run of zeros, so the first cli line is not lost
  // with it.
  EXPECT_EQ(RetryEngine::stats(log),
            std::vector<Stats>{(Stats{RetryMode::cli, 1, 0, 1, 0, 0, 8.0})});
}

}  // namespace
}  // namespace nimbrel::retry_engine_log_test
