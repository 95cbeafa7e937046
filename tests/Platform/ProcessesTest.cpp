/*
 * Reads single processes by pid and compares the parent, state and start time with what the test
 * knows from system calls. The subjects are the test process itself, a shell child taken from
 * running through zombie to reaped, and ids that belong to no process.
 */
#include "Platform/Processes.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/ChildProcessSupport.hpp"

namespace nimbrel::processes_test {
namespace {

// Seconds since the epoch with a fraction, the same scale as startedAt.
double wallClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(Processes, ReadsItsOwnProcess) {
  auto self = readProcess(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_FALSE(self->hasExited());
  EXPECT_TRUE(processRunning(::getpid()));
  auto booted = bootTime();
  ASSERT_TRUE(booted);
  EXPECT_GE(self->startedAt, static_cast<double>(*booted));
  // btime is whole seconds, so a start can read up to a second late.
  EXPECT_LE(self->startedAt, wallClockNow() + 1.5);
}

TEST(Processes, ChildStartsNowAndIsGoneAfterItsExit) {
  const double before = wallClockNow();
  process_test::ShellChild child("exec sleep 30");
  ASSERT_GT(child.pid(), 0);
  auto running = readProcess(child.pid());
  ASSERT_TRUE(running);
  EXPECT_EQ(running->ppid, ::getpid());
  EXPECT_NEAR(running->startedAt, before, 2.0);
  EXPECT_TRUE(processRunning(child.pid()));

  // A killed child keeps its entry in state Z until its parent reaps it, so it can be read but
  // does not count as running.
  ASSERT_TRUE(child.killAndLeaveZombie());
  auto zombie = readProcess(child.pid());
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->state, 'Z');
  EXPECT_TRUE(zombie->hasExited());
  EXPECT_FALSE(processRunning(child.pid()));

  ASSERT_TRUE(child.reap());
  EXPECT_FALSE(readProcess(child.pid()));
  EXPECT_FALSE(processRunning(child.pid()));
}

TEST(Processes, NoProcessForImpossibleIdsOrAThread) {
  EXPECT_FALSE(readProcess(0));
  EXPECT_FALSE(readProcess(-1));
  // The largest pid_t, far above the highest id Linux hands out.
  EXPECT_FALSE(readProcess(2147483647));

  std::atomic<pid_t> threadId{0};
  std::atomic<bool> done{false};
  std::thread thread([&] {
    threadId = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (threadId == 0) std::this_thread::yield();
  // The thread must still be alive here. For an ended thread the read would fail anyway and prove
  // nothing.
  EXPECT_FALSE(readProcess(threadId)) << "a thread id is not a process";
  done = true;
  thread.join();
}

TEST(Processes, CommandNamesWithParenthesesAndSpaces) {
  // The kernel writes up to 16 bytes including the terminator.
  char saved[17] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, saved), 0);
  // The name imitates the fields that follow it in the stat line. A parser that stopped at the
  // first closing parenthesis would read state R and parent 1. The old name is put back before any
  // assertion can end the test.
  ASSERT_EQ(::prctl(PR_SET_NAME, "a) R 1 (b"), 0);
  auto self = readProcess(::getpid());
  ::prctl(PR_SET_NAME, saved);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_NE(self->state, 'Z');
}

}  // namespace
}  // namespace nimbrel::processes_test
