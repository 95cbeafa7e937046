/*
 * Builds synthetic transcripts in a scratch folder and checks that a scan's result depends neither
 * on the thread count nor on how the scanner got there: by repeated warm scans, one cold scan or a
 * reloaded cache. Corpus names and writes the files and makes scanners over them, and expectSame
 * compares two scanners after both have scanned with the same date. The second test drives
 * TranscriptFileScan by hand through plan, read and apply, so that the file can grow between the
 * first two steps.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "NimbrelCore/Transcripts/TranscriptScanner.hpp"
#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::transcript_scanner_threads_test {
namespace {

namespace fs = std::filesystem;
using files_test::putFile;
using files_test::ScratchFolder;
using nlohmann::json;

std::string iso(Date at) {
  return formatIso8601(at).value_or("");
}

// Streamed responses repeat a message id with growing usage; cache reads give weights that are
// not whole numbers, so sums made in another order would differ in their last bits.
std::string exchange(Date at, int chat, int turn) {
  // Shared by the three assistant lines below. Corpus passes chat numbers 0 to 11, 50 to 61 and 90
  // to 101, so main, prior and agent transcripts never share a message id.
  const std::string id = "m" + std::to_string(chat) + "-" + std::to_string(turn);
  std::string text = json{{"type", "user"},
                          {"timestamp", iso(at)},
                          {"message", {{"content", "prompt " + std::to_string(turn)}}}}
                         .dump() +
                     "\n";
  for (int part = 1; part <= 3; ++part) {
    // Only the output and cache read counts grow with the part: chat 1, turn 1 gives outputs of 8,
    // 15 and 22 and cache reads of 1030, 2043 and 3056.
    json usage = {{"input_tokens", 3 + turn},
                  {"output_tokens", 7 * part + chat},
                  {"cache_read_input_tokens", 1013 * part + 17 * turn},
                  {"cache_creation_input_tokens", 101 * chat + 3}};
    text += json{{"type", "assistant"},
                 {"timestamp", iso(at + part)},
                 {"message",
                  {{"id", id},
                   {"model", "claude-x"},
                   {"stop_reason", part == 3 ? "end_turn" : "tool_use"},
                   {"usage", usage},
                   {"content", json::array()}}}}
                .dump() +
            "\n";
  }
  return text;
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next scan looks at it.
void append(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

std::string id(int n) {
  char text[40];
  // Gives 36 characters for numbers of up to eight digits, such as
  // 00000001-0000-4000-8000-000000000000; even the widest int fits in the 40 bytes.
  std::snprintf(text, sizeof text, "%08d-0000-4000-8000-000000000000", n);
  return text;
}

// Twelve chats, each with a main transcript, a prior one and a subagent transcript.
struct Corpus {
  static constexpr int chats = 12;
  ScratchFolder scratch;
  fs::path projects = scratch / "projects";
  // Taken once, so that every scan and comparison of one test uses the same date.
  Date now{static_cast<double>(::time(nullptr))};

  fs::path main(int chat) const {
    return projects / ("-p" + std::to_string(chat % 3)) / (id(chat) + ".jsonl");
  }
  // Prior transcripts all lie in -p0, so most chats have theirs in another project folder than the
  // main one. Adding 100 keeps the file names apart.
  fs::path prior(int chat) const { return projects / "-p0" / (id(100 + chat) + ".jsonl"); }
  fs::path agent(int chat) const {
    return projects / ("-p" + std::to_string(chat % 3)) / id(chat) / "subagents" / "agent-a1.jsonl";
  }
  void write(int turns) {
    for (int c = 0; c < chats; ++c) {
      std::string mainText, priorText, agentText;
      for (int t = 0; t < turns; ++t) {
        // Six turns run from 3600 to 3300 seconds before now, the prior ones 1800 seconds earlier
        // still.
        const Date at = now - 3600 + 60 * t;
        mainText += exchange(at, c, t);
        priorText += exchange(at - 1800, c + 50, t);
        agentText += exchange(at + 10, c + 90, t);
      }
      // This also creates the project folder that main(c) is written to.
      fs::create_directories(agent(c).parent_path());
      fs::create_directories(prior(c).parent_path());
      putFile(main(c), mainText);
      putFile(prior(c), priorText);
      putFile(agent(c), agentText);
    }
  }
  std::vector<SessionInfo> sessions() const {
    std::vector<SessionInfo> list;
    for (int c = 0; c < chats; ++c) {
      SessionInfo info;
      // Chats 0, 5 and 10 all become chat-0, for example, while their cliSessionId values stay
      // distinct.
      info.id = "chat-" + std::to_string(c % 5);  // some chats share their buckets
      info.cliSessionId = id(c);
      info.priorCliSessionIds = {id(100 + c)};
      info.lastActivityAt = now - 10;
      list.push_back(std::move(info));
    }
    return list;
  }
  // Scanners given the same cache name use the same file, which is how a later one picks up what
  // an earlier one saved.
  TranscriptScanner scanner(const std::string& cacheName, unsigned threads) const {
    TranscriptScanner made(scratch / cacheName, projects);
    made.setThreads(threads);
    return made;
  }
};

// Every session needs a cliSessionId, since the failure messages dereference it.
void expectSame(const TranscriptScanner& a, const TranscriptScanner& b,
                const std::vector<SessionInfo>& sessions, Date now) {
  EXPECT_TRUE(a.cache() == b.cache()) << "every file state and bucket, compared exactly";
  for (const auto& session : sessions) {
    EXPECT_EQ(a.tail(session), b.tail(session)) << *session.cliSessionId;
    EXPECT_EQ(a.work(session, now), b.work(session, now)) << *session.cliSessionId;
    EXPECT_EQ(a.buckets(session.id), b.buckets(session.id)) << session.id;
  }
}

TEST(TranscriptScannerThreads, OneAndManyThreadsGiveTheSameCacheThroughChanges) {
  Corpus corpus;
  corpus.write(6);
  const auto sessions = corpus.sessions();
  auto one = corpus.scanner("one.json", 1);
  auto many = corpus.scanner("many.json", 4);
  ASSERT_TRUE(one.scan(sessions, corpus.now));
  ASSERT_TRUE(many.scan(sessions, corpus.now));
  ASSERT_EQ(many.cache().files.size(), 3u * Corpus::chats);
  expectSame(one, many, sessions, corpus.now);

  // Appends only: a cold scan of the grown files agrees with the warm ones.
  for (int c = 0; c < Corpus::chats; c += 2)
    append(corpus.main(c), exchange(corpus.now - 30, c, 9));
  // Turn 9 is beyond the six turns written, so this adds a new message id instead of extending an
  // old one.
  append(corpus.agent(3), exchange(corpus.now - 20, 93, 9));
  ASSERT_TRUE(one.scan(sessions, corpus.now));
  ASSERT_TRUE(many.scan(sessions, corpus.now));
  expectSame(one, many, sessions, corpus.now);
  auto cold = corpus.scanner("cold.json", 3);
  ASSERT_TRUE(cold.scan(sessions, corpus.now));
  expectSame(one, cold, sessions, corpus.now);

  // A cut, a removal and more appends: warm scanners agree, and a scanner that starts from
  // the saved cache (a later process) agrees too.
  fs::resize_file(corpus.main(1), fs::file_size(corpus.main(1)) / 2);
  fs::remove(corpus.agent(2));
  append(corpus.main(4), exchange(corpus.now - 5, 4, 10));
  // Saved before the next scan, so the file still describes the transcripts as they were before
  // the cut, the removal and the append. The later scanner has to notice all three by itself.
  ASSERT_TRUE(many.save());
  auto later = corpus.scanner("many.json", 2);
  ASSERT_TRUE(one.scan(sessions, corpus.now));
  ASSERT_TRUE(many.scan(sessions, corpus.now));
  ASSERT_TRUE(later.scan(sessions, corpus.now));
  expectSame(one, many, sessions, corpus.now);
  expectSame(one, later, sessions, corpus.now);

  EXPECT_FALSE(many.scan(sessions, corpus.now)) << "nothing changed, nothing read";
}

TEST(TranscriptScannerThreads, AFileChangingWhileReadIsCountedOnceAndReadOnTheNextScan) {
  Corpus corpus;
  const fs::path file = corpus.projects / "-p0" / (id(1) + ".jsonl");
  fs::create_directories(file.parent_path());
  const std::string first = exchange(corpus.now - 600, 1, 1);
  putFile(file, first);

  ScanCache cache;
  TranscriptFileScan reader;
  const Date horizon = corpus.now - TranscriptFileScan::retention;
  auto plan = TranscriptFileScan::plan(cache, file, true, horizon);
  ASSERT_TRUE(plan);
  // Written after the look and before the read: a whole exchange and half a line.
  const std::string second = exchange(corpus.now - 300, 1, 2);
  const std::string third = exchange(corpus.now - 100, 1, 3);
  // Half of the first line of the third exchange, so the appended piece holds no line feed.
  const std::size_t cut = third.find('\n') / 2;
  append(file, second + third.substr(0, cut));
  auto result = reader.read(cache, *plan, horizon);
  ASSERT_TRUE(result);
  TranscriptFileScan::apply(cache, "chat", *plan, std::move(*result));
  // Reading takes in the exchange added after the plan was made, and the offset stops behind the
  // last complete line.
  EXPECT_EQ(cache.files.at(file.string()).offset, first.size() + second.size())
      << "the half line waits";

  append(file, third.substr(cut));
  EXPECT_TRUE(reader.scanFile(cache, file, "chat", true, horizon));

  // One read of the finished file from an empty cache is the reference; a line counted twice or
  // lost in the stepwise reads would make the two differ.
  ScanCache fresh;
  EXPECT_TRUE(reader.scanFile(fresh, file, "chat", true, horizon));
  EXPECT_TRUE(cache == fresh) << "every line counted exactly once";
}

}  // namespace
}  // namespace nimbrel::transcript_scanner_threads_test
