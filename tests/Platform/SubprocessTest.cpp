#include "Platform/Subprocess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

namespace nimbrel::subprocess_test {
namespace {

using Seconds = std::chrono::duration<double>;

SubprocessResult shell(const std::string& script, SubprocessOptions options = {},
                       std::vector<std::string> extra = {}) {
  std::vector<std::string> arguments{"-c", script, "sh"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  auto result = runSubprocess("/bin/sh", arguments, options);
  EXPECT_TRUE(result) << (result ? "" : result.error().message);
  return result ? *result : SubprocessResult{};
}

// True once the child is gone from the process table: reaped, not a zombie.
bool reaped(pid_t pid) {
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(Subprocess, ArgumentsReachTheChildUntouched) {
  auto result = shell(R"(printf '%s|' "$@")", {}, {"a b", "$HOME", ";rm -rf x", "", "'\""});
  EXPECT_EQ(result.output, "a b|$HOME|;rm -rf x||'\"|");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_FALSE(result.timedOut);
  EXPECT_TRUE(reaped(result.pid));
}

TEST(Subprocess, WithoutGivenInputTheChildReadsNothingOfOurs) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const int saved = ::dup(0);
  ASSERT_EQ(::dup2(pipeEnds[0], 0), 0);
  ASSERT_EQ(::write(pipeEnds[1], "secret hook input\n", 18), 18);
  auto result = shell("cat; echo done");
  ::dup2(saved, 0);
  ::close(saved);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  EXPECT_EQ(result.output, "done\n");
}

TEST(Subprocess, StatusSignalAndStandardError) {
  struct Case {
    std::string script;
    std::optional<int> exitCode, signal;
    std::string output;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", 3, std::nullopt, "out\n"},
      {"echo before; kill -KILL $$", std::nullopt, SIGKILL, "before\n"},
      {"printf '\\377\\000x'", 0, std::nullopt, std::string("\xff\0x", 3)},
  };
  for (const auto& c : cases) {
    auto result = shell(c.script);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(result.signal, c.signal) << c.script;
    EXPECT_EQ(result.output, c.output) << c.script;
  }
}

TEST(Subprocess, ChildReapedElsewhereHasNoMadeUpStatus) {
  // With SIGCHLD ignored the kernel reaps the child itself, and its status is lost.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  auto result = shell("echo out; exit 3");
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(result.output, "out\n");
  EXPECT_EQ(result.exitCode, std::nullopt);
  EXPECT_EQ(result.signal, std::nullopt);
  EXPECT_FALSE(result.timedOut);
  EXPECT_TRUE(reaped(result.pid));
}

TEST(Subprocess, ProgramsThatCannotStartFail) {
  for (const char* path : {"/nonexistent/program", "/etc/hostname", "/tmp"}) {
    auto result = runSubprocess(path, {}, {});
    ASSERT_FALSE(result) << path;
    EXPECT_NE(result.error().message.find(path), std::string::npos);
  }
}

TEST(Subprocess, InputAndOutputLargerThanAPipeDoNotStall) {
  SubprocessOptions options;
  options.input = std::string(3 << 20, 'x') + "end";
  auto result = runSubprocess("/bin/cat", {}, options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->output, *options.input);

  options.input = "";
  result = runSubprocess("/bin/cat", {}, options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->output, "");
  EXPECT_EQ(result->exitCode, 0);
}

TEST(Subprocess, ChildThatStopsReadingDoesNotEndThisProcess) {
  SubprocessOptions options;
  options.input = std::string(4 << 20, 'x');
  auto result = runSubprocess("/bin/true", {}, options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exitCode, 0);
}

TEST(Subprocess, TimeOutTerminatesThenKillsAndReaps) {
  struct Case {
    std::string script;
    int signal;
    double atLeast, atMost;
  } cases[] = {
      {"echo started; exec sleep 30", SIGTERM, 0.2, 5},
      {"trap '' TERM; echo started; exec sleep 30", SIGKILL, 0.2 + 0.4, 5},
  };
  for (const auto& c : cases) {
    SubprocessOptions options;
    options.timeout = 0.2;
    options.graceSeconds = 0.4;
    const auto start = std::chrono::steady_clock::now();
    auto result = shell(c.script, options);
    const double took = Seconds(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(result.timedOut) << c.script;
    EXPECT_EQ(result.signal, c.signal) << c.script;
    EXPECT_EQ(result.output, "started\n") << c.script;
    EXPECT_GE(took, c.atLeast) << c.script;
    EXPECT_LT(took, c.atMost) << c.script;
    EXPECT_TRUE(reaped(result.pid)) << c.script;
  }
}

TEST(Subprocess, OutputHeldOpenByAnotherProcessIsReadOnlyForTheGraceTime) {
  SubprocessOptions options;
  options.graceSeconds = 0.3;
  const auto start = std::chrono::steady_clock::now();
  auto result = shell("sleep 5 & echo done", options);
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - start).count(), 3);
  EXPECT_EQ(result.output, "done\n");
  EXPECT_EQ(result.exitCode, 0);
}

TEST(Subprocess, ChildStartsCleanOfTheCallersSignalsAndDescriptors) {
  sigset_t term, previous;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &previous);
  int inherited = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(inherited, 3);

  SubprocessOptions options;
  options.timeout = 0.1;
  auto result = shell("test -e /proc/self/fd/" + std::to_string(inherited) +
                          " && echo leaked || echo closed; exec sleep 30",
                      options);
  ::close(inherited);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(result.output, "closed\n");
  EXPECT_EQ(result.signal, SIGTERM);
}

}  // namespace
}  // namespace nimbrel::subprocess_test
