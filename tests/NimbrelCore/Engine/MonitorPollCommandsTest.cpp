// Runs started from the phone show in the poll as terminal chats of the default directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/TerminalSessions/CommandRunsTestSupport.hpp"
#include "Platform/ManualExecutor.hpp"

namespace nimbrel::monitor_poll_commands_test {
namespace {

namespace fs = std::filesystem;
using command_runs_test::putRun;
using command_runs_test::setMtime;
using core_test::TestHome;

const SessionInfo* findChat(const Snapshot& snapshot, const std::string& id,
                            std::string* accountProfile) {
  for (const auto& account : snapshot.accounts) {
    for (const auto& status : account.sessions) {
      if (status.info.id == id) {
        *accountProfile = account.profile.id;
        return &status.info;
      }
    }
  }
  return nullptr;
}

TEST(MonitorPollCommands, ARunningRunIsATerminalChatOfTheDefaultDirectory) {
  TestHome home;
  const double now = std::floor(static_cast<double>(::time(nullptr)));
  core_test::putFile(
      home.home() / ".claude.json",
      nlohmann::json{{"oauthAccount", {{"accountUuid", "acct-1"}, {"organizationUuid", "org-1"}}}}
          .dump());
  const fs::path dir = Paths::commandRuns();
  fs::create_directories(dir);
  putRun(dir, "cmd-running", "echo hi", now - 5);
  // This test process stands in for the run's wrapper.
  core_test::putFile(dir / "cmd-running.tty", "/dev/pts/9 " + std::to_string(::getpid()) + "\n");
  putRun(dir, "cmd-stale", "ls", now - 2 * 86400);

  auto clock = std::make_shared<ManualClock>(now);
  auto monitor = Monitor::create({false, {}, {}, std::make_shared<ManualExecutor>(clock)});
  const Snapshot snapshot = monitor->pollOnce();

  std::string accountProfile;
  const SessionInfo* chat = findChat(snapshot, "cmd-running", &accountProfile);
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(accountProfile, "terminal");
  EXPECT_EQ(chat->profileId, "terminal");
  EXPECT_EQ(chat->accountUuid, "acct-1/org-1");
  EXPECT_EQ(chat->title, "$ echo hi");
  EXPECT_EQ(chat->isCommand, true);
  EXPECT_EQ(chat->isTerminal, true);
  EXPECT_EQ(chat->openInTerminal, true);
  EXPECT_EQ(chat->isShell, true);
  EXPECT_TRUE(chat->actions.has_value());
  EXPECT_EQ(findChat(snapshot, "cmd-stale", &accountProfile), nullptr);
}

}  // namespace
}  // namespace nimbrel::monitor_poll_commands_test
