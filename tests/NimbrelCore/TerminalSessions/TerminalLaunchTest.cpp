#include "NimbrelCore/TerminalSessions/TerminalLaunch.hpp"

#include <gtest/gtest.h>

#include "NimbrelCore/TerminalSessions/ScriptedExec.hpp"
#include "NimbrelCore/TerminalSessions/TmuxTestSupport.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::terminal_launch_test {
namespace {

using scripted_exec::Call;
using scripted_exec::ScriptedExec;
namespace L = TerminalLaunch;

TEST(TerminalLaunch, CommandLines) {
  EXPECT_EQ(L::command("/usr/bin/claude", "abc", "/w/O'Brien", std::string("/h/.claude")),
            "cd '/w/O'\\''Brien' && CLAUDE_CONFIG_DIR='/h/.claude' '/usr/bin/claude' --resume "
            "'abc'");
  EXPECT_EQ(L::command("claude", "abc", "", std::nullopt), "'claude' --resume 'abc'");
  EXPECT_EQ(L::command("claude", "abc", "", std::string()),
            "CLAUDE_CONFIG_DIR='' 'claude' --resume 'abc'");
  EXPECT_EQ(L::newChat("claude", "/w", std::nullopt, std::string(" fix it\n"), {"/a b", "/c"}),
            "cd '/w' && 'claude' --add-dir '/a b' '/c' -- 'fix it'");
  EXPECT_EQ(L::newChat("claude", "", std::nullopt, std::string(" \n "), {}), "'claude'");
  EXPECT_EQ(L::newChat("claude", "", std::nullopt, std::nullopt, {"/x"}),
            "'claude' --add-dir '/x'");
  EXPECT_EQ(L::newChat("claude", "", std::nullopt, std::string("-v; rm x\nok"), {}),
            "'claude' -- '-v; rm x\nok'");
  EXPECT_EQ(L::inFolder("", "  make test \n"), "make test");
  EXPECT_EQ(L::inFolder("/it's", " ls"), "cd '/it'\\''s' && ls");
  EXPECT_EQ(L::shellQuote(""), "''");
}

TEST(TerminalLaunch, TmuxIsTheTerminalHere) {
  using T = TerminalApp;
  EXPECT_EQ(L::pick(std::nullopt, true, false), T::tmux);
  EXPECT_EQ(L::pick(T::tmux, true, false), T::tmux);
  EXPECT_EQ(L::pick(T::terminal, false, true), T::terminal);
  EXPECT_EQ(L::pick(T::iterm2, false, true), T::iterm2);
  EXPECT_EQ(L::app(std::nullopt), T::tmux);
  EXPECT_EQ(L::app(T::tmux), T::tmux);
  EXPECT_EQ(L::app(T::iterm2), T::iterm2);
}

TEST(TerminalLaunch, OpeningFailures) {
  ScriptedExec nothing([](const Call&) { return ExecResult{0, "%1\n"}; });
  for (auto app : {TerminalApp::terminal, TerminalApp::iterm2}) {
    const auto opened = L::open("claude", app, nothing.function(), "/x/tmux");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message,
              std::string(label(app)) +
                  " isn't available on this system; tmux is (set \"terminalApp\" to \"tmux\" in "
                  "config.json)");
    EXPECT_FALSE(opened.error().permanent);
  }
  EXPECT_EQ(L::open("claude", TerminalApp::tmux, nothing.function(), std::nullopt).error(),
            (RetryError{"tmux isn't installed on the Mac", false, false}));
  EXPECT_TRUE(nothing.calls().empty());

  ScriptedExec blank([](const Call&) { return ExecResult{0, " \n"}; });
  EXPECT_EQ(L::open("claude", TerminalApp::tmux, blank.function(), "/x/tmux").error().message,
            "tmux couldn't open a window (is a tmux session running?)");
  EXPECT_EQ(blank.calls().size(), 1u);

  // Each failing step is quoted with its own output.
  for (const std::string failing : {"-l", "Enter"}) {
    ScriptedExec exec([&](const Call& call) -> ExecResult {
      if (call.args.front() == "new-window") return {0, "%3\n"};
      const bool fails = std::find(call.args.begin(), call.args.end(), failing) != call.args.end();
      return fails ? ExecResult{1, "no " + failing + "\n"} : ExecResult{0, "fine"};
    });
    EXPECT_EQ(L::open("claude", TerminalApp::tmux, exec.function(), "/x/tmux").error().message,
              "tmux refused the command: no " + failing + "\n");
  }
}

TEST(TerminalLaunch, OpensClaudeInANewTmuxWindow) {
  tmux_test::TmuxServer server;
  ASSERT_TRUE(server.ok());
  const auto folder = server.root() / "my 'odd' folder";
  std::filesystem::create_directories(folder);
  const auto config = server.root() / "other config";
  const std::string session = "44444444-2222-4333-8444-555555555555";
  const std::string line =
      L::command(server.claude().string(), session, folder.string(), config.string());
  const auto opened = L::open(line, TerminalApp::tmux, &TerminalInjector::run, server.tmuxPath());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened.text(), "Opened in a new tmux window");
  ASSERT_TRUE(wait_test::eventually([&] { return !server.launchLog(session).empty(); }));
  const auto log = json::parse(server.launchLog(session));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->at("argv").dump(), json::parse("[\"--resume\",\"" + session + "\"]")->dump());
  EXPECT_EQ(log->at("cwd").get<std::string>(), folder.string());
  EXPECT_EQ(log->at("config").get<std::string>(), config.string());
}

}  // namespace
}  // namespace nimbrel::terminal_launch_test
