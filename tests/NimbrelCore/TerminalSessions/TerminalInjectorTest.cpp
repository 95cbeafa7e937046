#include "NimbrelCore/TerminalSessions/TerminalInjector.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "NimbrelCore/TerminalSessions/ScriptedExec.hpp"
#include "NimbrelCore/TerminalSessions/TmuxTestSupport.hpp"

namespace nimbrel::terminal_injector_test {
namespace {

using scripted_exec::Call;
using scripted_exec::ScriptedExec;
using Key = TerminalInjector::PromptKey;

constexpr const char* kSession = "11111111-2222-4333-8444-555555555555";
constexpr const char* kDevice = "/dev/pts/7";

// A chat whose registry entry names this test process, which has the device kDevice as far
// as the scripted `ps` says.
class ScriptedInjector : public ::testing::Test {
 protected:
  ScriptedInjector() {
    char pattern[] = "/tmp/ni-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    chat.id = kSession;
    tmux_test::writeFile(dir_ / "sessions" / "1.json", "{\"pid\":" + std::to_string(::getpid()) +
                                                           ",\"sessionId\":\"" + kSession + "\"}");
  }
  ~ScriptedInjector() override { std::filesystem::remove_all(dir_); }

  TerminalInjector injector(ScriptedExec& exec, std::optional<std::string> tmux,
                            std::vector<std::string> running) {
    return TerminalInjector(
        exec.function(), std::move(tmux),
        [running](const std::string& name) {
          return std::find(running.begin(), running.end(), name) != running.end();
        },
        [] { return MacScreen{}; }, [] {}, [](double) {});
  }

  // `ps` gives the device; every other call is answered by `rest`.
  static ScriptedExec::Answer withDevice(ScriptedExec::Answer rest) {
    return [rest](const Call& call) {
      if (call.executable == "/bin/ps") return ExecResult{0, "pts/7\n"};
      return rest(call);
    };
  }

  std::filesystem::path dir_;
  SessionInfo chat;
};

TEST(TerminalInjectorParsing, TerminalDeviceOfAProcess) {
  struct Row {
    ExecResult ps;
    std::optional<std::string> device;
  };
  const Row rows[] = {
      {{0, "ttys004\n"}, "/dev/ttys004"}, {{0, " pts/3 \n"}, "/dev/pts/3"},
      {{0, "/dev/pts/1"}, "/dev/pts/1"},  {{0, "??\n"}, std::nullopt},
      {{0, "?\n"}, std::nullopt},         {{0, "\n"}, std::nullopt},
      {{1, "pts/3\n"}, std::nullopt},
  };
  for (const auto& row : rows) {
    ScriptedExec exec([&](const Call&) { return row.ps; });
    TerminalInjector injector(exec.function(), std::nullopt, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(injector.tty(42), row.device) << row.ps.out;
    EXPECT_EQ(exec.calls().front().args, (std::vector<std::string>{"-o", "tty=", "-p", "42"}));
  }
}

TEST(TerminalInjectorParsing, PaneListing) {
  const std::string listing =
      "/dev/pts/1 %0\n/dev/pts/2 %1 extra\n\n/dev/pts/2   %2\n/dev/pts/20 %3\n";
  EXPECT_EQ(TerminalInjector::pane(listing, "/dev/pts/1"), "%0");
  EXPECT_EQ(TerminalInjector::pane(listing, "/dev/pts/2"), "%2");
  EXPECT_EQ(TerminalInjector::pane(listing, "/dev/pts/3"), std::nullopt);
  EXPECT_EQ(TerminalInjector::pane("/dev/pts/2 %1 extra", "/dev/pts/2"), std::nullopt);
}

TEST(TerminalInjectorParsing, CleaningText) {
  EXPECT_EQ(TerminalInjector::cleanText("a\x1b[1mb\r\nc\rd\n"), "a[1mb\nc\nd\n");
  EXPECT_EQ(TerminalInjector::cleanText("\r\x1b\n"), "\n");
  EXPECT_EQ(TerminalInjector::cleanText("  keep  "), "  keep  ");
}

TEST(TerminalInjectorKeys, KeyForAnAnswer) {
  using D = PromptDecision;
  PendingPrompt permission;
  permission.kind = PendingPrompt::Kind::permission;
  PendingPrompt question;
  question.kind = PendingPrompt::Kind::question;
  question.toolName = "AskUserQuestion";
  PromptQuestion q{"Which?", std::nullopt, {{"Red", {}}, {"Blue", {}}}, false};
  question.questions = std::vector<PromptQuestion>{q};
  PendingPrompt multi = question;
  multi.questions->front().multiSelect = true;
  PendingPrompt two = question;
  two.questions->push_back(q);
  PendingPrompt plan = question;
  plan.toolName = "ExitPlanMode";
  const PromptAnswers blue{{"Which?", "Blue"}};
  struct Row {
    D decision;
    const PendingPrompt& prompt;
    std::optional<PromptAnswers> answers;
    std::optional<Key> key;
  };
  const Row rows[] = {
      {D::deny, permission, {}, Key::escape()},
      {D::deny, plan, {}, Key::escape()},
      {D::allow, permission, {}, Key::option(1)},
      {D::allowAlways, permission, {}, std::nullopt},
      {D::allow, question, blue, Key::option(2)},
      {D::allowAlways, question, blue, Key::option(2)},
      {D::allow, question, PromptAnswers{{"Which?", "Green"}}, std::nullopt},
      {D::allow, question, PromptAnswers{{"Other?", "Blue"}}, std::nullopt},
      {D::allow, question, PromptAnswers{}, std::nullopt},
      {D::allow, question, std::nullopt, std::nullopt},
      {D::allow, multi, blue, std::nullopt},
      {D::allow, two, blue, std::nullopt},
      {D::allow, plan, blue, std::nullopt},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(TerminalInjector::keyFor(rows[i].decision, rows[i].prompt, rows[i].answers),
              rows[i].key)
        << "row " << i;
  }
}

TEST(TerminalInjectorRegistry, KeepsTheLiveTerminalRunUpdatedLast) {
  char pattern[] = "/tmp/nr-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  const std::string other = "99999999-2222-4333-8444-555555555555";
  auto entry = [&](int pid, const std::string& id, long long updated, std::string extra = "") {
    tmux_test::writeFile(dir / "sessions" / (std::to_string(pid) + ".json"),
                         "{\"pid\":" + std::to_string(pid) + ",\"sessionId\":\"" + id +
                             "\",\"updatedAt\":" + std::to_string(updated) + extra + "}");
  };
  entry(10, kSession, 1000);
  entry(11, other, 5000);
  entry(12, kSession, 9000, ",\"entrypoint\":\"claude-desktop\"");
  entry(13, kSession, 9000, ",\"entrypoint\":\"sdk-ts\"");
  entry(14, kSession, 9000, ",\"kind\":\"background\"");
  entry(15, kSession, 9000, ",\"hostSessionId\":\"h\"");
  entry(16, kSession, 9000);  // not alive
  tmux_test::writeFile(dir / "sessions" / "junk.json", "{not json");
  SessionInfo chat;
  chat.id = other;
  chat.cliSessionId = kSession;
  auto alive = [](const RegistryEntry& e) { return e.pid != 16; };
  EXPECT_EQ(TerminalInjector::entry(chat, dir, alive)->pid, 11);
  chat.id = "none";
  EXPECT_EQ(TerminalInjector::entry(chat, dir, alive)->pid, 10);
  chat.cliSessionId.reset();
  EXPECT_FALSE(TerminalInjector::entry(chat, dir, alive));
  std::filesystem::remove_all(dir);
}

TEST_F(ScriptedInjector, AsksTheRunningAppsInOrderWhenNoPaneHasTheDevice) {
  ScriptedExec exec(withDevice([](const Call& call) -> ExecResult {
    if (call.args.front() == "list-panes") return {0, "/dev/pts/1 %0\n"};
    if (call.args[1].find("\"iTerm2\"") != std::string::npos) return {0, "none\n"};
    return {0, "ok\n"};
  }));
  auto typed = injector(exec, "/x/tmux", {"iTerm2", "Terminal"}).send(" hi\n", chat, dir_);
  ASSERT_TRUE(typed.ok()) << typed.error().message;
  EXPECT_EQ(typed.text(), "Typed into Terminal");
  const auto calls = exec.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].args[1], TerminalInjector::script(TerminalInjector::terminal, true, {}));
  EXPECT_EQ(calls[3].args[2], kDevice);
  EXPECT_EQ(calls[3].args[3], "hi");

  ScriptedExec notRunning(withDevice([](const Call&) { return ExecResult{0, "ok"}; }));
  EXPECT_EQ(injector(notRunning, std::nullopt, {}).send("hi", chat, dir_).error(),
            (RetryError{"Can't type into this terminal. Run claude in tmux for chats you want "
                        "to reply to from the phone",
                        true, false}));
  EXPECT_EQ(notRunning.calls().size(), 1u);  // only ps
}

TEST_F(ScriptedInjector, InterruptInITermWritesEscapeWithoutALineFeed) {
  ScriptedExec exec(withDevice([](const Call&) { return ExecResult{0, "ok"}; }));
  auto stopped = injector(exec, std::nullopt, {"iTerm2"}).interrupt(chat, dir_);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.text(), "Typed into iTerm2");
  const Call last = exec.calls().back();
  EXPECT_EQ(last.args[1], TerminalInjector::script(TerminalInjector::iTerm2, false, {}));
  EXPECT_NE(last.args[1].find("write text payload newline NO"), std::string::npos);
  EXPECT_EQ(last.args[3], "\x1b");
}

TEST_F(ScriptedInjector, AppAndTmuxRefusals) {
  struct Row {
    ExecResult script;
    std::string message;
  };
  const Row rows[] = {
      {{1, "execution error: Not authorised (-1743)\n"},
       "Terminal can't be driven on this system. Run claude in tmux for chats you want to reply "
       "to from the phone"},
      {{1, " boom \n"}, "Terminal refused the reply: boom"},
  };
  for (const auto& row : rows) {
    ScriptedExec exec(withDevice([&](const Call&) { return row.script; }));
    EXPECT_EQ(injector(exec, std::nullopt, {"Terminal"}).send("x", chat, dir_).error(),
              (RetryError{row.message, false, false}));
    EXPECT_EQ(injector(exec, std::nullopt, {"Terminal"}).typeLine("x", kDevice).error(),
              (RetryError{row.message, false, false}));
  }

  ScriptedExec literalFails([](const Call& call) -> ExecResult {
    if (call.args.front() == "list-panes") return {0, "/dev/pts/7 %4\n"};
    return {1, " no such pane \n"};
  });
  EXPECT_EQ(injector(literalFails, "/x/tmux", {}).typeLine("ls", kDevice).error(),
            (RetryError{"tmux refused it:  no such pane \n", false, false}));
  EXPECT_EQ(literalFails.calls().size(), 2u);  // no Enter after the failed text

  ScriptedExec noPlace([](const Call&) { return ExecResult{1, ""}; });
  EXPECT_EQ(injector(noPlace, "/x/tmux", {}).typeLine("ls", kDevice).error(),
            (RetryError{"Its terminal window was closed", true, false}));
}

TEST_F(ScriptedInjector, EmptyLineSendsOnlyEnter) {
  ScriptedExec exec([](const Call& call) -> ExecResult {
    if (call.args.front() == "list-panes") return {0, "/dev/pts/7 %4\n"};
    return {0, ""};
  });
  ASSERT_TRUE(injector(exec, "/x/tmux", {}).typeLine("\x1b", kDevice).ok());
  const auto calls = exec.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"send-keys", "-t", "%4", "Enter"}));
}

TEST_F(ScriptedInjector, FailuresBeforeAnyTerminalIsFound) {
  ScriptedExec noTerminal([](const Call&) { return ExecResult{0, "?\n"}; });
  EXPECT_EQ(injector(noTerminal, std::nullopt, {}).send("x", chat, dir_).error(),
            (RetryError{"Couldn't find that chat's terminal", true, false}));
  SessionInfo gone;
  gone.id = "22222222-2222-4333-8444-555555555555";
  EXPECT_EQ(injector(noTerminal, std::nullopt, {}).interrupt(gone, dir_).error(),
            (RetryError{"That terminal chat isn't running any more. Try again", false, false}));
}

TEST(TerminalInjectorRun, CombinesOutputAndStopsAChildThatHangs) {
  const ExecResult both =
      TerminalInjector::run("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(both.status, 3);
  EXPECT_NE(both.out.find("out"), std::string::npos);
  EXPECT_NE(both.out.find("err"), std::string::npos);

  EXPECT_EQ(TerminalInjector::run("/nonexistent/tool", {}).status, -1);

  const auto started = std::chrono::steady_clock::now();
  const ExecResult hung = TerminalInjector::runWithin(0.2, "/bin/sleep", {"60"});
  EXPECT_EQ(hung.status, -1);
  EXPECT_NE(hung.out.find("didn't finish"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(TerminalInjectorScripts, ReplyScriptsAreExact) {
  const std::string terminalPlain = TerminalInjector::script(TerminalInjector::terminal, false, {});
  EXPECT_EQ(terminalPlain,
            "on run argv\n  set theTTY to item 1 of argv\n  set body to item 2 of argv\n  "
            "set payload to body\n  tell application \"Terminal\"\n    repeat with w in windows\n"
            "      repeat with t in tabs of w\n        if tty of t is theTTY then\n"
            "          do script payload in t\n          return \"ok\"\n        end if\n"
            "      end repeat\n    end repeat\n  end tell\n  return \"none\"\nend run");
  const std::string iTermPaste = TerminalInjector::script(TerminalInjector::iTerm2, true, {});
  EXPECT_EQ(iTermPaste,
            "on run argv\n  set theTTY to item 1 of argv\n  set body to item 2 of argv\n  "
            "set esc to ASCII character 27\nset payload to esc & \"[200~\" & body & esc & "
            "\"[201~\"\n  tell application \"iTerm2\"\n    repeat with w in windows\n"
            "      repeat with t in tabs of w\n        repeat with s in sessions of t\n"
            "          if tty of s is theTTY then\n            tell s to write text payload\n"
            "            return \"ok\"\n          end if\n        end repeat\n      end repeat\n"
            "    end repeat\n  end tell\n  return \"none\"\nend run");
  EXPECT_NE(TerminalInjector::script(TerminalInjector::iTerm2, true, false)
                .find("write text payload newline NO\n"),
            std::string::npos);
  // Any app other than iTerm2 gets Terminal's scripts.
  EXPECT_EQ(TerminalInjector::script({"iTerm2", "Other"}, false, {}), terminalPlain);
  EXPECT_TRUE(TerminalInjector::keyScript(TerminalInjector::terminal).find("key code 53") !=
              std::string::npos);
  EXPECT_TRUE(TerminalInjector::screenScript(TerminalInjector::iTerm2)
                  .ends_with("  return \"none\"\nend run"));
}

}  // namespace
}  // namespace nimbrel::terminal_injector_test
