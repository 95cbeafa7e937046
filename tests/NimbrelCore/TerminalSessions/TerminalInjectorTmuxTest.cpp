// The injector against a real tmux server and a fake `claude` in one of its panes.
#include <gtest/gtest.h>

#include <ctime>

#include "NimbrelCore/TerminalSessions/TerminalInjector.hpp"
#include "NimbrelCore/TerminalSessions/TmuxTestSupport.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::terminal_injector_tmux_test {
namespace {

using tmux_test::TmuxServer;
using wait_test::eventually;

constexpr const char* kSession = "11111111-2222-4333-8444-555555555555";

class InjectorInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    chat.id = kSession;
    chat.cliSessionId = kSession;
    server.startClaude(kSession, server.root());
    ASSERT_TRUE(eventually([&] { return TerminalInjector::entry(chat, server.config()); }));
    ASSERT_TRUE(eventually([&] { return injector.promptShowing(chat, server.config()) == true; }));
  }

  std::string received() const { return server.received(kSession); }
  bool receivedExactly(const std::string& bytes) const {
    return eventually([&] { return received() == bytes; });
  }

  TmuxServer server;
  TerminalInjector injector{[](const std::string& exe, const std::vector<std::string>& args) {
                              return TerminalInjector::run(exe, args);
                            },
                            server.tmuxPath(),
                            [](const std::string&) { return false; },
                            [] { return MacScreen{}; },
                            [] {},
                            [](double) {}};
  SessionInfo chat;
};

TEST_F(InjectorInTmux, PressesThePromptKeyThenRefusesWhenNoPromptShows) {
  const RetryResult pressed =
      injector.press(TerminalInjector::PromptKey::option(2), chat, server.config());
  ASSERT_TRUE(pressed.ok()) << pressed.error().message;
  EXPECT_EQ(pressed.text(), "Pressed 2 in tmux");
  EXPECT_TRUE(receivedExactly("2"));
  EXPECT_TRUE(eventually([&] { return injector.promptShowing(chat, server.config()) == false; }));

  const RetryResult again =
      injector.press(TerminalInjector::PromptKey::option(1), chat, server.config());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(),
            (RetryError{std::string(reason(DeliveryIssue::promptNotOnScreen)), true, false}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(received(), "2");
}

TEST_F(InjectorInTmux, SendsARepliesAsABracketedPasteAndInterruptsWithEscape) {
  const RetryResult sent = injector.send("  hi\x1b there \r\n", chat, server.config());
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_EQ(sent.text(), "Typed into tmux");
  EXPECT_TRUE(receivedExactly("\x1b[200~hi there\x1b[201~\r"));

  const RetryResult stopped = injector.interrupt(chat, server.config());
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  EXPECT_EQ(stopped.text(), "Pressed Esc in tmux");
  EXPECT_TRUE(receivedExactly("\x1b[200~hi there\x1b[201~\r\x1b"));
}

TEST_F(InjectorInTmux, TypesLinesLiterallyEvenWhenTheyLookLikeOptions) {
  const auto entry = TerminalInjector::entry(chat, server.config());
  ASSERT_TRUE(entry);
  const auto device = injector.tty(entry->pid);
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->starts_with("/dev/")) << *device;
  std::string expected;
  for (const std::string line : {"-t%0", "--version", "a\r\nb\rc", ""}) {
    const RetryResult typed = injector.typeLine(line, *device);
    ASSERT_TRUE(typed.ok()) << line << ": " << typed.error().message;
    EXPECT_EQ(typed.text(), "Typed into tmux");
    expected += TerminalInjector::cleanText(line) + "\r";
    EXPECT_TRUE(receivedExactly(expected)) << received();
  }
}

TEST_F(InjectorInTmux, AChatWhoseClaudeEndedIsNotRunning) {
  ASSERT_TRUE(
      injector.typeLine("QUIT", *injector.tty(TerminalInjector::entry(chat, server.config())->pid))
          .ok());
  ASSERT_TRUE(eventually([&] { return !TerminalInjector::entry(chat, server.config()); }));
  const RetryResult sent = injector.send("hello", chat, server.config());
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(),
            (RetryError{"That terminal chat isn't running any more. Try again", false, false}));
  EXPECT_EQ(injector.promptShowing(chat, server.config()), std::nullopt);
  EXPECT_EQ(injector.press(TerminalInjector::PromptKey::escape(), chat, server.config()).error(),
            (RetryError{std::string(reason(DeliveryIssue::terminalClosed)), true, false}));
}

TEST_F(InjectorInTmux, AnEntryOlderThanItsProcessIsNotThatProcess) {
  const auto entry = TerminalInjector::entry(chat, server.config());
  ASSERT_TRUE(entry);
  const auto file = server.config() / "sessions" / (std::to_string(entry->pid) + ".json");
  const long long longAgo = (static_cast<long long>(std::time(nullptr)) - 3600) * 1000;
  tmux_test::writeFile(file, "{\"pid\":" + std::to_string(entry->pid) + ",\"sessionId\":\"" +
                                 kSession + "\",\"startedAt\":" + std::to_string(longAgo) + "}");
  EXPECT_FALSE(TerminalInjector::entry(chat, server.config()));
  EXPECT_EQ(injector.send("hi", chat, server.config()).error().message,
            "That terminal chat isn't running any more. Try again");
}

}  // namespace
}  // namespace nimbrel::terminal_injector_tmux_test
