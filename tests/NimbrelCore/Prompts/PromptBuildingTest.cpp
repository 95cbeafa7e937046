/*
 * Builds PendingPrompt records from tool uses made in memory and checks their fields, with no
 * transcript file involved. OpenToolUse::fromInput turns a tool's JSON input into a record, which
 * PromptDetector::prompt combines with a chat and a source. The last two tests go through
 * foundPrompt instead, which takes a WaitingTool, reports the source as desktop and fills in the
 * view-only fields and the subagent label.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "NimbrelCore/Prompts/PromptDetector.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::prompt_building_test {
namespace {

using Json = nlohmann::json;
using Kind = PendingPrompt::Kind;
using Source = PendingPrompt::Source;

// Fixed time in seconds, so that the prompt's `at` can be compared exactly.
constexpr double t0 = 1740830400;

// The id is the same for each tool use; with the chat id "c1" it gives the prompt id "c1/toolu_9"
// that the tests expect.
OpenToolUse tool(const std::string& name, const Json& input) {
  return OpenToolUse::fromInput("toolu_9", name, input, Date{t0});
}

// Questions are numbered from 1, so a summary shows both the first text and the rest as a count:
// three questions give "Q1 (+2 more)". The multiSelect flag applies to each question in the list.
Json questions(int count, bool multiSelect = false) {
  Json list = Json::array();
  for (int i = 1; i <= count; ++i) {
    list.push_back({{"question", "Q" + std::to_string(i)},
                    {"multiSelect", multiSelect},
                    {"options", {{{"label", "Yes"}}, {{"label", "No"}}}}});
  }
  return {{"questions", list}};
}

// A chat that is not a terminal one: the terminal flags keep their defaults, and tests that need a
// terminal chat change its copy.
SessionInfo desktopChat() {
  SessionInfo chat;
  chat.id = "c1";
  chat.profileId = "p1";
  chat.title = "Refactor the parser";
  return chat;
}

TEST(PromptBuilding, SummaryAndDetailByTool) {
  // Longer than the 120 characters a summary keeps of a command, but short enough for the detail
  // to hold it whole.
  const std::string command150(150, 'c');
  // Each thumb takes 8 bytes in UTF-8. Cutting 130 of them at 120 code points would leave 60
  // thumbs, while the expected summary keeps 120 whole ones.
  const std::string thumbs = "\U0001F44D\U0001F3FD";  // one character of two code points
  std::string thumbs130;
  for (int i = 0; i < 130; ++i) thumbs130 += thumbs;
  // Exceeds both limits: the summary stops at 120 characters and the detail at 4096, for a command
  // as well as for a plan.
  const std::string long5000(5000, 'p');

  // With a description, the command part gets 100 characters instead of 120. File tools show the
  // last two non-empty path parts, so "//a//b//" becomes "a/b" while the detail keeps the path as
  // given. Tools without a rule of their own list their text fields sorted by key and leave out
  // other values, such as the true under "-i".
  struct Case {
    std::string name;
    Json input;
    std::string summary;
    // Absent and empty differ: Bash without a command has an empty detail, while a question, or a
    // plan without text, has none.
    std::optional<std::string> detail;
  } cases[] = {
      {"Bash",
       {{"description", "List files"}, {"command", "ls -la"}},
       "List files: ls -la",
       "ls -la"},
      {"Bash", {{"command", "ls -la"}, {"timeout", 5}}, "ls -la", "ls -la"},
      {"Bash", {{"command", command150}}, command150.substr(0, 120), command150},
      {"Bash",
       {{"description", "d"}, {"command", command150}},
       "d: " + command150.substr(0, 100),
       command150},
      {"Bash", {{"command", thumbs130}}, unicode::prefixCharacters(thumbs130, 120), thumbs130},
      {"Bash", Json::object(), "", ""},
      {"Bash", {{"command", long5000}}, long5000.substr(0, 120), long5000.substr(0, 4096)},
      {"Edit", {{"file_path", "/a/b/c/d.txt"}}, "Edit c/d.txt", "/a/b/c/d.txt"},
      {"MultiEdit",
       {{"file_path", "/Users/me/app/Sources/main.swift"}},
       "MultiEdit Sources/main.swift",
       "/Users/me/app/Sources/main.swift"},
      {"Write", {{"file_path", "main.cpp"}}, "Write main.cpp", "main.cpp"},
      {"Write", {{"file_path", "//a//b//"}}, "Write a/b", "//a//b//"},
      {"NotebookEdit",
       {{"notebook_path", "/x/y/nb.ipynb"}},
       "NotebookEdit y/nb.ipynb",
       "/x/y/nb.ipynb"},
      {"Read", {{"file_path", 3}}, "Read ", ""},
      {"AskUserQuestion", questions(3), "Q1 (+2 more)", std::nullopt},
      {"AskUserQuestion", questions(1), "Q1", std::nullopt},
      {"AskUserQuestion", {{"questions", "unreadable"}}, "Claude has a question", std::nullopt},
      {"ExitPlanMode", Json::object(), "Claude proposed a plan", std::nullopt},
      {"ExitPlanMode", {{"plan", long5000}}, "Claude proposed a plan", long5000.substr(0, 4096)},
      {"Grep",
       {{"pattern", "x"}, {"path", "/src"}, {"-i", true}},
       "Searched “x”",
       "path: /src\npattern: x"},
      {"WebFetch",
       {{"url", "https://example.com/a"}, {"prompt", "sum up"}},
       "Fetched example.com",
       "prompt: sum up\nurl: https://example.com/a"},
      {"mcp__github__create_issue", {{"title", "Bug"}}, "github · create issue", "title: Bug"},
      {"CustomTool", {{"n", 1}}, "CustomTool", ""},
  };
  for (const auto& c : cases) {
    // Several cases share a tool name, so the start of the input is needed to tell which one
    // failed.
    SCOPED_TRACE(c.name + " " + c.input.dump().substr(0, 80));
    const auto built =
        PromptDetector::prompt(desktopChat(), tool(c.name, c.input), Source::desktop);
    EXPECT_EQ(built.summary, c.summary);
    EXPECT_EQ(built.detail, c.detail);
  }
}

TEST(PromptBuilding, RecordFields) {
  SessionInfo chat = desktopChat();
  const OpenToolUse ask = tool("AskUserQuestion", questions(2));
  const auto built = PromptDetector::prompt(chat, ask, Source::headless);

  // Detail, viewOnly, viewOnlyReason and agent are not set here: prompt() is expected to leave
  // them as a new PendingPrompt has them.
  PendingPrompt expected;
  expected.id = "c1/toolu_9";
  expected.chatId = "c1";
  expected.profileId = "p1";
  expected.chatTitle = "Refactor the parser";
  expected.toolName = "AskUserQuestion";
  expected.summary = "Q1 (+1 more)";
  expected.source = Source::headless;
  expected.kind = Kind::question;
  expected.at = Date{t0};
  expected.canAllowAlways = false;
  expected.questions = ask.questions;
  EXPECT_EQ(built, expected);

  const auto bash =
      PromptDetector::prompt(chat, tool("Bash", {{"command", "ls"}}), Source::desktop);
  EXPECT_EQ(bash.kind, Kind::permission);
  EXPECT_TRUE(bash.canAllowAlways);
  // For the optional viewOnly this tests presence, not value, so a stored false would fail here
  // too.
  EXPECT_FALSE(bash.questions || bash.viewOnly || bash.viewOnlyReason || bash.agent);
  const auto plan =
      PromptDetector::prompt(chat, tool("ExitPlanMode", Json::object()), Source::desktop);
  // A plan counts as a question although it carries no question list, and so it cannot be allowed
  // for good.
  EXPECT_EQ(plan.kind, Kind::question);
  EXPECT_FALSE(plan.canAllowAlways);

  // The overload for a waiting tool must give the same record as the one for the bare tool use
  // when no subagent is involved.
  const WaitingTool waiting{ask, std::nullopt};
  EXPECT_EQ(PromptDetector::prompt(chat, waiting, Source::headless), built);
}

// A closed terminal comes first and makes any prompt here view-only. An open terminal takes
// permissions and one single-choice question. A desktop chat is view-only just for a question that
// cannot be read.
TEST(PromptBuilding, ViewOnlyRules) {
  SessionInfo desktop = desktopChat();
  SessionInfo closed = desktopChat();
  closed.isTerminal = true;
  SessionInfo open = closed;
  open.openInTerminal = true;
  // Here isTerminal is not set; the "terminal:" profile id and the false openInTerminal are what
  // set this chat apart from the desktop one.
  SessionInfo namedClosed = desktopChat();
  namedClosed.profileId = "terminal:work";
  namedClosed.openInTerminal = false;

  const std::string closedText(ViewOnlyReason::terminalClosed);
  const std::string keys(ViewOnlyReason::terminalKeys);
  const std::string planText(ViewOnlyReason::terminalPlan);
  const std::string unread(ViewOnlyReason::unreadQuestion);

  const OpenToolUse permission = tool("Bash", {{"command", "ls"}});
  const OpenToolUse single = tool("AskUserQuestion", questions(1));
  const OpenToolUse two = tool("AskUserQuestion", questions(2));
  const OpenToolUse multi = tool("AskUserQuestion", questions(1, true));
  // An empty list counts as unreadable, which gives a different reason in an open terminal than in
  // a desktop chat.
  const OpenToolUse unreadable = tool("AskUserQuestion", {{"questions", Json::array()}});
  const OpenToolUse plan = tool("ExitPlanMode", {{"plan", "p"}});

  struct Case {
    const char* name;
    // The chats and tool uses are referred to, not copied, so they must be declared before the
    // table and outlive it.
    const SessionInfo& chat;
    const OpenToolUse& tool;
    // Three states: true with a reason, false when a rule found the prompt answerable, and no
    // value for a desktop permission.
    std::optional<bool> viewOnly;
    std::optional<std::string> reason;
    bool canAllowAlways;
  } cases[] = {
      {"closed terminal, permission", closed, permission, true, closedText, false},
      {"closed terminal, single question", closed, single, true, closedText, false},
      {"closed terminal, plan", namedClosed, plan, true, closedText, false},
      {"open terminal, permission", open, permission, false, std::nullopt, false},
      {"open terminal, single question", open, single, false, std::nullopt, false},
      {"open terminal, two questions", open, two, true, keys, false},
      {"open terminal, multiple choice", open, multi, true, keys, false},
      {"open terminal, unreadable question", open, unreadable, true, keys, false},
      {"open terminal, plan", open, plan, true, planText, false},
      {"desktop, permission", desktop, permission, std::nullopt, std::nullopt, true},
      {"desktop, plan", desktop, plan, false, std::nullopt, false},
      {"desktop, two questions", desktop, two, false, std::nullopt, false},
      {"desktop, unreadable question", desktop, unreadable, true, unread, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = PromptDetector::foundPrompt(c.chat, WaitingTool{c.tool, std::nullopt});
    EXPECT_EQ(found.viewOnly, c.viewOnly);
    EXPECT_EQ(found.viewOnlyReason, c.reason);
    EXPECT_EQ(found.canAllowAlways, c.canAllowAlways);
    // A missing viewOnly also means answerable; a prompt is blocked exactly when it has a reason.
    EXPECT_EQ(found.isAnswerable(), !c.reason.has_value());
    EXPECT_EQ(found.source, Source::desktop);
    EXPECT_FALSE(found.agent);
  }
}

// The label joins type and description with a colon. The prompt id still uses the parent chat's
// id, not the subagent's "a1".
TEST(PromptBuilding, FoundInASubagentCarriesItsLabel) {
  Subagents::Meta agent;
  agent.id = "a1";
  agent.description = "Check the docs";
  agent.type = "Explore";
  const auto found = PromptDetector::foundPrompt(
      desktopChat(), WaitingTool{tool("Bash", {{"command", "ls"}}), agent});
  EXPECT_EQ(found.agent, "Explore: Check the docs");
  EXPECT_EQ(found.id, "c1/toolu_9");
}

}  // namespace
}  // namespace nimbrel::prompt_building_test
