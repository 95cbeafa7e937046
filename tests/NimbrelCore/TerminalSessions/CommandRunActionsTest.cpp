// Every answer of the run actions, over hand-made run files and processes this test starts.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "NimbrelCore/TerminalSessions/CommandRunsTestSupport.hpp"
#include "NimbrelCore/TerminalSessions/TerminalInjector.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Processes.hpp"
#include "Platform/WaitSupport.hpp"

// POSIX leaves this declaration to the program. It hands the test's own environment on to the
// spawned shells.
extern char** environ;

namespace nimbrel::command_run_actions_test {
namespace {

using namespace command_runs_test;
using wait_test::eventually;
namespace CR = CommandRuns;

// A /bin/sh child of this test, killed and reaped at the end.
class Child {
 public:
  explicit Child(const std::string& script) {
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    ::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
  }
  // A shell's own child would outlive it and hold the test's output open until it ends.
  ~Child() {
    // The children must be found before the shell is killed: once it is dead they get another
    // parent, and their ppid no longer leads back to it.
    for (const auto& process : ownProcesses()) {
      if (process.record.ppid == pid_) ::kill(process.record.pid, SIGKILL);
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  // Its status once it ended by itself; nothing while it runs.
  std::optional<int> ended() {
    int status = 0;
    // WNOHANG makes waitpid return 0 at once while the child runs. A successful call also reaps
    // the child, so the status can be fetched just once.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    ended_ = status;
    return status;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> ended_;
};

// Direct children only, from one look at the process list. A shell needs a moment to start its
// command, so callers wait with eventually until the child shows up.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& process : ownProcesses()) {
    if (process.record.ppid == parent) found.push_back(process.record.pid);
  }
  return found;
}

// Differs from retryable in the second field alone. Comparing whole results therefore checks both
// the text and whether trying again makes sense.
RetryResult permanent(const std::string& text) {
  return RetryError{text, true, false};
}
RetryResult retryable(const std::string& text) {
  return RetryError{text, false, false};
}

// Gives each test a fresh run folder and an injector made of stubs: its command runner reports
// exit code 1 and the other callbacks do nothing, so typing reaches no real terminal. dir is built
// from folder and must be declared after it.
class CommandRunActions : public ::testing::Test {
 protected:
  ScratchFolder folder;
  std::filesystem::path dir = folder.path();
  double now = systemClock()->now();
  TerminalInjector injector{[](const std::string&, const std::vector<std::string>&) {
                              return ExecResult{1, "no tmux here"};
                            },
                            std::nullopt,
                            [](const std::string&) { return false; },
                            [] { return MacScreen{}; },
                            [] {},
                            [](double) {}};
};

TEST_F(CommandRunActions, UnknownIdsAreFinishedForGood) {
  putRun(dir, "cmd-ended", "ls", now - 100);
  // Four ways to be finished: no "cmd-" prefix, a slash that could lead out of the folder, no run
  // file, and a run 100 seconds old that never named a terminal.
  for (const std::string id : {"abc", "cmd-a/b", "cmd-missing", "cmd-ended"}) {
    EXPECT_EQ(CR::end(id, dir), permanent("That session has already ended")) << id;
    EXPECT_EQ(CR::type("ls", id, dir, injector), permanent("That command has finished")) << id;
    EXPECT_EQ(CR::interrupt(id, dir), permanent("That command has finished")) << id;
  }
  // cmd-ended is left out because its run file still exists, so it could really be removed.
  for (const std::string id : {"abc", "cmd-a/b", "cmd-missing"}) {
    EXPECT_EQ(CR::remove(id, dir), permanent("That session isn't on the Mac any more")) << id;
  }
}

TEST_F(CommandRunActions, ARunStillOpening) {
  // At one second old, a run without a .tty file still counts as opening; the one of 100 seconds
  // in the test above counts as ended.
  putRun(dir, "cmd-1", "ls", now - 1);
  EXPECT_EQ(CR::interrupt("cmd-1", dir), permanent("That command has finished"));
  EXPECT_EQ(CR::end("cmd-1", dir), retryable("Its terminal window is still opening. Try again"));
  EXPECT_EQ(CR::type("ls", "cmd-1", dir, injector),
            retryable("Its terminal window is still opening. Try again"));
  EXPECT_EQ(CR::remove("cmd-1", dir), permanent("End the session first"));
  EXPECT_TRUE(std::filesystem::exists(dir / "cmd-1.json"));
  // With its terminal named, typing is the injector's answer unchanged.
  putFile(dir / "cmd-1.tty", "/dev/pts/999 " + std::to_string(::getpid()) + "\n");
  EXPECT_EQ(CR::type("ls", "cmd-1", dir, injector).ok(), false);
  EXPECT_NE(CR::type("ls", "cmd-1", dir, injector),
            retryable("Its terminal window is still opening. Try again"));
}

TEST_F(CommandRunActions, PlainRunsSignalTheWrappersDescendants) {
  // The trailing "true" keeps the shell from replacing itself with sleep, so there is a wrapper
  // with one child under it.
  Child wrapper("sleep 100; true");
  ASSERT_TRUE(eventually([&] { return childrenOf(wrapper.pid()).size() == 1; }));
  const pid_t sleeper = childrenOf(wrapper.pid()).front();
  putRun(dir, "cmd-1", "sleep 100", now - 1, /*shell=*/false);
  putFile(dir / "cmd-1.tty", "/dev/pts/999 " + std::to_string(wrapper.pid()) + "\n");

  EXPECT_EQ(CR::interrupt("cmd-1", dir), RetryResult::success("Sent Ctrl-C"));
  EXPECT_TRUE(eventually([&] { return !processRunning(sleeper); }));
  // The wrapper ends by itself: with sleep gone it goes on to "true" and finishes.
  EXPECT_TRUE(eventually([&] { return wrapper.ended().has_value(); }));

  // With exec the shell becomes sleep, so this process is alive but has no descendants to signal.
  Child lone("exec sleep 100");
  putFile(dir / "cmd-1.tty", "/dev/pts/999 " + std::to_string(lone.pid()) + "\n");
  EXPECT_EQ(CR::end("cmd-1", dir), permanent("Nothing is running under it any more"));
  EXPECT_EQ(CR::interrupt("cmd-1", dir), permanent("Nothing is running under it any more"));

  Child parent("sleep 100; true");
  ASSERT_TRUE(eventually([&] { return childrenOf(parent.pid()).size() == 1; }));
  putFile(dir / "cmd-1.tty", "/dev/pts/999 " + std::to_string(parent.pid()) + "\n");
  EXPECT_EQ(CR::end("cmd-1", dir), RetryResult::success("Ended the session"));
  EXPECT_TRUE(eventually([&] { return parent.ended().has_value(); }));
}

TEST_F(CommandRunActions, AReusedProcessIdIsNeverSignalled) {
  Child stranger("sleep 100; true");
  ASSERT_TRUE(eventually([&] { return childrenOf(stranger.pid()).size() == 1; }));
  putRun(dir, "cmd-1", "sleep 100", now - 1000, /*shell=*/false);
  putFile(dir / "cmd-1.tty", "/dev/pts/999 " + std::to_string(stranger.pid()) + "\n");
  putFile(dir / "cmd-1.shell", "/dev/pts/998 " + std::to_string(stranger.pid()) + "\n");
  // The files were written long before the process with that id started.
  setMtime(dir / "cmd-1.tty", now - 900);
  setMtime(dir / "cmd-1.shell", now - 900);
  EXPECT_FALSE(CR::state("cmd-1", dir, Date{now})->isRunning);
  EXPECT_EQ(CR::end("cmd-1", dir), permanent("That session has already ended"));
  EXPECT_EQ(CR::interrupt("cmd-1", dir), permanent("That command has finished"));
  EXPECT_FALSE(stranger.ended());
  // The child is checked as well, because a plain run is ended through its descendants and the
  // shell alone could look untouched.
  EXPECT_EQ(childrenOf(stranger.pid()).size(), 1u);
}

TEST_F(CommandRunActions, ShellRunsNeedTheirShell) {
  Child wrapper("exec sleep 100");
  putRun(dir, "cmd-1", "", now - 1);
  // The wrapper is alive, so the run counts as running, but there is no .shell file to say which
  // shell should get the Ctrl-C.
  putFile(dir / "cmd-1.tty", "/dev/pts/999 " + std::to_string(wrapper.pid()) + "\n");
  EXPECT_EQ(CR::interrupt("cmd-1", dir), retryable("Couldn't reach the session's shell"));
  EXPECT_EQ(CR::foregroundGroup(wrapper.pid()), std::nullopt);  // no terminal
  EXPECT_EQ(CR::foregroundGroup(0), std::nullopt);
}

TEST_F(CommandRunActions, RemoveDeletesEveryFileOfAnEndedRun) {
  putRun(dir, "cmd-1", "ls", now - 100);
  for (const char* suffix : {".sh", ".tty", ".shell", ".log", ".exit"}) {
    putFile(dir / (std::string("cmd-1") + suffix), "0\n");
  }
  // Both names begin with "cmd-1" but belong to other runs, so matching on the bare id would
  // delete too much; the dot after the id has to count.
  putFile(dir / "cmd-10.json", "{}");
  putFile(dir / "cmd-1x", "other");
  EXPECT_EQ(CR::remove("cmd-1", dir),
            RetryResult::success("Removed the session and its recorded output"));
  EXPECT_EQ(files_test::namesIn(dir), (std::vector<std::string>{"cmd-10.json", "cmd-1x"}));
  EXPECT_EQ(CR::remove("cmd-1", dir), permanent("That session isn't on the Mac any more"));

  putRun(dir, "cmd-2", "ls", now - 100);
  putFile(dir / "cmd-2.exit", "0\n");
  // A folder with something in it can't be deleted like a file, which makes this one removal fail.
  // The other files of the run must go all the same.
  std::filesystem::create_directories(dir / "cmd-2.log" / "inside");
  EXPECT_EQ(CR::remove("cmd-2", dir), retryable("Couldn't remove cmd-2.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "cmd-2.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "cmd-2.exit"));
}

}  // namespace
}  // namespace nimbrel::command_run_actions_test
