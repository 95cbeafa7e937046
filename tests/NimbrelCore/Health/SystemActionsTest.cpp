/*
 * Runs the kill, quit and close-idle actions against real child processes and checks both the
 * outcome and the sentence shown to the user. The environment replaces time, the list of Claude
 * instances and the closing of windows, while signals reach real children. Long waits pass on a
 * manual clock, with short real pauses so that the children can react. Children that are renamed
 * copies of sleep must have finished their exec before an action looks for them by name.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "NimbrelCore/Health/HealthTestSupport.hpp"
#include "NimbrelCore/Health/KillGuard.hpp"
#include "NimbrelCore/Health/SystemActions.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::system_actions_test {
namespace {

using health_test::Child;

// A program with a name of its own: a copy of sleep under `name`, so that quitting by name
// reaches only the children of this test.
class NamedSleeper {
 public:
  // The child's body runs inside the fork, after program_ is set, so program_ must be declared
  // before child_.
  NamedSleeper(const std::filesystem::path& folder, const std::string& name, bool ignoreTerm)
      : program_(folder / name), child_([&] {
          // An ignored signal stays ignored across exec, whereas a handler would be reset, so
          // sleep itself then ignores SIGTERM.
          if (ignoreTerm) ::signal(SIGTERM, SIG_IGN);
          ::execl(program_.c_str(), program_.c_str(), "600", nullptr);
          ::_exit(127);
        }) {}
  // Once per name and folder: copy_file fails when the target exists.
  static void install(const std::filesystem::path& folder, const std::string& name) {
    std::filesystem::copy_file("/bin/sleep", folder / name);
  }
  pid_t pid() const { return child_.pid(); }

 private:
  std::filesystem::path program_;
  Child child_;
};

// Sleeps cost nothing: they move a manual monotonic clock and reap the test's children.
struct HealthActions : ::testing::Test {
  files_test::ScratchFolder folder;
  double clock = 0;
  std::vector<ClaudeProcesses::Instance> instances;
  std::vector<std::vector<Profile>> quitAsked;
  std::vector<pid_t> killed;
  SystemActions actions{[this] {
    SystemActions::Environment env;
    env.monotonic = [this] { return clock; };
    env.sleep = [this](double s) {
      clock += s;
      // The half-second after a kill waits for the killed children instead.
      if (s >= 0.5) {
        (void)wait_test::eventually([this] {
          // Goes on until none of the pids in `killed` can be read. The list is empty unless a
          // test fills it, and then there is no wait.
          for (pid_t pid : killed) {
            if (ProcFS().read(pid)) return false;
          }
          return true;
        });
      }
      ::usleep(2000);
    };
    env.instances = [this] { return instances; };
    env.quitWindows = [this](const std::vector<Profile>& profiles, double) {
      // Notes who was asked to close and reports them all as closed, so no window is needed.
      quitAsked.push_back(profiles);
      return WindowControl::QuitResult{profiles, {}};
    };
    return env;
  }()};

  void SetUp() override { std::filesystem::create_directories(folder.path()); }
  // Between fork and exec the child still bears the test program's name, and an action by name
  // would miss it. Gives up after 2000 tries of 5 ms, about 10 s.
  bool waitUntilExec(pid_t pid, const std::string& name) {
    for (int i = 0; i < 2000; ++i) {
      if (KillGuard::displayName(ProcFS(), pid) == name) return true;
      ::usleep(5000);
    }
    return false;
  }
};

TEST_F(HealthActions, KillsOnlyWhatTheGuardAllows) {
  NamedSleeper::install(folder.path(), "nimbrel-victim");
  NamedSleeper victim(folder.path(), "nimbrel-victim", false);
  ASSERT_TRUE(waitUntilExec(victim.pid(), "nimbrel-victim"));
  EXPECT_EQ(
      actions.kill(victim.pid()),
      (ActionResult{true, "Killed nimbrel-victim (pid " + std::to_string(victim.pid()) + ")"}));

  EXPECT_FALSE(actions.kill(1).ok);
  // The name of pid 1 differs between systems, so just the start of the sentence is compared.
  EXPECT_TRUE(actions.kill(1).message.starts_with("Nimbrel won't kill "));
  auto self = actions.kill(::getpid());
  EXPECT_EQ(self.message.rfind("Nimbrel won't kill ", 0), 0u) << self.message;
  EXPECT_FALSE(self.ok);

  // Changing to another user takes root. Root could signal that child, so a refusal here comes
  // from the guard and not from the kernel.
  if (::getuid() == 0) {
    Child other([] {
      if (::setuid(65534) != 0) ::_exit(1);
    });
    bool switched = false;
    // The child changes its user at its own pace, so its owner is polled before the kill is tried.
    for (int i = 0; i < 2000 && !switched; ++i) {
      auto stat = ProcFS().read(other.pid());
      switched = stat && stat->owner == 65534;
      ::usleep(5000);
    }
    ASSERT_TRUE(switched);
    auto refused = actions.kill(other.pid());
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.message.starts_with("Nimbrel won't kill ")) << refused.message;
  }

  Child gone([] { ::_exit(0); });
  // Reaping matters: until then the ended child would still have an entry in /proc.
  gone.reap();
  EXPECT_EQ(actions.kill(gone.pid() > 0 ? gone.pid() : 999999),
            (ActionResult{false, "That process isn't running any more"}));
}

TEST_F(HealthActions, QuitsByNameWithAndWithoutForce) {
  NamedSleeper::install(folder.path(), "nimbrel-polite");
  // At 16 characters this name is longer than the 15 the kernel keeps in comm, so the full name
  // has to come from elsewhere.
  NamedSleeper::install(folder.path(), "nimbrel-stubborn");
  {
    NamedSleeper polite(folder.path(), "nimbrel-polite", false);
    ASSERT_TRUE(waitUntilExec(polite.pid(), "nimbrel-polite"));
    // No app is listed under this id, so the id itself serves as the name in the answer.
    EXPECT_EQ(actions.quit("nimbrel-polite", {}, false),
              (ActionResult{true, "Quit nimbrel-polite"}));
  }
  NamedSleeper stubborn(folder.path(), "nimbrel-stubborn", true);
  ASSERT_TRUE(waitUntilExec(stubborn.pid(), "nimbrel-stubborn"));
  std::vector<AppUsage> apps{{.id = "nimbrel-stubborn", .name = "Stubborn"}};
  EXPECT_EQ(actions.quit("nimbrel-stubborn", apps, false),
            (ActionResult{false, "Stubborn is still running (it may be asking to save)"}));
  // The polite attempt waits at least 10 s before it gives up, all on the manual clock.
  EXPECT_GE(clock, 10);
  // Set before the forced attempt, so that the fake sleep after the kill waits for this child to
  // be gone.
  killed = {stubborn.pid()};
  EXPECT_EQ(actions.quit("nimbrel-stubborn", apps, true),
            (ActionResult{true, "Force-quit Stubborn"}));

  // Ids that match nothing give an answer and no signal. A bundle path is shortened to its name,
  // "Foo".
  EXPECT_EQ(actions.quit("pid:123", {}, false), (ActionResult{false, "pid:123 isn't running"}));
  EXPECT_EQ(actions.quit("claude:abc", {}, false),
            (ActionResult{false, "claude:abc isn't running"}));
  EXPECT_EQ(actions.quit("/opt/Foo.app", {}, false), (ActionResult{false, "Foo isn't running"}));
}

TEST_F(HealthActions, QuitsAClaudeInstanceOnlyWhenItIsOne) {
  NamedSleeper::install(folder.path(), "Claude");
  NamedSleeper claude(folder.path(), "Claude", false);
  ASSERT_TRUE(waitUntilExec(claude.pid(), "Claude"));
  std::string id = "claude:" + std::to_string(claude.pid());
  std::vector<AppUsage> apps{{.id = id, .name = "Claude \u00b7 Work"}};
  // The process runs and is even listed as an app, but that isn't enough: its pid must belong to a
  // known instance.
  EXPECT_EQ(actions.quit(id, apps, false),
            (ActionResult{false, "Claude \u00b7 Work isn't running"}))
      << "not listed as an instance";
  instances = {{claude.pid(), std::nullopt}};
  EXPECT_EQ(actions.quit(id, apps, false), (ActionResult{true, "Quit Claude \u00b7 Work"}));
}

TEST_F(HealthActions, ClosesIdleInstancesAndKeepsBusyOnes) {
  EXPECT_EQ(actions.closeIdleClaude(std::nullopt), (ActionResult{false, "No data yet"}));
  Snapshot snapshot;
  Profile home{.id = "default", .name = "Home"};
  Profile work{
      .id = "work", .name = "Work", .dataDir = Url::file("/tmp/nimbrel-work-profile", true)};
  snapshot.profiles = {home, work};
  EXPECT_EQ(actions.closeIdleClaude(snapshot), (ActionResult{true, "No Claude windows are open"}));

  // Instance 100 has no data folder and pairs with Home, which has none either. 200 pairs with
  // Work through the path.
  instances = {{100, std::nullopt}, {200, "/tmp/nimbrel-work-profile"}};
  AccountStatus account;
  SessionStatus busy;
  busy.info.profileId = "work";
  // Waiting counts as busy, so Work stays open though nothing is running in it.
  busy.activity = SessionStatus::Activity::waiting;
  SessionStatus idle;
  idle.info.profileId = "default";
  account.sessions = {idle, busy};
  snapshot.accounts = {account};
  EXPECT_EQ(actions.closeIdleClaude(snapshot),
            (ActionResult{true, "Closed Home \u00b7 kept Work (busy)"}));
  ASSERT_EQ(quitAsked.size(), 1u);
  EXPECT_EQ(quitAsked[0], std::vector<Profile>{home});

  // Session 0 is Home's, so now both profiles are busy.
  snapshot.accounts[0].sessions[0].activity = SessionStatus::Activity::working;
  EXPECT_EQ(actions.closeIdleClaude(snapshot),
            (ActionResult{true, "No idle Claude windows \u00b7 kept Home, Work (busy)"}));
  // With no idle profile left, the window closing isn't called at all, not even with an empty
  // list.
  EXPECT_EQ(quitAsked.size(), 1u);
}

}  // namespace
}  // namespace nimbrel::system_actions_test
