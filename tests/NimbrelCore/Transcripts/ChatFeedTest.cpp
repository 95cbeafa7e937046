/*
 * Writes transcript files into a scratch folder and checks what a ChatFeed makes of them as they
 * grow, shrink, go missing or turn out not to be regular files. The usual turn is to change the
 * file, call poll(), and compare the returned ids with offset(), which shows how far the file has
 * been used up, and all(), which gathers messages across polls. Paging works apart from this,
 * straight from a path without the fixture's feed.
 */
#include "NimbrelCore/Transcripts/ChatFeed.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "NimbrelCore/Transcripts/ChatLinesSupport.hpp"
#include "NimbrelCore/Transcripts/TranscriptBytes.hpp"
#include "NimbrelCore/Transcripts/TranscriptTestSupport.hpp"
#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::chat_feed_test {
namespace {

using namespace chat_lines_test;
using files_test::putFile;
using files_test::ScratchFolder;
using Ids = std::vector<std::string>;

class ChatFeedTest : public ::testing::Test {
 protected:
  // The order of these members matters: transcript is built from scratch, and feed from transcript
  // and clock, and C++ initialises members in the order they are declared.
  ScratchFolder scratch;
  std::filesystem::path transcript = scratch / "chat.jsonl";
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(transcript_test::t0 + 10);
  ChatFeed feed{transcript, clock};
};

TEST_F(ChatFeedTest, HalfWrittenLineWaitsUntilFinished) {
  const std::string first = said("a");
  const std::string second = said("b");
  putFile(transcript, second.substr(0, 20));
  EXPECT_TRUE(feed.poll().empty());
  EXPECT_EQ(feed.offset(), 0u);

  putFile(transcript, first + second.substr(0, 20));
  EXPECT_EQ(idsOf(feed.poll()), Ids{"a"});
  // The offset stops right after the first line feed, so the 20 bytes behind it are still ahead of
  // the feed when the line is completed.
  EXPECT_EQ(feed.offset(), first.size());
  EXPECT_TRUE(feed.poll().empty());

  appendTo(transcript, second.substr(20));
  EXPECT_EQ(idsOf(feed.poll()), Ids{"b"});
  EXPECT_EQ(feed.offset(), first.size() + second.size());
  EXPECT_EQ(idsOf(feed.all()), (Ids{"a", "b"}));
}

// A line far longer than the line cap is dropped as it is read, never gathered whole; the lines
// on both sides of it come as usual.
TEST_F(ChatFeedTest, ALineOverTheCapIsSkippedWithoutHoldingIt) {
  // With eight times the cap here, the limit checked below comes to six times the cap, so
  // gathering the line whole would go over it.
  const std::uintmax_t longLine = 8 * TranscriptBytes::maxLine;
  const std::string after = "\n" + said("b");
  transcript_test::putSparse(transcript, said("a"), longLine, after);
  std::vector<ChatMessage> messages;
  const auto grown = transcript_test::peakGrowth([&] { messages = feed.poll(); });
  EXPECT_EQ(idsOf(messages), (Ids{"a", "b"}));
  EXPECT_EQ(feed.offset(), std::filesystem::file_size(transcript));
  // Well below the line's size, with room for what a sanitizer keeps of freed buffers.
  EXPECT_LT(grown, static_cast<std::int64_t>(longLine / 4 * 3));
}

TEST_F(ChatFeedTest, ToolCallResolvedInTheSamePollComesOnceWithItsOutcome) {
  putFile(transcript, toolCall("t", "call-1") + said("b") + toolDone("r", "call-1"));
  const auto messages = feed.poll();
  ASSERT_EQ(idsOf(messages), (Ids{"t:0", "b"}));
  EXPECT_EQ(messages[0].toolOK, true);
}

TEST_F(ChatFeedTest, ToolCallResolvedLaterComesAgainWithItsOutcome) {
  for (const bool isError : {false, true}) {
    putFile(transcript, "");
    feed = ChatFeed(transcript, clock);
    putFile(transcript, toolCall("t", "call-1"));
    auto messages = feed.poll();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_FALSE(messages[0].toolOK.has_value());

    appendTo(transcript, toolDone("r", "call-1", isError) + said("c"));
    messages = feed.poll();
    // "t:0" is returned a second time because its outcome changed, so a caller has to replace
    // messages by id rather than just append them.
    ASSERT_EQ(idsOf(messages), (Ids{"t:0", "c"}));
    EXPECT_EQ(messages[0].toolOK, !isError);
  }
}

TEST_F(ChatFeedTest, ShortenedFileStartsOverWithANewParser) {
  putFile(transcript, said("a") + said("b") + toolCall("t", "call-1"));
  feed.poll();
  // One line is shorter than the three already read, so the file now ends before the offset. The
  // open call-1 was there to leave an entry in toolIndex; finding it empty afterwards shows that
  // the old parser's state went too.
  putFile(transcript, said("x"));
  EXPECT_EQ(idsOf(feed.poll()), Ids{"x"});
  EXPECT_EQ(idsOf(feed.all()), Ids{"x"});
  EXPECT_EQ(feed.offset(), said("x").size());
  EXPECT_TRUE(feed.parser().toolIndex.empty());
}

TEST_F(ChatFeedTest, MissingOrSpecialFileGivesNothing) {
  EXPECT_TRUE(feed.poll().empty());
  EXPECT_TRUE(feed.poll().empty());
  EXPECT_EQ(feed.offset(), 0u);

  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang this test.
  ASSERT_EQ(::mkfifo(transcript.c_str(), 0600), 0);
  EXPECT_TRUE(feed.poll().empty());
  EXPECT_EQ(feed.offset(), 0u);
}

TEST_F(ChatFeedTest, CopyPollsOnItsOwn) {
  putFile(transcript, said("a"));
  feed.poll();
  // The copy takes over offset and messages but then advances by itself: both feeds deliver "b",
  // and the copy still holds the "a" read before it was made.
  ChatFeed other = feed.copy();
  appendTo(transcript, said("b"));
  EXPECT_EQ(idsOf(feed.poll()), Ids{"b"});
  EXPECT_EQ(idsOf(other.poll()), Ids{"b"});
  EXPECT_EQ(other.all().size(), 2u);
}

TEST_F(ChatFeedTest, SubagentTranscriptsAreReadOnEveryPoll) {
  using namespace transcript_test;
  putFile(transcript,
          assistantCalls(t0, Json::array({toolUse("call-1", "Agent", {{"description", "look"}})}))
                  .dump() +
              "\n");
  const auto folder = scratch / "chat" / "subagents";
  std::filesystem::create_directories(folder);
  putFile(folder / "agent-s1.meta.json", R"({"toolUseId":"call-1"})");
  const auto step = [](double at, const std::string& tool) {
    Json line = assistant(at, "m" + std::to_string(static_cast<long long>(at)), usage(1, 0),
                          "tool_use", Json::array({toolUse("u", tool, Json::object())}));
    line["isSidechain"] = true;
    return line.dump() + "\n";
  };
  putFile(folder / "agent-s1.jsonl", step(t0 + 1, "Read"));
  feed.poll();
  ASSERT_EQ(feed.work().agents.size(), 1u);
  EXPECT_EQ(feed.work().agents[0].steps, 1);

  appendTo(folder / "agent-s1.jsonl", step(t0 + 2, "Grep"));
  // The main transcript has not grown, so no message comes back, yet the same poll has to pick up
  // the agent's second step.
  EXPECT_TRUE(feed.poll().empty());
  EXPECT_EQ(feed.workTracker().agents[0].steps, 2);
}

TEST_F(ChatFeedTest, PagesByMessageIndex) {
  std::string text = saidLines(120);
  text.pop_back();  // the last line counts without its line feed
  putFile(transcript, text);
  // `before` is an exclusive upper index, and `older` is the value to pass for the next page back,
  // empty once the start is reached. Of 120 messages, 70 with a limit of 50 gives m20 to m69 and
  // returns 20. A limit of 0 still gives one message, 500 is cut to the end, and -1 gives an empty
  // page.
  struct Case {
    std::optional<std::int64_t> before;
    std::int64_t limit;
    Ids ids;
    std::optional<std::int64_t> older;
  } cases[] = {
      {std::nullopt, 50, range(70, 120), 70}, {70, 50, range(20, 70), 20},
      {20, 50, range(0, 20), std::nullopt},   {std::nullopt, 0, range(119, 120), 119},
      {500, 50, range(70, 120), 70},          {-1, 50, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.value_or(-100));
    const auto page = ChatFeed::page(transcript, c.before, c.limit);
    EXPECT_EQ(idsOf(page.messages), c.ids);
    EXPECT_EQ(page.before, c.older);
    EXPECT_FALSE(page.cursor.has_value());
  }
  EXPECT_EQ(ChatFeed::page(scratch / "gone.jsonl", std::nullopt, 50), MessagesPage{});
  const auto bare = [](std::string line) { return line.substr(0, line.size() - 1); };
  EXPECT_EQ(idsOf(ChatFeed::messages({bare(said("a")), "{broken", bare(said("b"))})),
            (Ids{"a", "b"}));
}

}  // namespace
}  // namespace nimbrel::chat_feed_test
