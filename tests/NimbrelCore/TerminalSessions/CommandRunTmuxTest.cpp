// Phone-started runs opened in a private tmux server, recorded by script and driven through
// their files alone.

#include <gtest/gtest.h>

#include "NimbrelCore/TerminalSessions/CommandFeed.hpp"
#include "NimbrelCore/TerminalSessions/CommandRunsTestSupport.hpp"
#include "NimbrelCore/TerminalSessions/TerminalLaunch.hpp"
#include "NimbrelCore/TerminalSessions/TmuxTestSupport.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Processes.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::command_run_tmux_test {
namespace {

using tmux_test::TmuxServer;
using wait_test::eventually;
namespace CR = CommandRuns;

class CommandRunInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    std::filesystem::create_directories(cwd);
  }

  std::string open(const std::string& command) {
    auto prepared = CR::prepare(command, cwd.string(), dir, Date{systemClock()->now()});
    EXPECT_TRUE(prepared);
    if (!prepared) return {};
    const RetryResult opened =
        TerminalLaunch::open(prepared->line, TerminalApp::tmux, exec, server.tmuxPath());
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
    return prepared->run.id;
  }
  std::optional<CR::State> state(const std::string& id) {
    return CR::state(id, dir, Date{systemClock()->now()});
  }
  std::string outputText(const std::string& id) {
    auto list = CR::messages(id, dir);
    return list && list->size() > 1 ? (*list)[1].text : "";
  }
  std::string lastMessage(const std::string& id) {
    auto list = CR::messages(id, dir);
    return list && !list->empty() ? list->back().text : "";
  }
  // The login shell is up once it, not the command's shell, waits at the prompt.
  bool atPrompt(const std::string& id) {
    const std::string shown = CR::output(id, dir);
    const bool prompt = shown.size() >= 2 && (shown.substr(shown.size() - 2) == "$ " ||
                                              shown.substr(shown.size() - 2) == "# ");
    return prompt && CR::interrupt(id, dir) ==
                         RetryResult::success("Nothing is running: the shell is at its prompt");
  }

  TmuxServer server;
  std::filesystem::path dir = server.root() / "run files";
  std::filesystem::path cwd = server.root() / "it's my folder";
  ExecFunction exec = [](const std::string& exe, const std::vector<std::string>& args) {
    return TerminalInjector::run(exe, args);
  };
  TerminalInjector injector{exec,
                            server.tmuxPath(),
                            [](const std::string&) { return false; },
                            [] { return MacScreen{}; },
                            [] {},
                            [](double) {}};
};

TEST_F(CommandRunInTmux, ACommandRunsThenItsShellIsTypedIntoInterruptedAndEnded) {
  const std::string id = open("echo hi");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] {
    auto now = state(id);
    return now && now->tty && now->shellPid && now->isRunning;
  }));
  EXPECT_TRUE(eventually([&] { return outputText(id).find("hi") != std::string::npos; }));
  EXPECT_EQ(state(id)->tty->rfind("/dev/pts/", 0), 0u);
  CommandFeed feed(id, dir);
  ASSERT_TRUE(eventually([&] { return atPrompt(id); })) << outputText(id);

  ASSERT_TRUE(CR::type("sleep 100", id, dir, injector).ok());
  const std::int32_t shell = *state(id)->shellPid;
  auto sleeping = [&] {
    for (const auto& process : ownProcesses()) {
      if (process.record.ppid == shell && process.name == "sleep") return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(sleeping));
  EXPECT_EQ(CR::interrupt(id, dir), RetryResult::success("Sent Ctrl-C"));
  EXPECT_TRUE(eventually([&] { return !sleeping(); }));
  ASSERT_TRUE(eventually([&] { return atPrompt(id); })) << outputText(id);

  ASSERT_TRUE(CR::type("echo again", id, dir, injector).ok());
  EXPECT_TRUE(eventually([&] { return outputText(id).find("\nagain") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return !feed.poll().empty(); }));

  EXPECT_EQ(CR::remove(id, dir), RetryResult(RetryError{"End the session first", true, false}));
  EXPECT_EQ(CR::end(id, dir), RetryResult::success("Ended the session. Its window on the Mac "
                                                   "stays open, showing it ended"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / (id + ".exit")); }));
  ASSERT_TRUE(eventually([&] { return !state(id)->isRunning; }));
  const auto ended = state(id);
  ASSERT_TRUE(ended->exitStatus);
  EXPECT_NE(*ended->exitStatus, 0);
  EXPECT_EQ(lastMessage(id), "Exited with status " + std::to_string(*ended->exitStatus));
  EXPECT_EQ(CR::end(id, dir),
            RetryResult(RetryError{"That session has already ended", true, false}));

  EXPECT_EQ(CR::remove(id, dir),
            RetryResult::success("Removed the session and its recorded output"));
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_NE(entry.path().filename().string().rfind(id, 0), 0u) << entry.path();
  }
}

TEST_F(CommandRunInTmux, AShellSessionEndsWhenItsShellExits) {
  const std::string id = open("");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return atPrompt(id); })) << outputText(id);
  ASSERT_TRUE(CR::type("exit", id, dir, injector).ok());
  ASSERT_TRUE(eventually([&] { return !state(id)->isRunning; }));
  EXPECT_EQ(state(id)->exitStatus, 0);
  EXPECT_EQ(lastMessage(id), "_session ended_");
  EXPECT_EQ(CR::messages(id, dir)->front().text, "_shell in " + cwd.string() + "_");
}

}  // namespace
}  // namespace nimbrel::command_run_tmux_test
