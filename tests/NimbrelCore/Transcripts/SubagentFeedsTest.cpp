/*
 * Checks how polling finds the transcripts of running subagents and feeds their tool calls into a
 * WorkTracker. The fixture starts one agent, then each test writes meta files and transcripts into
 * a scratch folder and calls poll with times of its own choosing. A meta file links a subagent's
 * id to the tool call that started it; once linked, its transcript is read on from a stored
 * offset. Tests therefore look at both sides: the links, offsets and listing time in feeds, and
 * the steps and tokens in the tracker.
 */
#include "NimbrelCore/Transcripts/SubagentFeeds.hpp"

#include "NimbrelCore/Transcripts/TranscriptBytes.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "NimbrelCore/Transcripts/LoneSurrogateSupport.hpp"
#include "NimbrelCore/Transcripts/TranscriptTestSupport.hpp"
#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::subagent_feeds_test {
namespace {

using namespace transcript_test;
using files_test::putFile;
using files_test::ScratchFolder;

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next poll.
void append(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

// Members are built in the order they are declared: transcript and folder need scratch, and feeds
// needs transcript. Keep that order when adding one.
class SubagentFeedsTest : public ::testing::Test {
 protected:
  // Every test begins with the agent call-1 running and an empty folder, since poll does no work
  // without a running agent.
  SubagentFeedsTest() {
    std::filesystem::create_directories(folder);
    startAgent("call-1");
  }
  void startAgent(const std::string& toolUseId) {
    tracker.consume(parsed(assistantCalls(
        t0, Json::array({toolUse(toolUseId, "Agent", {{"description", "look around"}})}))));
  }
  void meta(const std::string& subagent, const std::string& toolUseId) {
    putFile(folder / ("agent-" + subagent + ".meta.json"),
            Json{{"agentType", "Explore"}, {"toolUseId", toolUseId}}.dump());
  }
  std::filesystem::path transcriptOf(const std::string& subagent) const {
    return folder / ("agent-" + subagent + ".jsonl");
  }
  // The message id comes from the whole seconds of `at`, so calls in one transcript need times at
  // least a second apart to count as separate messages. The closing line feed matters too: a line
  // without one is not read yet.
  static std::string callLine(double at, const std::string& tool, Json input, double tokens) {
    Json line = assistant(at, "m" + std::to_string(static_cast<long long>(at)), usage(tokens, 0),
                          "tool_use", Json::array({toolUse("u", tool, input)}));
    line["isSidechain"] = true;
    return line.dump() + "\n";
  }
  const AgentRun& agent(std::size_t index = 0) const { return tracker.agents.at(index); }

  ScratchFolder scratch;
  std::filesystem::path transcript = scratch / "abc.jsonl";
  std::filesystem::path folder = scratch / "abc" / "subagents";
  SubagentFeeds feeds = SubagentFeeds::forTranscript(transcript);
  WorkTracker tracker;
  Parsed parsed;
};

TEST_F(SubagentFeedsTest, FolderIsTheTranscriptWithoutItsExtension) {
  EXPECT_EQ(feeds.dir, folder);
  EXPECT_TRUE(feeds.offsets.empty());
  // The distant past makes the first poll list the folder, whatever time it is given.
  EXPECT_EQ(feeds.listedAt, Date::distantPast());
}

TEST_F(SubagentFeedsTest, LinksByMetaFileAndReadsStepsAndTokens) {
  meta("s1", "call-1");
  putFile(transcriptOf("s1"),
          callLine(t0 + 1, "Read", {{"file_path", "/r/a.txt"}}, 100) +
              userPrompt(t0 + 2, Json::array({{{"type", "tool_result"}, {"tool_use_id", "u"}}}))
                  .dump() +
              "\n" + callLine(t0 + 3, "Grep", {{"pattern", "main"}}, 200) +
              callLine(t0 + 4, "Bash", {{"command", "ls -la"}}, 300));
  // Three calls make three steps; the tool result between them adds none. Tokens go 100, 200, 300
  // and end at 300.
  feeds.poll(tracker, Date{t0 + 10});

  EXPECT_EQ(feeds.linked.at("s1"), "call-1");
  EXPECT_EQ(tracker.agentIds.at("s1"), "call-1");
  EXPECT_EQ(agent().steps, 3);
  EXPECT_EQ(agent().step, "Ran ls -la");
  EXPECT_EQ(agent().tokens, 300) << "the latest message's count, not a sum";
  EXPECT_EQ(feeds.counts.at("s1"), 3);
  EXPECT_EQ(feeds.offsets.at("s1"), std::filesystem::file_size(transcriptOf("s1")));

  // A line under the model name <synthetic> changes neither tokens nor steps, though it carries a
  // usage of its own that would otherwise replace the 300.
  Json synthetic = assistant(t0 + 5, "syn", usage(5, 5), "end_turn");
  synthetic["message"]["model"] = "<synthetic>";
  append(transcriptOf("s1"), synthetic.dump() + "\n");
  feeds.poll(tracker, Date{t0 + 11});
  EXPECT_EQ(agent().tokens, 300);
  EXPECT_EQ(agent().steps, 3);
}

TEST_F(SubagentFeedsTest, ALineWithATextCutInsideAnEmojiStillCounts) {
  meta("s1", "call-1");
  const std::string command = "echo " + std::string(lone_surrogate::high);
  // The marker is swapped after the line has become JSON. Put in earlier, the backslash would be
  // escaped itself and the command would hold the six characters as plain text.
  putFile(transcriptOf("s1"),
          lone_surrogate::escaped(callLine(t0 + 1, "Bash", {{"command", command}}, 70)));
  feeds.poll(tracker, Date{t0 + 10});
  EXPECT_EQ(agent().steps, 1);
  // The half emoji reads as U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(agent().step, "Ran echo \xEF\xBF\xBD");
  EXPECT_EQ(agent().tokens, 70);
}

TEST_F(SubagentFeedsTest, AnUnfinishedLineIsReadOnceWhenComplete) {
  meta("s1", "call-1");
  const std::string first = callLine(t0 + 1, "Read", {{"file_path", "a"}}, 1);
  const std::string second = callLine(t0 + 2, "Read", {{"file_path", "b"}}, 2);
  putFile(transcriptOf("s1"), first + second.substr(0, 30));
  feeds.poll(tracker, Date{t0 + 10});
  EXPECT_EQ(agent().steps, 1);
  // The offset stops at the end of the first line, not at the end of the file, so the 30 bytes of
  // the second are read again with the rest.
  EXPECT_EQ(feeds.offsets.at("s1"), first.size());

  append(transcriptOf("s1"), second.substr(30));
  // Only half a second later, yet the new bytes are read: the pause between listings does not hold
  // back a transcript already linked. The poll after it finds nothing new and must not count the
  // line twice.
  feeds.poll(tracker, Date{t0 + 10.5});
  feeds.poll(tracker, Date{t0 + 11});
  EXPECT_EQ(agent().steps, 2);
  EXPECT_EQ(agent().step, "Read b");
}

TEST_F(SubagentFeedsTest, ALineOverTheCapIsSkippedWithoutHoldingIt) {
  meta("s1", "call-1");
  const std::string first = callLine(t0 + 1, "Read", {{"file_path", "a"}}, 1);
  const std::string second = callLine(t0 + 2, "Read", {{"file_path", "b"}}, 2);
  // Puts a line of several times maxLine between two ordinary ones. Both of those count, and the
  // offset passes over the long one.
  putSparse(transcriptOf("s1"), first, 6 * TranscriptBytes::maxLine, "\n" + second);
  const auto grown = peakGrowth([&] { feeds.poll(tracker, Date{t0 + 10}); });
  EXPECT_EQ(agent().steps, 2);
  EXPECT_EQ(agent().step, "Read b");
  EXPECT_EQ(feeds.offsets.at("s1"), std::filesystem::file_size(transcriptOf("s1")));
  // The bound lies well below the length of the long line, so holding that line whole would break
  // it.
  EXPECT_LT(grown, static_cast<std::int64_t>(4 * TranscriptBytes::maxLine));
}

// Listing needs a running agent without a link and more than two seconds since the last listing.
// After the one at t0 + 10, the poll at t0 + 12 is too early and the one at t0 + 12.5 lists.
TEST_F(SubagentFeedsTest, ListsAtMostEveryTwoSeconds) {
  feeds.poll(tracker, Date{t0 + 10});
  EXPECT_EQ(feeds.listedAt, Date{t0 + 10});
  meta("s1", "call-1");
  putFile(transcriptOf("s1"), callLine(t0 + 1, "Read", {{"file_path", "a"}}, 1));
  feeds.poll(tracker, Date{t0 + 12});
  EXPECT_TRUE(feeds.linked.empty()) << "2 s is not more than 2 s";
  feeds.poll(tracker, Date{t0 + 12.5});
  EXPECT_EQ(feeds.linked.at("s1"), "call-1");
  EXPECT_EQ(agent().steps, 1);

  // Once every running agent is linked, no listing happens.
  startAgent("call-2");
  meta("s2", "call-2");
  // Linked through the tracker, without the meta file. At t0 + 20 enough time has passed, so only
  // the lack of an unlinked agent can keep listedAt where it was.
  tracker.link("s2", "call-2");
  feeds.poll(tracker, Date{t0 + 20});
  EXPECT_EQ(feeds.listedAt, Date{t0 + 12.5});
}

TEST_F(SubagentFeedsTest, NoRunningAgentTouchesNoFile) {
  tracker.consume(parsed(toolResult(t0 + 1, "call-1")));
  ASSERT_TRUE(tracker.runningAgents().empty());
  // Non-blocking, so that reading an empty queue fails at once instead of waiting. Both the drain
  // loop and the final check depend on this.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify_add_watch(fd, folder.c_str(), IN_OPEN | IN_ACCESS), 0);
  // Written after the watch was added, so its own events have to be drained before poll runs.
  meta("s1", "call-1");
  char drain[4096];
  while (::read(fd, drain, sizeof drain) > 0) {
  }
  feeds.poll(tracker, Date{t0 + 10});
  EXPECT_LT(::read(fd, drain, sizeof drain), 0) << "no event in the folder";
  ::close(fd);
  EXPECT_EQ(feeds.listedAt, Date::distantPast());
}

// The three other names carry a valid toolUseId but no usable id: one is empty, one has a dot and
// one lacks the agent- prefix. The broken s1 file must not be remembered as done, so the listing
// three seconds later links it.
TEST_F(SubagentFeedsTest, BadMetaFilesAreTriedAgainAndIdsAreChecked) {
  putFile(folder / "agent-s1.meta.json", "{not json");
  putFile(folder / "agent-.meta.json", R"({"toolUseId":"call-1"})");
  putFile(folder / "agent-a.b.meta.json", R"({"toolUseId":"call-1"})");
  putFile(folder / "notes.meta.json", R"({"toolUseId":"call-1"})");
  feeds.poll(tracker, Date{t0 + 10});
  EXPECT_TRUE(feeds.linked.empty());

  meta("s1", "call-1");
  feeds.poll(tracker, Date{t0 + 13});
  EXPECT_EQ(feeds.linked.at("s1"), "call-1");
}

TEST_F(SubagentFeedsTest, AnIdFromATranscriptCannotLeaveTheFolder) {
  // A subagent id taken from a transcript line, pointing outside the subagents folder.
  putFile(scratch / "agent-x" / ".." / "evil.jsonl", "");
  // The folder has to exist for the path to resolve: subagents/agent-x/../../escape.jsonl leads to
  // abc/escape.jsonl, which holds a readable call. With the path leading nowhere, the zero steps
  // below would prove nothing.
  std::filesystem::create_directories(folder / "agent-x");
  putFile(scratch / "abc" / "escape.jsonl", callLine(t0, "Read", {{"file_path", "a"}}, 5));
  tracker.agentIds["x/../../escape"] = "call-1";
  feeds.poll(tracker, Date{t0 + 10});
  EXPECT_EQ(agent().steps, 0);
  EXPECT_TRUE(feeds.offsets.empty());
  EXPECT_FALSE(SubagentFeeds::isSubagentId("../x"));
  EXPECT_FALSE(SubagentFeeds::isSubagentId(""));
  EXPECT_TRUE(SubagentFeeds::isSubagentId("a1b2c3d4-e5f6_7"));
}

}  // namespace
}  // namespace nimbrel::subagent_feeds_test
