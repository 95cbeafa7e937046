/*
 * Checks the cache of chat histories that serves pages of messages, by text cursor or by message
 * index, and hands out feeds that follow a file as it grows. The fixture's cache holds two
 * histories, so opening a third file drops the one used longest ago. Tests change the files
 * between calls to show when a kept history is reused, when it is read on and when it is replaced.
 * Bad cursors and unreadable files give empty pages, not errors.
 */
#include "NimbrelCore/Transcripts/TranscriptCache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "NimbrelCore/Transcripts/ChatLinesSupport.hpp"
#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::transcript_cache_test {
namespace {

using namespace chat_lines_test;
using files_test::putFile;
using files_test::ScratchFolder;
using Ids = std::vector<std::string>;
using Cursor = std::optional<std::string>;
using Index = std::optional<std::int64_t>;

class TranscriptCacheTest : public ::testing::Test {
 protected:
  // Writes a new file under the name, as an editor or a rewrite does.
  void replace(const std::filesystem::path& file, const std::string& text) {
    // The old file still exists while the new one is written, so the two have different inodes and
    // the rename shows as another file under the same name.
    putFile(scratch / "fresh.tmp", text);
    std::filesystem::rename(scratch / "fresh.tmp", file);
  }

  ScratchFolder scratch;
  std::filesystem::path a = scratch / "a.jsonl";
  std::filesystem::path b = scratch / "b.jsonl";
  std::filesystem::path c = scratch / "c.jsonl";
  TranscriptCache cache{2};
};

TEST_F(TranscriptCacheTest, KeepsTheMostRecentlyUsedHistories) {
  for (const auto& file : {a, b, c}) putFile(file, said("old"));
  // The second use of a makes b the oldest, so c pushes out b. Below, b has to be opened last,
  // since opening it drops another history in turn.
  for (const auto& file : {a, b, a, c}) cache.open(file, 10);
  // Rewritten in place at the same size: a kept history does not read it again, a new one does.
  for (const auto& file : {a, b, c}) putFile(file, said("new"));
  EXPECT_EQ(idsOf(cache.open(a, 10).page.messages), Ids{"old"});
  EXPECT_EQ(idsOf(cache.open(c, 10).page.messages), Ids{"old"});
  EXPECT_EQ(idsOf(cache.open(b, 10).page.messages), Ids{"new"}) << "b was dropped";
}

TEST_F(TranscriptCacheTest, ReplacedOrShortenedFileGetsANewHistory) {
  putFile(a, saidLines(120));
  const auto first = cache.open(a, 50).page;
  ASSERT_TRUE(first.cursor);
  EXPECT_EQ(idsOf(cache.page(a, first.cursor, 50).messages), range(20, 70));

  replace(a, saidLines(120));
  EXPECT_EQ(cache.page(a, first.cursor, 50), MessagesPage{}) << "the cursor names the old file";
  EXPECT_EQ(idsOf(cache.page(a, Cursor(), 50).messages), range(70, 120));

  // Truncating keeps the same file, unlike the rename above, so this cursor fails only because its
  // position now lies past the end.
  const auto second = cache.page(a, Cursor(), 50);
  ::truncate(a.c_str(), static_cast<off_t>(saidLines(10).size()));
  EXPECT_EQ(idsOf(cache.page(a, Cursor(), 50).messages), range(0, 10));
  EXPECT_EQ(cache.page(a, second.cursor, 50), MessagesPage{}) << "beyond the new end";
}

TEST_F(TranscriptCacheTest, OpenHandsOutAFeedOfItsOwn) {
  putFile(a, saidLines(3));
  auto opened = cache.open(a, 50);
  EXPECT_EQ(idsOf(opened.page.messages), range(0, 3));
  EXPECT_EQ(opened.feed.offset(), saidLines(3).size());

  // The cache reads m3 first, and the feed must still deliver it: each keeps its own position in
  // the file.
  appendTo(a, said("m3"));
  EXPECT_EQ(idsOf(cache.page(a, Cursor(), 50).messages), range(0, 4));
  EXPECT_EQ(idsOf(opened.feed.poll()), Ids{"m3"}) << "the cache's poll took nothing from it";
  EXPECT_TRUE(opened.feed.poll().empty());

  const auto whole = cache.open(a);
  EXPECT_EQ(idsOf(whole.messages), range(0, 4));
  EXPECT_EQ(whole.feed.offset(), saidLines(4).size());
}

TEST_F(TranscriptCacheTest, PagesByMessageIndex) {
  putFile(a, saidLines(120));
  // A page ends just before the index `before`, and `older` is the index of its first message, or
  // unset once it reaches message 0. A limit of 0 still gives one message, an index past the end
  // (500) counts as the end, and a negative one gives an empty page.
  struct Case {
    Index before;
    std::int64_t limit;
    Ids ids;
    Index older;
  } cases[] = {
      {Index(), 50, range(70, 120), 70}, {70, 50, range(20, 70), 20},
      {20, 50, range(0, 20), Index()},   {Index(), 0, range(119, 120), 119},
      {500, 50, range(70, 120), 70},     {-1, 50, {}, Index()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.value_or(-100));
    const auto page = cache.page(a, c.before, c.limit);
    EXPECT_EQ(idsOf(page.messages), c.ids);
    EXPECT_EQ(page.before, c.older);
    EXPECT_FALSE(page.cursor.has_value());
  }
}

TEST_F(TranscriptCacheTest, BadInputGivesEmptyPages) {
  putFile(a, saidLines(3));
  for (const char* cursor :
       {"o:1:2:3", "x:1:2", "o::2", "", "o:abc:1", "o:99999999999999999999:1"}) {
    EXPECT_EQ(cache.page(a, Cursor(cursor), 50), MessagesPage{}) << cursor;
  }

  // Opening a FIFO for reading can block until a writer comes, so the cache must turn it away
  // without waiting. c does not exist at this point.
  ASSERT_EQ(::mkfifo(b.c_str(), 0600), 0);
  for (const auto& file : {b, c}) {
    auto opened = cache.open(file, 50);
    EXPECT_EQ(opened.page, MessagesPage{});
    EXPECT_EQ(opened.feed.offset(), 0u);
    EXPECT_TRUE(opened.feed.poll().empty());
    EXPECT_EQ(cache.page(file, Cursor(), 50), MessagesPage{});
    EXPECT_EQ(cache.page(file, Index(), 50), MessagesPage{});
    EXPECT_TRUE(cache.open(file).messages.empty());
  }

  std::filesystem::remove(a);
  EXPECT_EQ(cache.page(a, Cursor(), 50), MessagesPage{}) << "a vanished file";

  std::string invalidUtf8 = said("m1");
  // The bad byte lands inside the message's text, so the line is still whole JSON apart from its
  // encoding, and its message must be kept.
  invalidUtf8.insert(invalidUtf8.find("said m1") + 4, "\xff");
  putFile(c, said("m0") + "{\"type\":\"user\",\"broken\n" + "\xff\xfe\x80 not json at all\n" +
                 invalidUtf8);
  const auto page = cache.page(c, Cursor(), 50);
  EXPECT_EQ(idsOf(page.messages), (Ids{"m0", "m1"}));
}

TEST_F(TranscriptCacheTest, LongTranscriptOpensAtItsEndAndPagesBackToItsStart) {
  // About 10 MiB of 1 KiB lines: only the last 4 MiB are parsed when it is opened.
  const int lines = 10 * 1024;
  std::string text;
  for (int i = 0; i < lines; ++i) text += said("m" + std::to_string(i), 1000);
  putFile(a, text);

  const auto opened = cache.open(a, 50);
  EXPECT_EQ(idsOf(opened.page.messages), range(lines - 50, lines));
  Ids seen = idsOf(opened.page.messages);
  Cursor cursor = opened.page.cursor;
  // The bound on pages ends the test if a cursor never runs out.
  for (int pages = 0; cursor && pages < lines; ++pages) {
    const auto page = cache.page(a, cursor, 1000);
    ASSERT_FALSE(page.messages.empty());
    Ids ids = idsOf(page.messages);
    ids.insert(ids.end(), seen.begin(), seen.end());
    seen = std::move(ids);
    cursor = page.cursor;
  }
  // Equality with the full range shows that no message is lost or repeated where one page meets
  // the next, also where paging leaves the part parsed at opening.
  EXPECT_EQ(seen, range(0, lines));
}

}  // namespace
}  // namespace nimbrel::transcript_cache_test
