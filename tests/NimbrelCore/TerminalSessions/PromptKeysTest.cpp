#include <gtest/gtest.h>
#include <unistd.h>

#include "NimbrelCore/TerminalSessions/ScriptedExec.hpp"
#include "NimbrelCore/TerminalSessions/TerminalInjector.hpp"
#include "NimbrelCore/TerminalSessions/TmuxTestSupport.hpp"

namespace nimbrel::prompt_keys_test {
namespace {

using scripted_exec::Call;
using scripted_exec::ScriptedExec;
using Key = TerminalInjector::PromptKey;

constexpr const char* kSession = "33333333-2222-4333-8444-555555555555";
const MacScreen kReady{false, false, true};

std::string lines(std::initializer_list<std::string> items) {
  std::string text;
  for (const auto& item : items) text += item + "\n";
  return text;
}

std::string filler(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + "\n\n";
  return text;
}

TEST(PromptScreen, ShowsANumberedPrompt) {
  struct Row {
    std::string screen;
    bool shows;
  };
  const Row rows[] = {
      {lines({"Run it?", "\u276F 1. Yes", "  2. No", "", "Esc to cancel"}), true},
      {lines({"  \t1.\tYes", "2. No", "Esc to cancel ·"}), true},
      {lines({"\u276F1. Yes", "Esc to cancel"}), true},
      {lines({"1.Yes", "Esc to cancel"}), false},
      {lines({"\u276F 2. No", "Esc to cancel"}), false},
      {lines({"1. Yes"}), false},
      {"1. Yes\n" + filler(4) + "Esc to cancel\n", true},    // blank lines don't count
      {"1. Yes\nEsc to cancel\n" + filler(5), true},         // hint 6th line from the end
      {"1. Yes\nEsc to cancel\n" + filler(6), false},        // 7th
      {"1. Yes\n" + filler(38) + "Esc to cancel\n", true},   // option line 40th from the end
      {"1. Yes\n" + filler(39) + "Esc to cancel\n", false},  // 41st
      {"", false},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(TerminalInjector::showsPrompt(rows[i].screen), rows[i].shows) << "row " << i;
  }
  EXPECT_TRUE(TerminalInjector::pressedThroughSystemEvents("Pressed 2 in Terminal"));
  EXPECT_FALSE(TerminalInjector::pressedThroughSystemEvents("Pressed 2 in tmux"));
  EXPECT_FALSE(TerminalInjector::pressedThroughSystemEvents("Pressed 3 in iTerm2"));
}

TEST(PromptGate, WakesAndPollsASleepingDisplay) {
  struct Row {
    std::deque<MacScreen> states;
    std::optional<DeliveryIssue> issue;
    std::vector<double> pauses;
    int wakes;
  };
  const MacScreen asleep{false, true, true};
  std::vector<double> twelve(12, 0.25);
  const Row rows[] = {
      {{kReady}, std::nullopt, {}, 0},
      {{{true, true, false}}, DeliveryIssue::noAccessibility, {}, 0},
      {{{true, true, true}}, DeliveryIssue::macLocked, {}, 0},
      {{asleep, asleep, asleep, kReady}, std::nullopt, {0.25, 0.25, 0.25, 0.3}, 1},
      {{asleep, asleep, {true, true, true}}, DeliveryIssue::macLocked, {0.25, 0.25}, 1},
      {{asleep}, DeliveryIssue::macLocked, twelve, 1},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    ScriptedScreen screen(rows[i].states);
    std::vector<double> pauses;
    TerminalInjector injector(
        nullptr, std::nullopt, nullptr, [&] { return screen.read(); }, [&] { screen.wake(); },
        [&](double seconds) { pauses.push_back(seconds); });
    EXPECT_EQ(injector.uiGate(), rows[i].issue) << "row " << i;
    EXPECT_EQ(pauses, rows[i].pauses) << "row " << i;
    EXPECT_EQ(screen.wakes(), rows[i].wakes) << "row " << i;
  }
}

// This system's own screen: keys can't be posted into other programs, so the gate refuses at
// once, without waking or waiting.
TEST(PromptGate, ThisSystemsScreenRefusesKeysAtOnce) {
  std::vector<double> pauses;
  TerminalInjector injector(
      nullptr, std::nullopt, nullptr, MacScreen::probe, MacScreen::wake,
      [&](double seconds) { pauses.push_back(seconds); });
  EXPECT_EQ(injector.uiGate(), DeliveryIssue::noAccessibility);
  EXPECT_TRUE(pauses.empty());
}

// A chat whose registry entry names this test process, on a device that only the scripted
// apps know.
class PressInApps : public ::testing::Test {
 protected:
  PressInApps() {
    char pattern[] = "/tmp/np-XXXXXX";
    dir = ::mkdtemp(pattern);
    chat.id = kSession;
    tmux_test::writeFile(dir / "sessions" / "1.json", "{\"pid\":" + std::to_string(::getpid()) +
                                                          ",\"sessionId\":\"" + kSession + "\"}");
  }
  ~PressInApps() override { std::filesystem::remove_all(dir); }

  // `screenOut` answers the screen script, `keyOut` the key script.
  RetryResult press(Key key, std::vector<std::string> running, ExecResult screenOut,
                    ExecResult keyOut, MacScreen state = kReady) {
    ScriptedExec exec([&](const Call& call) -> ExecResult {
      if (call.executable == "/bin/ps") return {0, "pts/9\n"};
      if (call.args.size() == 3) return screenOut;
      typed.push_back(call.args[3]);
      return keyOut;
    });
    TerminalInjector injector(
        exec.function(), std::nullopt,
        [&](const std::string& name) {
          return std::find(running.begin(), running.end(), name) != running.end();
        },
        [&] { return state; }, [] {}, [](double) {});
    return injector.press(key, chat, dir);
  }

  std::filesystem::path dir;
  SessionInfo chat;
  std::vector<std::string> typed;
  const ExecResult prompt{0, lines({"\u276F 1. Yes", "  2. No", "Esc to cancel"})};
};

TEST_F(PressInApps, OutcomesOfTheKeyScripts) {
  EXPECT_EQ(press(Key::option(2), {"Terminal"}, prompt, {0, "ok\n"}).text(),
            "Pressed 2 in Terminal");
  EXPECT_EQ(press(Key::option(3), {"iTerm2"}, prompt, {0, "ok"}).text(), "Pressed 3 in iTerm2");
  EXPECT_EQ(press(Key::escape(), {"iTerm2"}, prompt, {0, "ok"}).text(), "Pressed Esc in iTerm2");
  EXPECT_EQ(typed, (std::vector<std::string>{"2", "3", "esc"}));
  EXPECT_EQ(press(Key::option(1), {"Terminal"}, prompt, {0, "notfront"}).error(),
            (RetryError{std::string(reason(DeliveryIssue::terminalNotFront)), false, false}));
  EXPECT_EQ(
      press(Key::option(1), {"Terminal"}, prompt, {1, "System Events got an error (1002)"}).error(),
      (RetryError{std::string(reason(DeliveryIssue::noAccessibility)), false, false}));
  EXPECT_EQ(press(Key::option(1), {"Terminal"}, prompt, {0, " what \n"}).error(),
            (RetryError{"Terminal refused the key: what", false, false}));
  EXPECT_EQ(press(Key::option(1), {"Terminal"}, {1, "not allowed"}, {}).error(),
            (RetryError{"Terminal can't be driven on this system. Run claude in tmux for chats "
                        "you want to reply to from the phone",
                        false, false}));
  EXPECT_EQ(press(Key::option(1), {"iTerm2"}, {1, "oops\n"}, {}).error(),
            (RetryError{"iTerm2 refused: oops", false, false}));
}

TEST_F(PressInApps, NothingIsTypedWhenACheckFails) {
  EXPECT_EQ(press(Key::option(1), {"Terminal"}, prompt, {0, "ok"}, {true, false, true}).error(),
            (RetryError{std::string(reason(DeliveryIssue::macLocked)), true, false}));
  // iTerm2 takes keys as text, so a locked screen does not stop it.
  EXPECT_TRUE(press(Key::option(1), {"iTerm2"}, prompt, {0, "ok"}, {true, false, true}).ok());
  EXPECT_EQ(press(Key::option(1), {"iTerm2"}, {0, "no prompt here"}, {0, "ok"}).error(),
            (RetryError{std::string(reason(DeliveryIssue::promptNotOnScreen)), true, false}));
  EXPECT_EQ(press(Key::option(1), {"iTerm2", "Terminal"}, {0, "none"}, {0, "ok"}).error(),
            (RetryError{std::string(TerminalInjector::unsupportedMessage), true, false}));
  for (int option : {0, 10, -1}) {
    EXPECT_EQ(press(Key::option(option), {"iTerm2"}, prompt, {0, "ok"}).error(),
              (RetryError{"That option can't be picked by key", true, false}));
  }
  EXPECT_EQ(typed, (std::vector<std::string>{"1"}));
}

TEST_F(PressInApps, PromptShowingIsUnknownWhereNoScreenWasRead) {
  auto showing = [&](std::vector<std::string> running, ExecResult screenOut) {
    ScriptedExec exec([&](const Call& call) -> ExecResult {
      if (call.executable == "/bin/ps") return {0, "pts/9\n"};
      return screenOut;
    });
    TerminalInjector injector(
        exec.function(), std::nullopt,
        [&](const std::string& name) {
          return std::find(running.begin(), running.end(), name) != running.end();
        },
        [] { return kReady; }, [] {}, [](double) {});
    return injector.promptShowing(chat, dir);
  };
  EXPECT_EQ(showing({"Terminal"}, prompt), true);
  EXPECT_EQ(showing({"Terminal"}, {0, "$ "}), false);
  EXPECT_EQ(showing({"Terminal"}, {1, "error"}), std::nullopt);
  EXPECT_EQ(showing({"Terminal"}, {0, "none"}), std::nullopt);
  EXPECT_EQ(showing({}, prompt), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::prompt_keys_test
