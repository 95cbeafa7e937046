/*
 * Checks that signals go to a process known by both its pid and its start time, and that its
 * launch line can be read. identifyProcess takes the identity, and isStillRunning and
 * signalProcess compare it with the live process before they answer.
 */
#include "Platform/ProcessSignal.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/ChildProcessSupport.hpp"
#include "Platform/Processes.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::process_signal_test {
namespace {

using process_test::ShellChild;

TEST(ProcessSignal, SignalsOnlyTheProcessItWasGiven) {
  ShellChild child("exec sleep 1000");
  ASSERT_GT(child.pid(), 0);
  const auto identity = identifyProcess(child.pid());
  ASSERT_TRUE(identity);
  EXPECT_TRUE(isStillRunning(*identity));

  // Another start time under the same id: a process that took the id over is left alone.
  const ProcessIdentity replaced{identity->pid, identity->startedAt - 5};
  // The pid is right but the start is five seconds too early, so neither the check nor the signal
  // may reach the child.
  EXPECT_FALSE(isStillRunning(replaced));
  EXPECT_EQ(signalProcess(replaced, SIGTERM), SignalOutcome::gone);
  EXPECT_TRUE(processRunning(child.pid()));

  EXPECT_EQ(signalProcess(*identity, SIGTERM), SignalOutcome::sent);
  // The signal is delivered asynchronously, so the exit is polled for.
  EXPECT_TRUE(wait_test::eventually([&] { return !isStillRunning(*identity); }));
  // Exited and not reaped yet: already gone.
  EXPECT_EQ(signalProcess(*identity, SIGTERM), SignalOutcome::gone);
  EXPECT_TRUE(child.reap());
  EXPECT_EQ(signalProcess(*identity, SIGTERM), SignalOutcome::gone);
  EXPECT_FALSE(identifyProcess(child.pid()));
}

TEST(ProcessSignal, AnotherUsersProcessIsRefused) {
  if (::getuid() == 0) GTEST_SKIP() << "root may signal any process";
  const auto init = identifyProcess(1);
  if (!init) GTEST_SKIP() << "process 1 is not visible here";
  // Signal 0 makes the kernel check existence and permission without delivering anything, so
  // process 1 is not disturbed.
  EXPECT_EQ(signalProcess(*init, 0), SignalOutcome::refused);
}

TEST(ProcessSignal, ReadsTheLaunchLine) {
  ShellChild child("exec sleep 1000");
  // Until exec replaces the shell, the pid still shows the shell's own arguments.
  ASSERT_TRUE(wait_test::eventually([&] {
    auto line = processLaunchLine(child.pid());
    return line && line->arguments == std::vector<std::string>{"sleep", "1000"};
  }));
  EXPECT_EQ(processLaunchLine(child.pid())->executable.find("sleep") != std::string::npos, true);
  EXPECT_FALSE(processLaunchLine(-1));
}

}  // namespace
}  // namespace nimbrel::process_signal_test
