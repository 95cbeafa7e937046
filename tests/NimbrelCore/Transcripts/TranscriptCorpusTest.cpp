#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "NimbrelCore/Transcripts/TranscriptScanner.hpp"
#include "Platform/FilesTestSupport.hpp"

// A fixed corpus whose token totals were worked out by hand from the line rules, so that the
// scanner's counts are held to numbers and not only to another run of itself.
namespace nimbrel::transcript_corpus_test {
namespace {

namespace fs = std::filesystem;
using files_test::putFile;
using files_test::ScratchFolder;

const std::string kMain = "aaaaaaaa-0000-4000-8000-00000000000a";
const std::string kPrior = "bbbbbbbb-0000-4000-8000-00000000000b";
const Date kNow{1'800'000'000};  // 2027-01-15T08:00:00Z; the horizon is 2027-01-08T02:00:00Z

std::string assistant(const std::string& at, const std::string& id, const std::string& usage,
                      const std::string& extra = "", const std::string& model = "claude-x",
                      const std::string& stop = "end_turn") {
  return R"({"type":"assistant","timestamp":")" + at + R"(",)" + extra + R"("message":{"id":")" +
         id + R"(","model":")" + model + R"(","stop_reason":")" + stop + R"(","usage":{)" + usage +
         R"(},"content":[{"type":"text","text":"ok"}]}})";
}

// The main transcript: a response streamed over two lines (the second in the next bucket), a
// synthetic message, a side-chain response, a usage-limit stop, a line cut mid-way and, last,
// a response whose line feed has not been written yet.
std::string mainTranscript() {
  return R"({"type":"user","timestamp":"2027-01-15T07:00:00Z","message":{"content":"go"}})"
         "\n" +
         assistant("2027-01-15T07:00:01Z", "m1", R"("input_tokens":10,"output_tokens":5)", "",
                   "claude-x", "tool_use") +
         "\n" +
         assistant("2027-01-15T07:05:02Z", "m1",
                   R"("input_tokens":10,"output_tokens":20,"cache_read_input_tokens":1000)") +
         "\n" +
         assistant("2027-01-15T07:06:00Z", "m9", R"("input_tokens":999)", "", "<synthetic>") +
         "\n" +
         assistant("2027-01-15T07:10:00Z", "m2",
                   R"("input_tokens":100,"cache_creation_input_tokens":400)",
                   R"("isSidechain":true,)") +
         "\n" +
         assistant("2027-01-15T07:15:00Z", "m8", R"("input_tokens":0,"output_tokens":0)",
                   R"("isApiErrorMessage":true,"error":"rate_limit",)"
                   R"("quotaLimits":{"resetsAt":1800003600,"rateLimitType":"five_hour"},)",
                   "<synthetic>", "stop_sequence") +
         "\n" +
         R"({"type":"assistant","timestamp":"2027-01-15T07:16:00Z",)"
         R"("message":{"id":"m7","usage":{"input_tokens":50)"
         "\n" +
         assistant("2027-01-15T07:30:00Z", "m3", R"("input_tokens":7777)");
}

// The prior session's transcript: a response at the horizon itself, then the same message id
// as the main transcript's first response (each file keeps its own last message).
std::string priorTranscript() {
  return assistant("2027-01-08T02:00:00Z", "m0", R"("input_tokens":5000)") + "\n" +
         assistant("2027-01-15T07:05:02Z", "m1",
                   R"("input_tokens":10,"output_tokens":20,"cache_read_input_tokens":1000)") +
         "\n";
}

void setMtime(const fs::path& file, Date at) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(at.seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

using Totals = std::map<std::int64_t, std::pair<double, double>>;  // bucket -> raw, weighted

Totals totals(const TokenBuckets& buckets) {
  Totals result;
  for (const auto& [key, count] : buckets.b) result[key] = {count.raw, count.weighted};
  return result;
}

TEST(TranscriptCorpus, TotalsMatchTheOnesWorkedOutByHand) {
  ScratchFolder scratch;
  const fs::path project = scratch / "projects/-home-me-app";
  const fs::path main = project / (kMain + ".jsonl");
  const fs::path prior = project / (kPrior + ".jsonl");
  const fs::path agent = project / kMain / "subagents/agent-x1.jsonl";
  fs::create_directories(agent.parent_path());
  putFile(main, mainTranscript());
  putFile(prior, priorTranscript());
  putFile(agent, assistant("2027-01-15T07:20:00Z", "s1",
                           R"("input_tokens":1000,"output_tokens":10)", R"("isSidechain":true,)") +
                     "\n");
  for (const auto& file : {main, prior, agent}) setMtime(file, kNow - 60);

  SessionInfo chat;
  chat.id = "chat-1";
  chat.cliSessionId = kMain;
  chat.priorCliSessionIds = {kPrior};
  chat.lastActivityAt = kNow - 50;
  TranscriptScanner scanner(scratch / "scan-cache.json", scratch / "projects");
  ASSERT_TRUE(scanner.scan({chat}, kNow));

  // Bucket keys are seconds / 300: 07:00 is 5999988, each five minutes one more.
  Totals expected = {
      // m1 streamed: 10 + 5 (weighted 10 + 25), then its growth to 10 + 20 + 1000 read
      // (weighted 10 + 100 + 100) lands in the first line's bucket.
      {5999988, {1030, 210}},
      // The prior transcript's m1, counted whole in its own file.
      {5999989, {1030, 210}},
      // The side-chain response: 100 + 400 creation (weighted 100 + 500).
      {5999990, {500, 600}},
      // The subagent's: 1000 + 10 (weighted 1000 + 50).
      {5999992, {1010, 1050}},
  };
  EXPECT_EQ(totals(scanner.buckets("chat-1")), expected);
  TranscriptTail tail = scanner.tail(chat);
  EXPECT_EQ(tail.last, TranscriptTail::Last::rateLimited);
  ASSERT_TRUE(tail.lastRateLimit);
  EXPECT_EQ(tail.lastRateLimit->resetsAt, Date{1800003600});
  EXPECT_EQ(tail.lastRateLimit->kind, LimitKind::fiveHour);
  EXPECT_EQ(tail.lastRateLimit->text, "ok");

  // The last line gets its line feed; the subagent's file is cut and written anew, shorter.
  // What it gave stays counted and reading goes on from its new end, so no line it held is
  // counted twice: the shorter text is not read.
  putFile(main, mainTranscript() + "\n");
  putFile(agent, assistant("2027-01-15T07:25:00Z", "s2", R"("input_tokens":1,"output_tokens":1)",
                           R"("isSidechain":true,)") +
                     "\n");
  for (const auto& file : {main, agent}) setMtime(file, kNow - 30);
  ASSERT_TRUE(scanner.scan({chat}, kNow + 1));
  expected[5999994] = {7777, 7777};  // m3, counted once now that its line is whole
  EXPECT_EQ(totals(scanner.buckets("chat-1")), expected);
  tail = scanner.tail(chat);
  EXPECT_EQ(tail.last, TranscriptTail::Last::assistantDone);
  EXPECT_TRUE(tail.lastRateLimit) << "no line clears the last usage-limit stop";

  // A line appended after the cut is read.
  std::ofstream(agent, std::ios::app)
      << assistant("2027-01-15T07:26:00Z", "s3", R"("input_tokens":1,"output_tokens":1)",
                   R"("isSidechain":true,)")
      << "\n";
  setMtime(agent, kNow - 20);
  ASSERT_TRUE(scanner.scan({chat}, kNow + 2));
  expected[5999993] = {2, 6};
  EXPECT_EQ(totals(scanner.buckets("chat-1")), expected);
}

}  // namespace
}  // namespace nimbrel::transcript_corpus_test
