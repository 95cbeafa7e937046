/*
 * Writes chat transcripts into a scratch folder, opens a TranscriptHistory over them and checks
 * which messages and byte offsets come back. make() reads a window at the end of the file, page()
 * walks back with cursors and load() puts older chunks in front of the head, while the feed goes
 * on from the offset where the first read ended. Most expected values are byte positions, so they
 * depend on the exact length of the generated lines.
 */
#include "NimbrelCore/Transcripts/TranscriptHistory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "NimbrelCore/Transcripts/ChatLinesSupport.hpp"
#include "NimbrelCore/Transcripts/TranscriptCache.hpp"
#include "NimbrelCore/Transcripts/TranscriptTestSupport.hpp"
#include "Platform/FilesTestSupport.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel::transcript_history_test {
namespace {

using namespace chat_lines_test;
using files_test::putFile;
using files_test::ScratchFolder;
using Ids = std::vector<std::string>;

// The file number goes into each cursor, which lets page() refuse a cursor made for another file.
std::uint64_t inodeOf(const std::filesystem::path& file) {
  struct stat info {};
  ::stat(file.c_str(), &info);
  return info.st_ino;
}

class TranscriptHistoryTest : public ::testing::Test {
 protected:
  std::optional<TranscriptHistory> make(std::uint64_t window, std::uint64_t chunk,
                                        const WorkSeedSource& seed = {}) {
    return TranscriptHistory::make(transcript, window, chunk, seed);
  }
  std::string cursorAt(std::uint64_t offset) const {
    return TranscriptCursor{offset, inodeOf(transcript)}.string();
  }

  // Declared before the path, which is built from it. No transcript is created here, so a test
  // that writes none starts with a missing file.
  ScratchFolder scratch;
  std::filesystem::path transcript = scratch / "chat.jsonl";
};

TEST_F(TranscriptHistoryTest, SmallFileIsParsedWholeAndPagedBack) {
  putFile(transcript, saidLines(120));
  auto history = make(TranscriptCache::liveWindow, TranscriptCache::chunk);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->head(), 0u);
  EXPECT_EQ(history->feed().offset(), std::filesystem::file_size(transcript));
  const auto& starts = history->feed().parser().lineStarts;

  auto page = history->page(std::nullopt, 50);
  EXPECT_EQ(idsOf(page.messages), range(70, 120));
  // A cursor holds the start of the oldest line on the page, and the next page ends just before
  // it: 70 to 119, then 20 to 69, then the first 20 with no cursor left.
  EXPECT_EQ(page.cursor, cursorAt(starts[70]));
  EXPECT_FALSE(page.before.has_value());

  page = history->page(TranscriptCursor::from(*page.cursor), 50);
  EXPECT_EQ(idsOf(page.messages), range(20, 70));
  page = history->page(TranscriptCursor::from(*page.cursor), 50);
  EXPECT_EQ(idsOf(page.messages), range(0, 20));
  EXPECT_FALSE(page.cursor.has_value());

  EXPECT_EQ(idsOf(history->page(std::nullopt, 0).messages), range(119, 120));
  const auto fileNumber = inodeOf(transcript);
  // The first cursor names another inode, the second an offset 1000 bytes past the start of the
  // last line; both give an empty page.
  for (const TranscriptCursor other : {TranscriptCursor{starts[70], fileNumber + 1},
                                       TranscriptCursor{starts[119] + 1000, fileNumber}}) {
    EXPECT_EQ(history->page(other, 50), MessagesPage{}) << other.string();
  }
}

// Lines of exactly 200 bytes, so that windows and chunks fall at known lines.
constexpr std::uint64_t W = 200;

std::string fixedLines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    const std::string uuid = "m" + std::to_string(i);
    // The default text of m7, "said m7", has 7 characters; if its whole line took 150 bytes, a
    // text of 57 characters would bring it to 200. The bare line must not be longer than W.
    const std::size_t bare = said(uuid).size();
    text += said(uuid, ("said " + uuid).size() + W - bare);
  }
  return text;
}

TEST_F(TranscriptHistoryTest, WindowStartsAtTheFirstLineInsideAndChunksLoadUntilEnough) {
  const std::string text = fixedLines(100);
  ASSERT_EQ(text.size(), 100 * W);
  putFile(transcript, text);
  // The window reaches 5 bytes into line 89, so it starts at line 90; a chunk holds 3 lines.
  auto history = make(10 * W + 5, 3 * W + 5);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->head(), 90 * W);
  EXPECT_EQ(idsOf(history->feed().all()), range(90, 100));

  auto page = history->page(std::nullopt, 4);
  EXPECT_EQ(idsOf(page.messages), range(96, 100));
  EXPECT_EQ(page.cursor, cursorAt(96 * W));
  EXPECT_EQ(history->head(), 90 * W) << "enough was loaded";

  page = history->page(TranscriptCursor::from(*page.cursor), 10);
  EXPECT_EQ(idsOf(page.messages), range(86, 96));
  EXPECT_EQ(history->head(), 84 * W) << "two chunks of three lines";

  history->load(0, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(history->head(), 0u);
  EXPECT_EQ(idsOf(history->feed().all()), range(0, 100));
}

TEST_F(TranscriptHistoryTest, UnfinishedLastLineIsLeftToTheFeed) {
  const std::string last = said("m5");
  putFile(transcript, saidLines(5) + last.substr(0, 30));
  auto history = make(TranscriptCache::liveWindow, TranscriptCache::chunk);
  ASSERT_TRUE(history);
  // The offset stays at the start of the cut line, so the later poll() takes m5 from its first
  // byte.
  EXPECT_EQ(history->feed().offset(), saidLines(5).size());
  EXPECT_EQ(idsOf(history->page(std::nullopt, 50).messages), range(0, 5));

  appendTo(transcript, last.substr(30));
  EXPECT_EQ(idsOf(history->feed().poll()), Ids{"m5"});
  EXPECT_EQ(idsOf(history->page(std::nullopt, 50).messages), range(0, 6));
}

TEST_F(TranscriptHistoryTest, PageKeepsTheMessagesOfOneLineTogether) {
  putFile(transcript, said("m0") + said("m1") + replies("r", 3) + said("m5"));
  auto history = make(TranscriptCache::liveWindow, TranscriptCache::chunk);
  ASSERT_TRUE(history);
  // Two messages would cut the reply line between r:1 and r:2. The cursor names a line start, so
  // the page grows to four instead.
  const auto page = history->page(std::nullopt, 2);
  EXPECT_EQ(idsOf(page.messages), (Ids{"r:0", "r:1", "r:2", "m5"}));
  EXPECT_EQ(page.cursor, cursorAt((said("m0") + said("m1")).size()));
}

TEST_F(TranscriptHistoryTest, LineLongerThanTheWindowWidensTheReadBack) {
  const std::string first = said("m0", 2000);
  const std::string longLine = said("m1", 5000);
  putFile(transcript, first + longLine);
  auto history = make(100, 100);
  ASSERT_TRUE(history);
  // The last 100 bytes hold no line start, so the head goes back to where m1 begins, although that
  // is far more than the window.
  EXPECT_EQ(history->head(), first.size());
  EXPECT_EQ(idsOf(history->feed().all()), Ids{"m1"});

  putFile(transcript, longLine);  // no line start before it: back to the file's start
  history = make(100, 100);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->head(), 0u);
  EXPECT_EQ(idsOf(history->feed().all()), Ids{"m1"});
}

TEST_F(TranscriptHistoryTest, SeedIsUsedOnlyInsideTheWindowAndOldChunksNeverFeedWork) {
  using namespace transcript_test;
  const std::string agentCall =
      assistantCalls(t0, Json::array({toolUse("call-1", "Agent", {{"description", "look"}})}))
          .dump() +
      "\n";
  // Assistant text lines leave a work tracker as it is.
  std::string text = agentCall;
  for (int i = 0; i < 20; ++i) text += replies("r" + std::to_string(i), 1);
  putFile(transcript, text);
  const std::uint64_t window = 1000;
  const std::uint64_t start = text.find('\n', text.size() - window) + 1;
  WorkTracker seeded;
  Parsed parsed;
  seeded.consume(parsed(
      assistantCalls(t0, Json::array({toolUse("seeded", "Agent", {{"description", "x"}})}))));

  // A seed is taken from the window's start up to the file's end, both included; one byte outside
  // either end it is dropped and the tracker starts empty.
  struct Case {
    std::uint64_t seedOffset;
    bool used;
  } cases[] = {{start, true}, {text.size(), true}, {start - 1, false}, {text.size() + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seedOffset);
    int asked = 0;
    auto history = make(window, 300, [&](const std::filesystem::path& file) {
      ++asked;
      EXPECT_EQ(file, transcript);
      return std::optional<WorkSeed>(WorkSeed(seeded, c.seedOffset));
    });
    ASSERT_TRUE(history);
    ASSERT_EQ(history->head(), start);
    EXPECT_EQ(asked, 1);
    // Loading everything brings in the Agent call on the first line, so a tracker fed by old
    // chunks would show call-1.
    history->load(0, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(history->head(), 0u);
    Ids agents;
    for (const auto& agent : history->feed().workTracker().agents) agents.push_back(agent.id);
    EXPECT_EQ(agents, c.used ? Ids{"seeded"} : Ids{}) << "never call-1 from the older chunk";
  }

  int asked = 0;
  putFile(transcript, saidLines(3));
  ASSERT_TRUE(make(TranscriptCache::liveWindow, 1, [&](const std::filesystem::path&) {
    ++asked;
    return std::optional<WorkSeed>();
  }));
  EXPECT_EQ(asked, 0) << "a window from the file's start needs no seed";
}

TEST_F(TranscriptHistoryTest, FailedReadBackLoadsNothing) {
  putFile(transcript, fixedLines(30));
  auto history = make(5 * W + 5, 3 * W + 5);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->head(), 25 * W);
  ::truncate(transcript.c_str(), 10 * W);  // the bytes before the head are gone
  // The head is at 5000 and the file now ends at 2000, so there is nothing to read just before the
  // head.
  history->load(0, 100);
  EXPECT_EQ(history->head(), 25 * W);
  EXPECT_EQ(idsOf(history->feed().all()), range(25, 30));
}

TEST_F(TranscriptHistoryTest, FileThatCannotBeOpenedGivesNoHistory) {
  EXPECT_FALSE(make(100, 100));
  // A plain blocking open of a FIFO for reading waits for a writer, so make() has to turn it away
  // without such a wait or this test would hang.
  ASSERT_EQ(::mkfifo(transcript.c_str(), 0600), 0);
  EXPECT_FALSE(make(100, 100));
  std::filesystem::remove(transcript);
  std::filesystem::create_directory(transcript);
  EXPECT_FALSE(make(100, 100));
}

TEST_F(TranscriptHistoryTest, LineEndLooksBackInSteps) {
  // The end is the offset just after the last newline before the given position, or 0 without one:
  // "ab\ncd" gives 3.
  struct Case {
    std::string text;
    std::uint64_t end;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"ab\ncd\n", 6},
      {"ab\ncd", 3},
      {"0123456789\n" + std::string(70000, 'x'), 11},
      {std::string(70000, 'x'), 0},
  };
  for (const auto& c : cases) {
    putFile(transcript, c.text);
    auto file = OutsideFile::open(transcript);
    ASSERT_TRUE(file);
    EXPECT_EQ(TranscriptHistory::lineEnd(*file, c.text.size()), c.end) << c.text.substr(0, 12);
  }
}

}  // namespace
}  // namespace nimbrel::transcript_history_test
