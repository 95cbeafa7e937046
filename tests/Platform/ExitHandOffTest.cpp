#include "Platform/ExitHandOff.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/WaitSupport.hpp"

namespace nimbrel::exit_hand_off_test {
namespace {

constexpr int kPatienceMs =
    static_cast<int>(std::chrono::milliseconds(wait_test::kPatience).count());

// Whether a read end has data or its end within the patience, and what a read then gives.
long readWithin(int fd, char* into, std::size_t size) {
  pollfd readable{fd, POLLIN, 0};
  if (::poll(&readable, 1, kPatienceMs) != 1) return -2;
  return static_cast<long>(::read(fd, into, size));
}

// A process with a 32 MB heap hands its exit off and then lets go of its output while it waits
// for the test. Its output reads as ended even so: a helper holds none of its files. The helper
// lives as long as the process and ends after it; it comes to this test then, which takes in
// orphans. A process whose memory stayed below the least handed off starts no helper.
TEST(ExitHandOff, TheHelperHoldsNoFileAndEndsAfterTheProcess) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const std::uint64_t leastResident : {std::uint64_t{16} << 20, std::uint64_t{1} << 40}) {
    const bool handsOff = leastResident < (std::uint64_t{32} << 20);
    SCOPED_TRACE(handsOff ? "handed off" : "too small to hand off");
    int output[2];
    int go[2];
    ASSERT_EQ(::pipe(output), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t process = ::fork();
    ASSERT_GE(process, 0);
    if (process == 0) {
      ::close(output[0]);
      ::close(go[1]);
      std::vector<char> heap(32 << 20, 'x');
      handOffExitTeardown(leastResident);
      const bool written = ::write(output[1], "done", 4) == 4;
      ::close(output[1]);
      char byte;
      (void)::read(go[0], &byte, 1);
      ::_exit(written && heap[12345] == 'x' ? 0 : 1);
    }
    ::close(output[1]);
    ::close(go[0]);

    char got[8] = {};
    EXPECT_EQ(readWithin(output[0], got, sizeof got), 4);
    EXPECT_EQ(readWithin(output[0], got, sizeof got), 0) << "the helper holds the output open";
    ::close(output[0]);
    std::string helper;
    std::ifstream(("/proc/" + std::to_string(process) + "/task/" + std::to_string(process) +
                   "/children"))
        >> helper;
    EXPECT_EQ(helper.empty(), !handsOff);

    ::close(go[1]);  // the process ends
    int status = 0;
    ASSERT_EQ(::waitpid(process, &status, 0), process);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (!handsOff) continue;
    pid_t ended = 0;
    int helperStatus = 0;
    EXPECT_TRUE(wait_test::eventually([&] {
      ended = ::waitpid(-1, &helperStatus, WNOHANG);
      return ended != 0;
    }));
    EXPECT_EQ(std::to_string(ended), helper);
    EXPECT_TRUE(WIFEXITED(helperStatus) && WEXITSTATUS(helperStatus) == 0);
  }
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

}  // namespace
}  // namespace nimbrel::exit_hand_off_test
