// Titles, chats, cleaned output and messages of phone-started runs.

#include <gtest/gtest.h>

#include "NimbrelCore/TerminalSessions/CommandFeed.hpp"
#include "NimbrelCore/TerminalSessions/CommandRunsTestSupport.hpp"

namespace nimbrel::command_run_text_test {
namespace {

using namespace command_runs_test;
namespace CR = CommandRuns;

TEST(CommandRunTitles, TitlesAndClipping) {
  const std::string long81(81, 'x');
  const std::vector<std::pair<CR::Run, std::string>> cases = {
      {{"cmd-1", "ls -la", "/x", {}, true}, "$ ls -la"},
      {{"cmd-1", long81, "/x", {}, true}, "$ " + std::string(79, 'x') + "\u2026"},
      {{"cmd-1", std::string(80, 'x'), "/x", {}, true}, "$ " + std::string(80, 'x')},
      {{"cmd-1", "make\nmake install", "/x", {}, true}, "$ make \u2026"},
      {{"cmd-1", "", "/Users/me/proj/", {}, true}, "shell \u00B7 proj"},
      {{"cmd-1", "", "/", {}, true}, "shell \u00B7 /"},
      {{"cmd-1", "", "", {}, true}, "shell \u00B7 "},
  };
  for (const auto& [run, title] : cases) EXPECT_EQ(CR::title(run), title) << run.command;
  // Characters are what a reader sees: a flag is one.
  EXPECT_EQ(CR::clip("\U0001F1EB\U0001F1F7ab", 2), "\U0001F1EB\U0001F1F7\u2026");
  EXPECT_EQ(CR::clip("\r\n\nfirst\u2028second", 10), "first \u2026");
}

TEST(CommandRunChats, InfoAndWorking) {
  CR::State state;
  state.run = {"cmd-1", "", "/p", Date{100}, true};
  state.outputAt = Date{150};
  state.isRunning = true;
  const SessionInfo chat = CR::info(state, "acct/org", "terminal");
  EXPECT_EQ(chat.id, "cmd-1");
  EXPECT_EQ(chat.accountUuid, "acct/org");
  EXPECT_EQ(chat.profileId, "terminal");
  EXPECT_EQ(chat.title, "shell \u00B7 p");
  EXPECT_EQ(chat.lastActivityAt, Date{150});
  EXPECT_EQ(chat.recordModifiedAt, Date{150});
  EXPECT_EQ(chat.isCommand, true);
  EXPECT_EQ(chat.isTerminal, true);
  EXPECT_EQ(chat.openInTerminal, true);
  EXPECT_EQ(chat.isShell, true);
  EXPECT_EQ(chat.cliSessionId, std::nullopt);
  EXPECT_TRUE(CR::isWorking(chat, Date{153.9}));
  EXPECT_FALSE(CR::isWorking(chat, Date{154}));

  state.run.shell.reset();
  const SessionInfo plain = CR::info(state, "a", "terminal");
  EXPECT_EQ(plain.isShell, std::nullopt);
  EXPECT_TRUE(CR::isWorking(plain, Date{10'000}));
  state.isRunning = false;
  const SessionInfo ended = CR::info(state, "a", "terminal");
  EXPECT_EQ(ended.openInTerminal, std::nullopt);
  EXPECT_FALSE(CR::isWorking(ended, Date{150}));
}

TEST(CommandRunClean, RemovesEscapesAndRedrawNoise) {
  const std::string esc = "\x1B";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {esc + "[1;32mgreen" + esc + "[0m " + esc + "[2K" + esc + "[?25hx", "green x"},
      {esc + "]0;title\x07" + "a" + esc + "]2;t" + esc + "\\b", "ab"},
      {esc + "(Bplain" + esc + ")0" + esc + "D" + esc + "M", "plain"},
      {"10%\r50%\r100%\r\ndone", "100%\ndone"},
      {"abc\bd\n\bx", "abd\nx"},
      {"a\x01\tb\x7F", "a\tb\x7F"},
      {"out\n%" + std::string(19, ' ') + "\r \r\nnext", "out\nnext"},
      {"%" + std::string(18, ' ') + "\rz", "z"},
      {"%" + std::string(18, ' '), "%" + std::string(18, ' ')},
      {"%" + std::string(19, ' ') + "\rprompt$ ls", "prompt$ ls"},
      {"\n\n  \none\n\n\n \ntwo\n\n\t\n", "one\n\ntwo"},
      {esc + "]unterminated " + esc + "[31mred", "unterminated red"},
      {"caf\xC3\xA9\b!", "caf!"},
  };
  for (const auto& [raw, cleaned] : cases) EXPECT_EQ(CR::clean(raw), cleaned) << raw;

  std::string many;
  for (int i = 1; i <= 1000; ++i) many += "line " + std::to_string(i) + "\n";
  const std::string kept = CR::clean(many);
  EXPECT_EQ(kept.substr(0, 9), "line 601\n");
  EXPECT_EQ(kept.substr(kept.size() - 9), "line 1000");
}

TEST(CommandRunClean, PromptMarksAndFences) {
  EXPECT_TRUE(CR::isPromptMark("%" + std::string(19, ' ')));
  EXPECT_TRUE(CR::isPromptMark("#" + std::string(40, ' ')));
  EXPECT_FALSE(CR::isPromptMark("%" + std::string(18, ' ')));
  EXPECT_FALSE(CR::isPromptMark("%" + std::string(18, ' ') + "x"));
  EXPECT_FALSE(CR::isPromptMark(""));
  EXPECT_EQ(CR::fenced("a"), "```\na\n```");
  EXPECT_EQ(CR::fenced("x `````y"), "``````\nx `````y\n``````");
}

class CommandRunOutput : public ::testing::Test {
 protected:
  ScratchFolder folder;
  std::filesystem::path dir = folder.path();
};

TEST_F(CommandRunOutput, ReadsTheLastSixtyFourKibibytesFromALineBoundary) {
  EXPECT_EQ(CR::output("cmd-1", dir), "");
  const std::string line = std::string(999, 'a') + "\n";  // well under 400 lines
  std::string exact = "first\n";
  while (exact.size() + line.size() < 65536) exact += line;
  exact += std::string(65536 - exact.size() - 1, 'b') + "\n";
  ASSERT_EQ(exact.size(), 65536u);
  putFile(dir / "cmd-1.log", exact);
  EXPECT_EQ(CR::output("cmd-1", dir).substr(0, 6), "first\n");
  putFile(dir / "cmd-1.log", "x" + exact);
  EXPECT_EQ(CR::output("cmd-1", dir).substr(0, 4), "aaaa");
}

TEST_F(CommandRunOutput, LeavesOutTheRecordersOwnLines) {
  putFile(dir / "cmd-1.log",
          "Script started on 2026-01-01 10:00:00+00:00 [COMMAND=\"x\"]\nhi\r\nScript here\n"
          "\nScript done on 2026-01-01 10:00:01+00:00 [COMMAND_EXIT_CODE=\"0\"]\n");
  EXPECT_EQ(CR::output("cmd-1", dir), "hi\nScript here");
}

TEST(CommandRunMessages, EveryEnding) {
  CR::State state;
  state.run = {"cmd-1", "", "/p", Date{100}, true};
  state.isRunning = true;
  auto list = CR::messages(state, "");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "cmd-1:cmd");
  EXPECT_EQ(list[0].kind, ChatMessage::Kind::user);
  EXPECT_EQ(list[0].text, "_shell in /p_");
  EXPECT_EQ(list[1].id, "cmd-1:out");
  EXPECT_EQ(list[1].text, "_no output yet_");
  EXPECT_EQ(list[1].at, Date{100});

  state.isRunning = false;
  state.exitStatus = 0;
  state.endedAt = Date{130};
  state.outputAt = Date{120};
  list = CR::messages(state, "hi");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].text, "```\nhi\n```");
  EXPECT_EQ(list[1].at, Date{120});
  EXPECT_EQ(list[2].id, "cmd-1:end");
  EXPECT_EQ(list[2].at, Date{130});
  EXPECT_EQ(list[2].kind, ChatMessage::Kind::assistant);
  EXPECT_EQ(list[2].text, "_session ended_");

  struct Ending {
    std::optional<bool> shell;
    std::optional<int> status;
    std::optional<int> pid;
    ChatMessage::Kind kind;
    std::string text;
  };
  const std::vector<Ending> endings = {
      {std::nullopt, 0, 5, ChatMessage::Kind::assistant, "_finished_"},
      {true, 2, 5, ChatMessage::Kind::error, "Exited with status 2"},
      {true, -1, 5, ChatMessage::Kind::error, "Exited with status -1"},
      {true, std::nullopt, std::nullopt, ChatMessage::Kind::error,
       "The terminal window didn't start it"},
      {true, std::nullopt, 5, ChatMessage::Kind::error, "The terminal window was closed"},
  };
  for (const auto& ending : endings) {
    state.run = {"cmd-1", "make", "/p", Date{100}, ending.shell};
    state.exitStatus = ending.status;
    state.pid = ending.pid;
    list = CR::messages(state, "");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].text, "$ make");
    EXPECT_EQ(list[1].text, "_no output_");
    EXPECT_EQ(list[2].kind, ending.kind) << ending.text;
    EXPECT_EQ(list[2].text, ending.text);
  }
}

TEST_F(CommandRunOutput, FeedReportsOnlyChanges) {
  putRun(dir, "cmd-1", "echo hi", 1000);  // long past its opening window: ended
  putFile(dir / "cmd-1.log", "hi\n");
  CommandFeed feed("cmd-1", dir);
  EXPECT_TRUE(feed.poll().empty());
  putFile(dir / "cmd-1.log", "hi\n!");
  auto list = feed.poll();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].text, "```\nhi\n!\n```");
  EXPECT_TRUE(feed.poll().empty());
  std::filesystem::remove(dir / "cmd-1.json");
  putFile(dir / "cmd-1.log", "more and more");
  EXPECT_TRUE(feed.poll().empty());
  EXPECT_EQ(CR::messages("cmd-1", dir), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::command_run_text_test
