/*
 * Checks how WindowControl asks app processes to quit, waits for them and starts them again. The
 * first half uses real shells copied under the app's name, which shows that signals, command lines
 * and sessions work as expected. The second half replaces each process with a row in a table and
 * the clock with a counter, so that order, time limits and odd outcomes can be checked exactly. In
 * both, a profile is matched to its process by data folder and ends up as quit, as stuck or, when
 * nothing was running for it, in neither list.
 */
#include "NimbrelCore/Retry/WindowControl.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "Platform/Clock.hpp"
#include "Platform/DetachedProcess.hpp"
#include "Platform/NamedChildSupport.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::window_control_test {
namespace {

using namespace core_test;
using child_test::NamedChild;
namespace fs = std::filesystem;

Profile profileAt(const std::string& id, const fs::path& data) {
  return Profile{id, id, Url::file(data, true), std::nullopt};
}

std::vector<std::string> idsOf(const std::vector<Profile>& profiles) {
  std::vector<std::string> ids;
  for (const auto& profile : profiles) ids.push_back(profile.id);
  return ids;
}

// A shell copied to <folder>/Claude that waits on a FIFO for ever, serving `data`; with
// `ignoreTerm` it ignores SIGTERM.
NamedChild appInstance(const fs::path& folder, const fs::path& data, const fs::path& fifo,
                       bool ignoreTerm) {
  // Opening the FIFO for both reading and writing doesn't block and leaves the shell holding a
  // write end, so read never sees an end of file and waits for ever. After -c and the script, the
  // data folder argument becomes $0 and the FIFO $1; the shell ignores the first, but it shows in
  // the command line.
  const std::string script =
      std::string(ignoreTerm ? "trap '' TERM; " : "") + "read line <> \"$1\"";
  const fs::path copy = folder / "Claude";
  return NamedChild(
      "/bin/sh", copy,
      {copy.string(), "-c", script, "--user-data-dir=" + data.string(), fifo.string()}, {});
}

class WindowControlProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo_ = scratch_.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    records_ = scratch_.path() / "desktop-launch.json";
  }

  ScratchFolder scratch_;
  fs::path fifo_;
  fs::path records_;
};

TEST_F(WindowControlProcesses, QuitsWhatHonoursTheRequestAndReportsWhatOutlivesIt) {
  const Profile honours = profileAt("honours", scratch_.path() / "data-h");
  const Profile ignores = profileAt("ignores", scratch_.path() / "data-i");
  const Profile absent = profileAt("absent", scratch_.path() / "data-a");
  // Uses the same data folder as "honours", which is running, yet is expected in neither list:
  // this id is left out of the quit.
  const Profile terminal = profileAt("terminal", scratch_.path() / "data-h");
  NamedChild first = appInstance(scratch_.path() / "h", scratch_.path() / "data-h", fifo_, false);
  NamedChild second = appInstance(scratch_.path() / "i", scratch_.path() / "data-i", fifo_, true);
  ASSERT_TRUE(first.started() && second.started());
  // The shell must have set its trap before the signal comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const auto result = WindowControl::quit({absent, terminal, honours, ignores}, 1.5,
                                          WindowControl::systemEnvironment(records_));
  EXPECT_EQ(idsOf(result.quit), std::vector<std::string>{"honours"});
  EXPECT_EQ(idsOf(result.stuck), std::vector<std::string>{"ignores"});
  // A process that outlives the time limit is reported and left alone, not killed.
  EXPECT_TRUE(processRunning(second.pid()));

  // The launch line was saved by the quit, since it can't be read once the process is gone. Index
  // 3 follows the program, -c and the script.
  const auto kept = DesktopLaunchRecords::load(records_);
  ASSERT_TRUE(kept.profiles.count("honours"));
  EXPECT_EQ(kept.profiles.at("honours").executable, (scratch_.path() / "h/Claude").string());
  EXPECT_EQ(kept.profiles.at("honours").arguments.at(3),
            "--user-data-dir=" + (scratch_.path() / "data-h").string());
}

TEST_F(WindowControlProcesses, AnExitAtOnceEndsTheWaitAndTheKeptLineReopensIt) {
  const Profile honours = profileAt("honours", scratch_.path() / "data-h");
  NamedChild first = appInstance(scratch_.path() / "h", scratch_.path() / "data-h", fifo_, false);
  ASSERT_TRUE(first.started());
  // Read before the quit, while the process still has a command line to compare with.
  const auto oldArguments = processArguments(first.pid())->arguments;

  const auto started = std::chrono::steady_clock::now();
  const auto result =
      WindowControl::quit({honours}, 120, WindowControl::systemEnvironment(records_));
  // Far below the limit of 120 seconds, so it was the exit that ended the wait. The wide margin
  // keeps slow machines from failing the test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(idsOf(result.quit), std::vector<std::string>{"honours"});
  EXPECT_TRUE(result.stuck.empty());

  DesktopLink::Environment link;
  link.list = [] { return ClaudeProcesses::list(); };
  link.start = [](const DesktopLaunch& line) {
    (void)startDetached(DetachedLaunch{line.executable, line.arguments, {}, {}, -1, true});
  };
  link.launchRecords = records_;
  link.now = [] { return systemClock()->now(); };
  // Sleeps 10 ms whatever was asked for, which shortens the waits inside relaunch.
  link.sleep = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
  WindowControl::relaunch({honours}, link);
  const auto reopened = ClaudeProcesses::pid(honours, ClaudeProcesses::list());
  ASSERT_TRUE(reopened);
  EXPECT_NE(*reopened, first.pid());
  EXPECT_EQ(processArguments(*reopened)->arguments, oldArguments);
  // The new process leads its own session, so it isn't tied to the one the test runs in.
  EXPECT_EQ(::getsid(*reopened), *reopened);
  // Started by this test through the relaunch; the background reaper collects it.
  ::kill(*reopened, SIGKILL);
  EXPECT_TRUE(wait_test::eventually([&] { return !processRunning(*reopened); }));
}

// Scripted processes: each id behaves as its table row says; time only moves when slept.
struct ScriptedProcess {
  // A process that isn't listed was never running. One that is listed but not identified went away
  // between the two steps, which counts as quit without a signal.
  bool listed = true;
  bool identified = true;
  SignalOutcome outcome = SignalOutcome::sent;
  // Polls after which it has exited; -1 for never.
  int exitsAfterSleeps = -1;
};

class WindowControlTable : public ::testing::Test {
 protected:
  WindowControl::Environment environment() {
    WindowControl::Environment env;
    env.list = [this] {
      std::vector<ClaudeProcesses::Instance> out;
      for (const auto& [pid, process] : processes_) {
        // The folder has the same form as in profile(), and that is how a profile finds its row.
        if (process.listed) out.push_back({pid, "/data/p" + std::to_string(pid)});
      }
      return out;
    };
    env.identify = [this](pid_t pid) -> std::optional<ProcessIdentity> {
      if (!processes_.at(pid).identified) return std::nullopt;
      return ProcessIdentity{pid, 100.0 + pid};
    };
    env.terminate = [this](const ProcessIdentity& process) {
      signalled_.push_back(process.pid);
      return processes_.at(process.pid).outcome;
    };
    env.running = [this](const ProcessIdentity& process) {
      // With exitsAfterSleeps = 2 the process runs at 0 and 1 sleeps and is gone at 2. The sleep
      // counter is shared by all rows. A process already gone when signalled never counts as
      // running.
      const auto& p = processes_.at(process.pid);
      return p.outcome != SignalOutcome::gone &&
             (p.exitsAfterSleeps < 0 || sleeps_ < p.exitsAfterSleeps);
    };
    env.launchLine = [](pid_t) { return std::nullopt; };
    env.launchRecords = scratch_.path() / "desktop-launch.json";
    env.now = [this] { return now_; };
    // Moving the clock only here makes the number of polls exact and lets long time limits pass at
    // once.
    env.sleep = [this](double seconds) {
      ++sleeps_;
      now_ += seconds;
    };
    return env;
  }
  static Profile profile(int pid) {
    return profileAt("p" + std::to_string(pid), "/data/p" + std::to_string(pid));
  }

  ScratchFolder scratch_;
  std::map<std::int32_t, ScriptedProcess> processes_;
  std::vector<pid_t> signalled_;
  double now_ = 1000;
  int sleeps_ = 0;
};

TEST_F(WindowControlTable, ListsRefusedBeforeStillRunningAndQuitInInputOrder) {
  processes_ = {{1, {.outcome = SignalOutcome::refused}},
                {2, {}},
                {3, {.exitsAfterSleeps = 2}},
                {4, {.identified = false}},
                {5, {.outcome = SignalOutcome::gone}},
                {6, {.outcome = SignalOutcome::refused}},
                {7, {.listed = false}}};
  const auto result = WindowControl::quit(
      {profile(7), profile(2), profile(1), profile(5), profile(3), profile(4), profile(6)}, 2,
      environment());
  // Both lists follow the order of the profiles passed in, not of the pids. In the second, the
  // refused p1 and p6 come before p2, which took the signal but never exited. Profile 7 had no
  // process and is in neither.
  EXPECT_EQ(idsOf(result.quit), (std::vector<std::string>{"p5", "p3", "p4"}));
  EXPECT_EQ(idsOf(result.stuck), (std::vector<std::string>{"p1", "p6", "p2"}));
  // Process 4 is missing because it couldn't be identified, and without an identity nothing is
  // signalled.
  EXPECT_EQ(signalled_, (std::vector<pid_t>{2, 1, 5, 3, 6}));
  // Process 2 never exits, so the full two seconds are used; eight sleeps fit a poll every quarter
  // of a second.
  EXPECT_EQ(sleeps_, 8);
}

TEST_F(WindowControlTable, TimeOutZeroWaitsForNothing) {
  // Process 1 would exit after one sleep, but with no time to wait that sleep never comes and it
  // is stuck. Process 2 was gone at the signal and needs no wait.
  processes_ = {{1, {.exitsAfterSleeps = 1}}, {2, {.outcome = SignalOutcome::gone}}};
  const auto result = WindowControl::quit({profile(1), profile(2)}, 0, environment());
  EXPECT_EQ(sleeps_, 0);
  EXPECT_EQ(idsOf(result.quit), std::vector<std::string>{"p2"});
  EXPECT_EQ(idsOf(result.stuck), std::vector<std::string>{"p1"});
}

TEST_F(WindowControlTable, AllGoneEndsTheWaitAtOnce) {
  processes_ = {{1, {.exitsAfterSleeps = 1}}};
  const auto result = WindowControl::quit({profile(1)}, 20, environment());
  // One sleep out of a possible twenty seconds: the processes are checked again after each one.
  EXPECT_EQ(sleeps_, 1);
  EXPECT_EQ(idsOf(result.quit), std::vector<std::string>{"p1"});
}

}  // namespace
}  // namespace nimbrel::window_control_test
