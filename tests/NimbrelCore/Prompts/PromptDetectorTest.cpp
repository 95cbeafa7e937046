/*
 * Follows a prompt from the bytes of a JSON Lines transcript to the tool use that waits for the
 * user. openToolUses replays the end of a file into a list of unanswered tool uses, isWaiting
 * applies time limits by tool name, and waiting picks one from the chat or from a running
 * subagent. The current time is passed in and subagent file times are set by hand, so results do
 * not depend on how fast the tests run. Scratch folders hold the files.
 */
#include "NimbrelCore/Prompts/PromptDetector.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "NimbrelCore/Transcripts/LoneSurrogateSupport.hpp"
#include "NimbrelCore/Transcripts/TranscriptTestSupport.hpp"
#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::prompt_detector_test {
namespace {

namespace fs = std::filesystem;
using files_test::putFile;
using files_test::ScratchFolder;
using transcript_test::assistantCalls;
using transcript_test::iso;
using transcript_test::Json;
using transcript_test::t0;
using transcript_test::toolResult;
using transcript_test::toolUse;
using transcript_test::userPrompt;

// The file clock may count from another epoch than the system clock, so the time is converted with
// from_sys. Call this after writing the file, because a write sets the time anew.
void setMtime(const fs::path& file, Date at) {
  using namespace std::chrono;
  const sys_time<nanoseconds> when{nanoseconds(std::llround(at.seconds * 1e9))};
  fs::last_write_time(file, file_clock::from_sys(when));
}

// Each value ends with a line feed, the last one included, so a transcript made here has no
// unfinished line.
std::string joined(const std::vector<Json>& lines) {
  std::string bytes;
  for (const auto& line : lines) bytes += line.dump() + "\n";
  return bytes;
}

// Keeps order and repeats, since the tests check both.
std::vector<std::string> idsOf(const std::vector<OpenToolUse>& tools) {
  std::vector<std::string> ids;
  for (const auto& tool : tools) ids.push_back(tool.id);
  return ids;
}

// Takes the line by value, so the caller's line stays a main-chain one.
Json sidechain(Json line) {
  line["isSidechain"] = true;
  return line;
}

// Adds the key or replaces its whole value: giving "message" a new value drops the role and
// content that were there.
Json with(Json line, const std::string& key, Json value) {
  line[key] = std::move(value);
  return line;
}

// The command is fixed because these tests tell the calls apart by id alone.
Json bash(const std::string& id) {
  return toolUse(id, "Bash", {{"command", "make"}});
}

// Covers an option with and without a description, and a multiple-choice question with no options.
// In the record's fields, the first question's text takes the place of "overwritten", and the
// number under "count" is left out.
const Json askInput = {
    {"questions",
     {{{"question", "Which colour?"},
       {"header", "Colour"},
       {"options", {{{"label", "Red"}}, {{"label", "Blue"}, {"description", "calm"}}}}},
      {{"question", "Ship it?"}, {"multiSelect", true}, {"options", Json::array()}}}},
    {"question", "overwritten"},
    {"count", 2}};

TEST(PromptDetector, OpenToolUsesFollowTheTranscript) {
  const double t = t0;
  using lone_surrogate::high;
  using lone_surrogate::low;
  // Half an emoji is not valid UTF-8 and dump() would throw on it, so a marker goes into the text
  // and is dealt with after the lines are serialized.
  auto lone = [](std::string_view marker) { return std::string(marker); };
  // Lines are replayed in order: an assistant's tool use is added, a user line's result removes
  // the one with its id, and user text or an API error clears the list. With calls a, b and c and
  // a result for b, the list ends as a, c. An API error clears it even when it is a user line
  // without content.
  struct Case {
    const char* name;
    std::vector<Json> lines;
    std::vector<std::string> open;
  } cases[] = {
      {"results close their tool uses, order kept",
       {assistantCalls(t, {bash("a"), bash("b"), bash("c")}), toolResult(t + 1, "b")},
       {"a", "c"}},
      {"a result without a text id closes nothing",
       {assistantCalls(t, {bash("a")}),
        userPrompt(t + 1, Json::array({{{"type", "tool_result"}, {"tool_use_id", 7}}}))},
       {"a"}},
      {"user text empties the list",
       {assistantCalls(t, {bash("a")}), userPrompt(t + 1, "go on"),
        assistantCalls(t + 2, {bash("b")})},
       {"b"}},
      {"a user text block empties the list",
       {assistantCalls(t, {bash("a")}),
        userPrompt(t + 1, Json::array({{{"type", "text"}, {"text", "stop"}}}))},
       {}},
      {"assistant text changes nothing",
       {assistantCalls(t, {bash("a")}),
        assistantCalls(t + 1, Json::array({{{"type", "text"}, {"text", "hm"}}}))},
       {"a"}},
      {"assistant text content changes nothing",
       {assistantCalls(t, {bash("a")}),
        with(assistantCalls(t + 1, {}), "message", {{"content", "x"}})},
       {"a"}},
      {"an API error empties the list, whatever its type",
       {assistantCalls(t, {bash("a")}),
        with(assistantCalls(t + 1, Json::array({{{"type", "text"}, {"text", "x"}}})),
             "isApiErrorMessage", true),
        assistantCalls(t + 2, {bash("b")}),
        with(userPrompt(t + 3, Json::array()), "isApiErrorMessage", true)},
       {}},
      {"meta lines change nothing",
       {assistantCalls(t, {bash("a")}), with(userPrompt(t + 1, "injected"), "isMeta", true)},
       {"a"}},
      {"side-chain lines do not count in a chat's transcript",
       {assistantCalls(t, {bash("a")}), sidechain(userPrompt(t + 1, "sub")),
        sidechain(assistantCalls(t + 2, {bash("s")}))},
       {"a"}},
      {"tool uses without a text id are ignored, repeats are kept",
       {assistantCalls(
           t, {{{"type", "tool_use"}, {"id", 5}, {"name", "Bash"}}, bash("a"), bash("a")})},
       {"a", "a"}},
      {"tool uses in user lines and results in assistant lines change nothing",
       {assistantCalls(t, {bash("a")}), userPrompt(t + 1, Json::array({bash("u")})),
        assistantCalls(t + 2, {{{"type", "tool_result"}, {"tool_use_id", "a"}}})},
       {"a"}},
      {"lines with a text cut inside an emoji are read",
       {assistantCalls(t, {toolUse("a", "Bash", {{"command", "echo " + lone(high)}}), bash("b")}),
        toolResult(t + 1, "b", false, nullptr, "out " + lone(low))},
       {"a"}},
      {"other line types, broken lines and odd content are passed over",
       {assistantCalls(t, {bash("a")}),
        {{"type", "system"}, {"message", {{"content", "x"}}}},
        {{"type", 3}},
        Json::array({1, 2}),
        userPrompt(t + 1, Json::array({1, {{"type", "text"}}})),
        userPrompt(t + 1, 5),
        userPrompt(t + 1, Json::array({{{"type", 1}}})),
        with(userPrompt(t + 1, Json::array()), "message", "not an object")},
       {"a"}},
  };
  ScratchFolder scratch;
  const fs::path file = scratch / "chat.jsonl";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the markers must pass through dump() as ordinary text before they are
    // escaped.
    std::string bytes = lone_surrogate::escaped(joined(c.lines));
    // Neither a broken line nor an empty one can come from dump(), so they are appended by hand.
    // The case is picked by the start of its name, so renaming it would drop this input.
    if (std::string(c.name).starts_with("other")) bytes += "{not json\n\n";
    putFile(file, bytes);
    // The false says that this is a chat's own transcript, where side-chain lines are passed over.
    EXPECT_EQ(idsOf(PromptDetector::openToolUses(file, false, Date{t + 100})), c.open);
  }
}

// The same file is read both ways. As a subagent's transcript, the result closes a and leaves b;
// as a chat's, each line is a side-chain one and nothing is left.
TEST(PromptDetector, SideChainLinesCountInASubagentTranscript) {
  ScratchFolder scratch;
  const fs::path file = scratch / "agent-a.jsonl";
  putFile(file, joined({sidechain(assistantCalls(t0, {bash("a"), bash("b")})),
                        sidechain(toolResult(t0 + 1, "a"))}));
  EXPECT_EQ(idsOf(PromptDetector::openToolUses(file, true, Date{t0 + 5})),
            std::vector<std::string>{"b"});
  EXPECT_EQ(idsOf(PromptDetector::openToolUses(file, false, Date{t0 + 5})),
            std::vector<std::string>{});
}

TEST(PromptDetector, ToolUseRecord) {
  ScratchFolder scratch;
  const fs::path file = scratch / "chat.jsonl";
  // A tool use with no name, text instead of an object as input, and an unreadable time. It must
  // still be listed, as "Tool", without fields and with the caller's current time.
  Json noTime = assistantCalls(t0, {{{"type", "tool_use"}, {"id", "late"}, {"input", "text"}}});
  noTime["timestamp"] = "yesterday";
  putFile(file, joined({assistantCalls(t0, {toolUse("ask", "AskUserQuestion", askInput),
                                            toolUse("grep", "Grep",
                                                    {{"pattern", "x"},
                                                     {"path", "/src"},
                                                     {"limit", 3},
                                                     {"flags", {{"i", true}}},
                                                     {"none", nullptr}})}),
                        noTime}));
  const Date now{t0 + 50};
  const auto open = PromptDetector::openToolUses(file, false, now);
  // Stops the test here if the count is off, as the lines below index the list up to 2.
  ASSERT_EQ(open.size(), 3u);

  const OpenToolUse& ask = open[0];
  EXPECT_EQ(ask.name, "AskUserQuestion");
  EXPECT_EQ(ask.at, Date{t0});
  // The list under "questions" wins over a plain "question" value, and the number under "count" is
  // not text, so one field remains.
  EXPECT_EQ(ask.fields, (std::map<std::string, std::string>{{"question", "Which colour?"}}));
  ASSERT_TRUE(ask.questions);
  ASSERT_EQ(ask.questions->size(), 2u);
  EXPECT_EQ(ask.questions->at(0).options.at(1).description, "calm");
  EXPECT_TRUE(ask.questions->at(1).multiSelect);
  // The same record as the hook makes from Claude Code's input.
  EXPECT_EQ(ask, OpenToolUse::fromInput("ask", "AskUserQuestion", askInput, Date{t0}));

  // Only text values are kept: the number, the object and the null of the Grep input are dropped.
  EXPECT_EQ(open[1].fields,
            (std::map<std::string, std::string>{{"path", "/src"}, {"pattern", "x"}}));
  EXPECT_FALSE(open[1].questions);

  EXPECT_EQ(open[2].name, "Tool");
  EXPECT_TRUE(open[2].fields.empty());
  EXPECT_EQ(open[2].at, now);

  putFile(file, joined({assistantCalls(t0, {toolUse("a", "Bash", {{"command", "ls"}})})}));
  EXPECT_EQ(PromptDetector::openToolUse(file)->id, "a");
  // A missing file gives no tool use and a folder gives an empty list; neither may throw.
  EXPECT_FALSE(PromptDetector::openToolUse(scratch / "missing.jsonl"));
  EXPECT_TRUE(PromptDetector::openToolUses(scratch.path(), false, now).empty());
}

// A question without text makes the whole list unreadable, and then the plain "question" field
// keeps its own value. Questions are read for AskUserQuestion alone, and an input that is not an
// object gives no fields.
TEST(PromptDetector, QuestionsThatCannotBeReadLeaveTheInputAlone) {
  const Json input = {{"questions", {{{"header", "no text"}}}}, {"question", "kept"}};
  const auto tool = OpenToolUse::fromInput("q", "AskUserQuestion", input, Date{t0});
  EXPECT_FALSE(tool.questions);
  EXPECT_EQ(tool.fields.at("question"), "kept");
  EXPECT_FALSE(OpenToolUse::fromInput("q", "Other", askInput, Date{t0}).questions);
  EXPECT_TRUE(OpenToolUse::fromInput("q", "Bash", Json::array({1}), Date{t0}).fields.empty());
}

// At exactly tailBytes the whole file fits. One byte more puts the window's start inside the first
// line, and that cut line is dropped, so only "last" remains.
TEST(PromptDetector, OnlyTheEndOfALongTranscriptIsRead) {
  ScratchFolder scratch;
  const fs::path file = scratch / "chat.jsonl";
  const std::string first = assistantCalls(t0, {bash("first")}).dump() + "\n";
  const std::string last = assistantCalls(t0 + 1, {bash("last")}).dump() + "\n";
  // Returns a line of exactly the given number of bytes, line feed included. The size must be at
  // least that of head and tail together, or the unsigned subtraction wraps around. Its type is
  // one that leaves the list of open tool uses alone.
  auto filler = [](std::size_t size) {
    const std::string head = R"({"type":"progress","pad":")";
    const std::string tail = "\"}\n";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  const std::size_t window = PromptDetector::tailBytes;
  struct Case {
    std::size_t size;
    std::vector<std::string> open;
  } cases[] = {
      {window, {"first", "last"}},
      {window + 1, {"last"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    putFile(file, first + filler(c.size - first.size() - last.size()) + last);
    // The two cases differ by a single byte, so the file size is checked before the result means
    // anything.
    ASSERT_EQ(fs::file_size(file), c.size);
    EXPECT_EQ(idsOf(PromptDetector::openToolUses(file, false, Date{t0 + 9})), c.open);
  }

  // A window without a line feed is kept whole; too long to parse, it is only searched.
  putFile(file, std::string(window + 10, 'x'));
  EXPECT_TRUE(PromptDetector::openToolUses(file, false, Date{t0 + 9}).empty());
}

TEST(PromptDetector, WaitingRulesOfEachTool) {
  // Questions and plans wait at once, and Agent and Task calls do not wait even after 100 s. Other
  // tools need 4 s of age and a transcript quiet for 4 s; web tools wait at 25 s of age and tools
  // named like mcp__server__tool at 20 s. A child started no earlier than 1 s before a Bash call
  // means that it is running: -1 blocks, -1.5 does not. Names are case-sensitive, so "task"
  // follows the ordinary rule.
  struct Case {
    std::string name;
    double age;         // now minus the tool use's time
    double quiet;       // now minus the transcript's mtime
    double childStart;  // a child's start relative to the tool use; NaN for none
    bool waits;
  } cases[] = {
      {"AskUserQuestion", 0, 0, 0, true},
      {"ExitPlanMode", 0, 0, 0.5, true},
      {"Bash", 10, 5, NAN, true},
      {"Bash", 10, 5, -0.5, false},
      {"Bash", 10, 5, -1, false},
      {"Bash", 10, 5, -1.5, true},
      {"Bash", 10, 3, NAN, false},
      {"Bash", 10, 3.9, NAN, false},
      {"Bash", 4, 4, NAN, true},
      {"Bash", 3.9, 5, NAN, false},
      {"Agent", 100, 50, NAN, false},
      {"Task", 100, 50, NAN, false},
      {"WebFetch", 24, 10, NAN, false},
      {"WebFetch", 25, 10, NAN, true},
      {"WebSearch", 24.9, 10, NAN, false},
      {"WebSearch", 25, 10, NAN, true},
      {"mcp__github__create_issue", 19, 10, NAN, false},
      {"mcp__github__create_issue", 20, 10, NAN, true},
      {"mcp_single", 4, 10, NAN, true},
      {"askuserquestion", 3.9, 10, NAN, false},
      {"task", 100, 50, NAN, true},
  };
  const Date now{t0 + 1000};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " age " + std::to_string(c.age) + " quiet " + std::to_string(c.quiet) +
                 " child " + std::to_string(c.childStart));
    const OpenToolUse tool{"t", c.name, {}, now - c.age, std::nullopt};
    // A child from 30 s before the tool use is present in each case and must not count as started
    // by it.
    std::vector<Date> children{tool.at - 30};
    if (!std::isnan(c.childStart)) children.push_back(tool.at + c.childStart);
    // The second argument is the transcript's last write, so a larger quiet value means an older
    // file.
    EXPECT_EQ(PromptDetector::isWaiting(tool, now - c.quiet, children, now), c.waits);
  }
}

// A chat's transcript with a subagents folder beside it.
struct Chat {
  // Must stay the first member: the two paths below are initialized from it, and members are
  // initialized in the order they are declared.
  ScratchFolder scratch;
  fs::path transcript = scratch / "proj/11111111-2222-3333-4444-555555555555.jsonl";
  fs::path folder = scratch / "proj/11111111-2222-3333-4444-555555555555/subagents";

  // Makes the "proj" folder as well, where the transcript itself goes.
  Chat() { fs::create_directories(folder); }

  void write(const std::vector<Json>& lines) { putFile(transcript, joined(lines)); }
  // The time is set after the lines are written, as writing would replace it. The metadata shares
  // the transcript's name up to the ending, which is how the two belong together.
  void agent(const std::string& id, const std::vector<Json>& lines, Date mtime, const Json& meta) {
    const fs::path file = folder / ("agent-" + id + ".jsonl");
    putFile(file, joined(lines));
    setMtime(file, mtime);
    putFile(folder / ("agent-" + id + ".meta.json"), meta.dump());
  }
  // The chat's transcript counts as quiet for 10 s whatever its real file time, so just the
  // subagents' files depend on setMtime.
  std::optional<WaitingTool> waiting(Date now, const std::vector<Date>& childStarts = {}) {
    return PromptDetector::waiting(PromptDetector::openToolUses(transcript, false, now), transcript,
                                   now - 10, childStarts, now);
  }
};

// At 10 s of age a Bash call waits but a WebFetch does not yet. The first call that is not an
// agent call decides, so a WebFetch in front hides a Bash call that would wait by itself.
TEST(PromptDetector, TheFirstToolUseOfTheChatDecides) {
  const Date now{t0 + 10};
  struct Case {
    const char* name;
    std::vector<Json> calls;
    std::optional<std::string> waiting;
  } cases[] = {
      {"a bash call waits", {bash("b")}, "b"},
      {"a fetch not yet waiting hides the bash call after it",
       {toolUse("w", "WebFetch", {{"url", "https://x"}}), bash("b")},
       std::nullopt},
      {"agent calls are passed over",
       {toolUse("t", "Task", {{"description", "d"}}), bash("b")},
       "b"},
      {"an agent call alone with no subagents",
       {toolUse("t", "Agent", Json::object())},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no subagent or transcript is left over from the one before.
    Chat chat;
    chat.write({assistantCalls(t0, c.calls)});
    const auto found = chat.waiting(now);
    ASSERT_EQ(found.has_value(), c.waiting.has_value());
    if (!found) continue;
    EXPECT_EQ(found->tool.id, *c.waiting);
    EXPECT_FALSE(found->agent);
  }
}

TEST(PromptDetector, RunningSubagentsAreSearched) {
  const Date now{t0 + 100};
  // At `now` the question is 10 s old. The earlier user line has text, which empties the list, and
  // the question comes after it.
  const std::vector<Json> asking = {
      sidechain(userPrompt(t0 + 50, "look around")),
      sidechain(assistantCalls(t0 + 90, {toolUse("q", "AskUserQuestion", askInput)}))};
  const std::vector<Json> running = {sidechain(assistantCalls(t0 + 90, {bash("sb")}))};
  // The toolUseId must name an agent call still open in the chat, here the Task with id
  // "toolu_task".
  const Json meta = {
      {"toolUseId", "toolu_task"}, {"description", "Check the docs"}, {"agentType", "Explore"}};
  // Works on a copy, so the cases do not affect each other's metadata.
  auto metaWith = [&](const std::string& key, Json value) {
    Json changed = meta;
    changed[key] = std::move(value);
    return changed;
  };
  Json noToolUse = meta;
  noToolUse.erase("toolUseId");

  struct Case {
    const char* name;
    Json meta;
    // How long ago the subagent's file was written. Even a question, which has no waiting time of
    // its own, is not found until the file has been quiet for 4 s.
    double quiet;
    std::vector<Json> lines;
    // A child started at t0 + 90, the very time of the subagent's Bash call, makes that call count
    // as running.
    std::vector<Date> childStarts;
    bool found;
  } cases[] = {
      {"quiet for 5 s and asking", meta, 5, asking, {}, true},
      {"quiet for exactly 4 s", meta, 4, asking, {}, true},
      {"written 3 s ago", meta, 3, asking, {}, false},
      {"finished", metaWith("finished", true), 5, asking, {}, false},
      {"non-interactive", metaWith("requestNonInteractive", true), 5, asking, {}, false},
      {"started by another call", metaWith("toolUseId", "toolu_other"), 5, asking, {}, false},
      {"no tool use id", noToolUse, 5, asking, {}, false},
      {"a bash call 10 s old", meta, 5, running, {}, true},
      {"a bash call running a child", meta, 5, running, {Date{t0 + 90}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chat chat;
    // The WebFetch is 10 s old and does not wait yet. It would hide a later call of the chat, but
    // it must not keep the subagent from being searched.
    chat.write({assistantCalls(t0 + 90, {toolUse("w", "WebFetch", Json::object()),
                                         toolUse("toolu_task", "Task", {{"description", "d"}})})});
    chat.agent("a1", c.lines, now - c.quiet, c.meta);
    const auto found = chat.waiting(now, c.childStarts);
    ASSERT_EQ(found.has_value(), c.found);
    if (!found) continue;
    ASSERT_TRUE(found->agent);
    EXPECT_EQ(found->agent->id, "a1");
    EXPECT_EQ(found->agent->label(), "Explore: Check the docs");
    // The expected id comes from the case's last line: "q" for the question and "sb" for the Bash
    // call.
    EXPECT_EQ(found->tool.id, c.lines.back()["message"]["content"][0]["id"].get<std::string>());
  }
}

TEST(PromptDetector, LaterSubagentsAreTriedWhenOneDoesNotWait) {
  const Date now{t0 + 100};
  Chat chat;
  chat.write({assistantCalls(
      t0, {toolUse("t1", "Agent", Json::object()), toolUse("t2", "Agent", Json::object())})});
  // Just 2 s old at `now`, so it does not wait although its file has been quiet for 50 s.
  const Json busy = sidechain(assistantCalls(t0 + 98, {bash("busy")}));
  const Json asks =
      sidechain(assistantCalls(t0 + 10, {toolUse("plan", "ExitPlanMode", Json::object())}));
  chat.agent("first", {busy}, now - 50, {{"toolUseId", "t1"}});
  // A plan waits at once and this file has been quiet for 20 s, so "second" is the only possible
  // answer, and the search must not end at "first".
  chat.agent("second", {asks}, now - 20, {{"toolUseId", "t2"}});
  const auto found = chat.waiting(now);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->tool.id, "plan");
  EXPECT_EQ(found->agent->id, "second");
}

}  // namespace
}  // namespace nimbrel::prompt_detector_test
