/*
 * Feeds single transcript lines to ChatParser::consume and checks the messages they produce, the
 * indices returned for messages added or changed, and the state that links tool calls to their
 * results. The tables of lines use a fresh parser per row, while other tests keep one parser over
 * several lines, because a result gets its meaning from a call seen earlier or joined on later by
 * prepend(). Beside the messages, the parser's work record follows running tools and background
 * shells.
 */
#include "NimbrelCore/Transcripts/ChatParser.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "NimbrelCore/Transcripts/LoneSurrogateSupport.hpp"

namespace nimbrel::chat_parser_test {
namespace {

using nlohmann::json;
using Kind = ChatMessage::Kind;
using Indices = std::vector<std::size_t>;

// The same instant as 1740823200.5 seconds since 1970, which MessagesFromLines expects in `at`;
// change both together.
constexpr const char* kTime = "2025-03-01T10:00:00.500Z";

// Gives the line without a line feed. `extra` is merged last at the top level, so it can add flags
// such as isMeta or replace a key set here; an empty uuid leaves that key out.
std::string line(const std::string& type, const std::string& uuid, json content,
                 json extra = json::object()) {
  json object = {{"type", type}, {"timestamp", kTime}, {"message", {{"content", content}}}};
  if (!uuid.empty()) object["uuid"] = uuid;
  object.update(extra);
  return object.dump();
}

std::string toolUse(const std::string& uuid, const std::string& id, const std::string& name,
                    json input = json::object()) {
  return line("assistant", uuid,
              json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}));
}

// A null isError leaves the key out, which is not the same line as one that says false.
std::string toolResult(const std::string& uuid, const std::string& id, json isError = nullptr) {
  json block = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", "out"}};
  if (!isError.is_null()) block["is_error"] = isError;
  return line("user", uuid, json::array({block}));
}

std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(ChatParser, UserText) {
  // No value in `shown` means the text makes no message. Text is trimmed before its opening tag is
  // looked at, so leading spaces do not save a hidden one. A command is rebuilt as name plus
  // arguments when its name tag is closed and stands at the start; otherwise the text is shown as
  // typed.
  struct Case {
    std::string text;
    std::optional<std::string> shown;
  } cases[] = {
      {"  word \n", "word"},
      {"\t\n ", std::nullopt},
      {"<system-reminder>x</system-reminder>", std::nullopt},
      {"  <local-command-stdout>x", std::nullopt},
      {"[Request interrupted by user]", std::nullopt},
      {"<task-notification><task-id>1</task-id>", std::nullopt},
      {"<command-name>/review</command-name><command-args>the diff</command-args>",
       "/review the diff"},
      {"<command-name>/clear</command-name>\n<command-args></command-args>", "/clear"},
      {"<command-name>/clear</command-name>", "/clear"},
      {"<command-name>/broken", "<command-name>/broken"},
      // A closing args tag before the opening one: the arguments are empty.
      {"<command-name>/x</command-name></command-args><command-args>", "/x"},
      {"say <command-name>/x</command-name>", "say <command-name>/x</command-name>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatParser::userText(c.text), c.shown) << c.text;
}

TEST(ChatParser, ToolSummaries) {
  const std::string longLine(100, 'x');
  // "é" written as e and a combining accent: two code points, one character.
  const std::string accented = repeat("e\xCC\x81", 81);
  // An empty or wrongly typed command counts as missing, and an empty file_path gives way to
  // notebook_path. Commands are cut after 80 characters and glob patterns after 60, with "…"
  // added. A URL is reduced to its host, without user or port; one lacking a scheme or a host
  // becomes "a page". MCP names are split at double underscores: mcp__github__list__extra gives
  // server github and tool list, and the rest is dropped.
  struct Case {
    std::string tool;
    json input;
    std::string summary;
  } cases[] = {
      {"Bash", {{"command", "\n\nmake test\nmake install"}}, "Ran make test"},
      {"Bash", {{"command", longLine}}, "Ran " + std::string(80, 'x') + "…"},
      {"Bash", {{"command", accented}}, "Ran " + repeat("e\xCC\x81", 80) + "…"},
      {"Bash", {{"command", ""}}, "Ran a command"},
      {"Bash", {{"command", 3}}, "Ran a command"},
      {"Edit", {{"file_path", "/src/a/main.cpp"}}, "Edited main.cpp"},
      {"NotebookEdit", {{"file_path", ""}, {"notebook_path", "/n/x.ipynb"}}, "Edited x.ipynb"},
      {"MultiEdit", json::object(), "Edited a file"},
      {"Write", {{"file_path", "notes.md"}}, "Wrote notes.md"},
      {"Read", {{"file_path", "/etc/"}}, "Read etc"},
      {"Grep", {{"pattern", "TODO"}}, "Searched “TODO”"},
      {"Grep", json::object(), "Searched “”"},
      {"Glob", json::object(), "Listed files"},
      {"Glob", {{"pattern", std::string(61, 'g')}}, "Listed " + std::string(60, 'g') + "…"},
      {"WebFetch", {{"url", "https://user@docs.example.com:8443/a?b"}}, "Fetched docs.example.com"},
      {"WebFetch", {{"url", "docs.example.com/page"}}, "Fetched a page"},
      {"WebFetch", {{"url", "mailto:someone"}}, "Fetched a page"},
      {"WebFetch", json::object(), "Fetched a page"},
      {"WebSearch", {{"query", "simd json"}}, "Searched the web: simd json"},
      {"Task", {{"prompt", "look around"}}, "Agent: look around"},
      {"Agent", {{"description", "Find bugs"}, {"prompt", "p"}}, "Agent: Find bugs"},
      {"Agent", json::object(), "Agent: subtask"},
      {"TaskUpdate", json::object(), "Updated tasks"},
      {"Skill", {{"command", "pdf"}}, "Skill: pdf"},
      {"Skill", json::object(), "Skill: "},
      {"AskUserQuestion", json::object(), "Asked you a question"},
      {"ExitPlanMode", json::object(), "Proposed a plan"},
      {"mcp__github__create_pull_request", json::object(), "github · create pull request"},
      {"mcp__github__list__extra", json::object(), "github · list"},
      {"mcp__github", json::object(), "mcp__github"},
      {"Frobnicate", json::object(), "Frobnicate"},
  };
  for (const auto& c : cases) {
    ChatParser parser;
    EXPECT_EQ(parser.consume(toolUse("u", "toolu_1", c.tool, c.input)), Indices{0}) << c.tool;
    ASSERT_EQ(parser.messages.size(), 1u);
    const ChatMessage& message = parser.messages[0];
    EXPECT_EQ(message.text, c.summary) << c.tool << " " << c.input.dump();
    EXPECT_EQ(message.kind, Kind::tool);
    EXPECT_EQ(message.toolName, c.tool);
    EXPECT_EQ(message.toolUseId, "toolu_1");
    EXPECT_FALSE(message.toolOK.has_value());
    EXPECT_EQ(message.id, "u:0");
  }
}

TEST(ChatParser, MessagesFromLines) {
  // Plain string content gives the bare uuid as id; a block adds its position in the list, skipped
  // blocks included, so text behind an image becomes "u2:1". User text is trimmed, assistant text
  // is not. An API error is one message: its block texts joined by a line feed, else the `error`
  // key, else "API error". One entry that is not an object discards the whole list, even the good
  // text before it.
  struct Case {
    const char* name;
    std::string line;
    std::vector<ChatMessage> messages;  // `at` is checked separately
  } cases[] = {
      {"plain user text", line("user", "u1", " word \n"), {{"u1", Kind::user, {}, "word"}}},
      {"user text block",
       line("user", "u2", json::array({{{"type", "image"}}, {{"type", "text"}, {"text", " hi "}}})),
       {{"u2:1", Kind::user, {}, "hi"}}},
      {"hidden user text", line("user", "u3", "<system-reminder>x"), {}},
      {"assistant plain text is no message", line("assistant", "a0", "hello"), {}},
      {"assistant blank block",
       line("assistant", "a1", json::array({{{"type", "text"}, {"text", "  \n"}}})),
       {}},
      {"assistant text kept as written",
       line("assistant", "a2",
            json::array({{{"type", "thinking"}}, {{"type", "text"}, {"text", "  done\n"}}})),
       {{"a2:1", Kind::assistant, {}, "  done\n"}}},
      {"api error from blocks",
       line("assistant", "e1",
            json::array(
                {{{"type", "text"}, {"text", "first"}}, {{"type", "text"}, {"text", "second"}}}),
            {{"isApiErrorMessage", true}, {"error", "rate_limit"}}),
       {{"e1", Kind::error, {}, "first\nsecond"}}},
      {"api error from error key",
       line("assistant", "e2", json::array(),
            {{"isApiErrorMessage", true}, {"error", "overloaded"}}),
       {{"e2", Kind::error, {}, "overloaded"}}},
      {"api error without text",
       line("assistant", "e3", "x", {{"isApiErrorMessage", true}}),
       {{"e3", Kind::error, {}, "API error"}}},
      {"meta line", line("user", "m1", "hello", {{"isMeta", true}}), {}},
      {"sidechain line", line("user", "s1", "hello", {{"isSidechain", true}}), {}},
      {"tool use in a user line",
       line("user", "x1", json::array({{{"type", "tool_use"}, {"id", "t"}, {"name", "Bash"}}})),
       {}},
      {"block list with a non-object",
       line("user", "x2", json::array({{{"type", "text"}, {"text", "a"}}, 3})),
       {}},
      {"other type", line("system", "x3", "hello there"), {}},
      // Cut inside an emoji: the lone half is shown as a replacement character.
      {"lone surrogate",
       lone_surrogate::escaped(line("user", "u4", "cut " + std::string(lone_surrogate::high))),
       {{"u4", Kind::user, {}, "cut \xEF\xBF\xBD"}}},
      {"lone surrogate and invalid UTF-8",
       R"({"type":"user","uuid":"u5","timestamp":"2025-03-01T10:00:00.500Z",)"
       R"("message":{"content":"\ude00 )"
       "\xff"
       R"("}})",
       {{"u5", Kind::user, {}, "\xEF\xBF\xBD \xEF\xBF\xBD"}}},
      {"not json", R"({"type":"user","message":{"content":"hello"})", {}},
      {"short line", R"({"type":"user"}    )", {}},
  };
  for (const auto& c : cases) {
    ChatParser parser;
    parser.lineAt = 42;
    const auto changed = parser.consume(c.line);
    ASSERT_EQ(parser.messages.size(), c.messages.size()) << c.name;
    EXPECT_EQ(changed.size(), c.messages.size()) << c.name;
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      ChatMessage expected = c.messages[i];
      expected.at = Date{1740823200.5};
      EXPECT_EQ(parser.messages[i], expected) << c.name;
      EXPECT_EQ(parser.lineStarts[i], 42u);
    }
  }
}

TEST(ChatParser, SidechainParserAndMissingIdsAndTimes) {
  ChatParser parser;
  parser.sidechain = true;
  EXPECT_EQ(parser.consume(line("user", "s1", "hello", {{"isSidechain", true}})), Indices{0});

  const std::string bare = R"({"type":"user","message":{"content":"no uuid or time"}})";
  ChatParser plain;
  plain.consume(bare);
  plain.consume(bare);
  ASSERT_EQ(plain.messages.size(), 2u);
  // 36 is the length of a UUID in text form. Two equal lines without a uuid must still get
  // different ids, or code that goes by id would take them for one message.
  EXPECT_EQ(plain.messages[0].id.size(), 36u);
  EXPECT_NE(plain.messages[0].id, plain.messages[1].id);
  // A missing timestamp is filled with a recent time: 1.7e9 seconds falls in November 2023, so a
  // zero would fail here.
  EXPECT_GT(plain.messages[0].at.seconds, 1.7e9);
}

TEST(ChatParser, ToolResultsResolveOnce) {
  ChatParser parser;
  parser.consume(line("user", "p", "go"));
  EXPECT_EQ(parser.consume(toolUse("a", "t1", "Read", {{"file_path", "/x/y.txt"}})), Indices{1});
  EXPECT_EQ(parser.consume(toolResult("r", "t1", true)), Indices{1});
  EXPECT_EQ(parser.messages[1].toolOK, false);
  // The first outcome is final. A repeated result returns no index, and it is not kept as an
  // orphan either, since its call is already known.
  EXPECT_EQ(parser.consume(toolResult("r", "t1", false)), Indices{});
  EXPECT_EQ(parser.messages[1].toolOK, false);
  EXPECT_TRUE(parser.orphans.empty());

  EXPECT_EQ(parser.consume(toolUse("b", "t2", "Bash")), Indices{2});
  EXPECT_EQ(parser.consume(toolResult("r2", "t2", "yes")), Indices{2});  // not a flag: success
  EXPECT_EQ(parser.messages[2].toolOK, true);
}

TEST(ChatParser, PrependJoinsPagesAndAppliesOrphans) {
  ChatParser older;
  older.lineAt = 0;
  older.consume(line("user", "p", "start"));
  older.lineAt = 100;
  older.consume(toolUse("a", "open", "Bash", {{"command", "ls"}}));
  older.consume(toolUse("b", "still-open", "Bash", {{"command", "pwd"}}));
  older.consume(toolResult("r0", "older-orphan", true));

  // The later page is parsed on its own, so results whose calls lie on the older page wait in
  // orphans until prepend() joins the two.
  ChatParser newer;
  newer.lineAt = 500;
  newer.consume(toolResult("r1", "open", false));
  newer.consume(toolResult("r2", "open", true));  // the first outcome is kept
  newer.consume(toolResult("r3", "older-orphan", false));
  EXPECT_EQ(newer.orphans.size(), 2u);
  newer.consume(toolUse("c", "new", "Read"));

  newer.prepend(older);
  ASSERT_EQ(newer.messages.size(), 4u);
  EXPECT_EQ(newer.messages[0].text, "start");
  EXPECT_EQ(newer.messages[1].toolOK, true);
  EXPECT_FALSE(newer.messages[2].toolOK.has_value());
  EXPECT_EQ(newer.messages[3].text, "Read a file");
  EXPECT_EQ(newer.lineStarts, (std::vector<std::uint64_t>{0, 100, 100, 500}));
  // Three older messages go in front, so "new" moves from index 0 to 3. "open" has left this map
  // because the waiting result settled it, but it stays in uses.
  EXPECT_EQ(newer.toolIndex, (std::map<std::string, std::size_t>{{"still-open", 2}, {"new", 3}}));
  // The map holds success, not error. Both pages had a result for this id, and the older page's
  // failure beats the newer page's success, in keeping with the rule that the first outcome
  // counts.
  EXPECT_EQ(newer.orphans, (std::map<std::string, bool>{{"older-orphan", false}}));
  EXPECT_EQ(newer.uses, (std::set<std::string>{"open", "still-open", "new"}));

  // Finding index 2 depends on the older page's toolIndex having been carried over by the join.
  EXPECT_EQ(newer.consume(toolResult("r4", "still-open", false)), Indices{2});
  EXPECT_EQ(newer.messages[2].toolOK, true);
}

TEST(ChatParser, OversizedToolResultIsReadByByteSearch) {
  ChatParser parser;
  parser.consume(toolUse("a", "toolu_big", "Bash", {{"command", "cat big"}}));
  ASSERT_EQ(parser.work.tools.count("toolu_big"), 1u);
  // The id comes first and the line is not valid JSON: only a byte search can read it.
  const std::string big = R"({"type":"user","timestamp":"2025-03-01T10:00:00Z","message":)"
                          R"({"content":[{"type":"tool_result","tool_use_id":"toolu_big",)"
                          R"("is_error":true,"content":")" +
                          std::string(300000, 'x');
  // The line stops inside a string with its brackets still open, so parsing it as JSON fails. The
  // outcome has to reach both the message and work.tools, where the entry is removed; otherwise
  // the tool would go on counting as running.
  EXPECT_EQ(parser.consume(big), Indices{0});
  EXPECT_EQ(parser.messages[0].toolOK, false);
  EXPECT_EQ(parser.work.tools.count("toolu_big"), 0u);
}

TEST(ChatParser, WorkTrackingFollowsItsFlags) {
  // Work is tracked when trackWork is set and the line starts at or after workFrom: with 100, a
  // line at 99 is left out and one at 100 is taken. The message is made in either case.
  struct Case {
    bool trackWork;
    std::uint64_t workFrom;
    std::uint64_t lineAt;
    bool tracked;
  } cases[] = {
      {true, 0, 0, true},
      {true, 100, 99, false},
      {true, 100, 100, true},
      {false, 0, 0, false},
  };
  for (const auto& c : cases) {
    ChatParser parser;
    parser.trackWork = c.trackWork;
    parser.workFrom = c.workFrom;
    parser.lineAt = c.lineAt;
    parser.consume(toolUse("a", "t", "Bash", {{"command", "sleep 1"}}));
    EXPECT_EQ(parser.work.tools.count("t"), c.tracked ? 1u : 0u) << c.lineAt;
    EXPECT_EQ(parser.messages.size(), 1u);
  }

  // A work attachment reaches the tracker without making a message.
  ChatParser parser;
  // These lines form a chain: the background call, its result, which brings the shell id
  // "shell-1", and the status attachment, which finds the shell by that id.
  parser.consume(toolUse("a", "t", "Bash", {{"command", "serve"}, {"run_in_background", true}}));
  parser.consume(line("user", "r", json::array({{{"type", "tool_result"}, {"tool_use_id", "t"}}}),
                      {{"toolUseResult", {{"backgroundTaskId", "shell-1"}}}}));
  ASSERT_EQ(parser.work.shells.size(), 1u);
  const std::string attachment =
      json{
          {"type", "attachment"},
          {"timestamp", kTime},
          {"attachment", {{"type", "task_status"}, {"taskId", "shell-1"}, {"status", "completed"}}}}
          .dump();
  // No index is returned because no message changed, although the shell moves to done; a caller
  // that watches the indices alone would miss that.
  EXPECT_EQ(parser.consume(attachment), Indices{});
  EXPECT_EQ(parser.work.shells[0].status, LiveWorkStatus::done);
  EXPECT_EQ(parser.messages.size(), 1u);
}

}  // namespace
}  // namespace nimbrel::chat_parser_test
