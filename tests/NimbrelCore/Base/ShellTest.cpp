/*
 * Runs small programs through the shell helper and checks the status, the captured output and the
 * limits on time and size.
 */
#include "NimbrelCore/Base/Shell.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>

namespace nimbrel::shell_test {
namespace {

// The status is the exit code, or the signal's number if a signal ended the program. Standard
// error is left out, and a byte that is not valid UTF-8, here 0xFF, comes back as U+FFFD.
TEST(Shell, StatusAndOutput) {
  struct Case {
    std::string script;
    std::int32_t status;
    std::string out;
  } cases[] = {
      {"echo line", 0, "line\n"},
      {"echo partial; exit 3", 3, "partial\n"},
      {"echo kept; echo dropped >&2", 0, "kept\n"},
      {"printf 'a\\377b'", 0,
       "a\xEF\xBF\xBD"
       "b"},
      {"kill -TERM $$", SIGTERM, ""},
  };
  for (const auto& c : cases) {
    auto result = Shell::run("/bin/sh", {"-c", c.script}, 10);
    ASSERT_TRUE(result) << c.script;
    EXPECT_EQ(result->status, c.status) << c.script;
    EXPECT_EQ(result->out, c.out) << c.script;
  }
  // A program that cannot be started gives no result at all, rather than a status.
  EXPECT_FALSE(Shell::run("/no/such/program", {}, 10));
}

TEST(Shell, OverrunningProgramIsStoppedAtTheDeadline) {
  const auto start = std::chrono::steady_clock::now();
  // With exec the shell becomes the sleep, so the stop signal hits the very process that holds the
  // output open.
  auto result = Shell::run("/bin/sh", {"-c", "echo begun; exec sleep 30"}, 0.3);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, SIGTERM);
  EXPECT_EQ(result->out, "begun\n");
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 5);
}

TEST(Shell, ReadsNoMoreThanItsLimitAndStopsTheWriterThere) {
  auto flood = Shell::run("/bin/sh", {"-c", "yes 0123456789 | head -c 50000000"}, 60, 4096);
  ASSERT_TRUE(flood);
  EXPECT_EQ(flood->out.size(), 4096u);
  EXPECT_EQ(flood->out.substr(0, 22), "0123456789\n0123456789\n");
  // A writer that never ends is ended by the closed pipe, long before its deadline.
  auto endless = Shell::run("/bin/sh", {"-c", "exec yes"}, 600, 100);
  ASSERT_TRUE(endless);
  // Thanks to exec the writer is the direct child, so its own signal is reported and not a shell's
  // exit code for it.
  EXPECT_EQ(endless->status, SIGPIPE);
  EXPECT_EQ(endless->out.size(), 100u);
}

}  // namespace
}  // namespace nimbrel::shell_test
