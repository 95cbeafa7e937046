#include "Platform/PollSet.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace nimbrel {
namespace {

struct SocketPair {
  int ends[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
  ~SocketPair() {
    for (int fd : ends) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(PollSet, ReportsReadinessUnderTheCallersKey) {
  PollSet set;
  ASSERT_TRUE(set.valid());
  SocketPair pair;
  ASSERT_TRUE(set.watch(pair.ends[0], 7, true, false));
  EXPECT_TRUE(set.wait(0).empty());

  ASSERT_EQ(::write(pair.ends[1], "x", 1), 1);
  auto ready = set.wait(1000);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].key, 7u);
  EXPECT_TRUE(ready[0].readable);
  EXPECT_FALSE(ready[0].writable);

  // Watched again for writing alone, under another key.
  ASSERT_TRUE(set.watch(pair.ends[0], 8, false, true));
  ready = set.wait(1000);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].key, 8u);
  EXPECT_TRUE(ready[0].writable);
  EXPECT_FALSE(ready[0].readable);

  // The peer going shows as readable (end of file) and as failed once both ways are down.
  ASSERT_TRUE(set.watch(pair.ends[0], 9, true, false));
  ::close(pair.ends[1]);
  pair.ends[1] = -1;
  ready = set.wait(1000);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(ready[0].readable);
  EXPECT_TRUE(ready[0].failed);

  set.forget(pair.ends[0]);
  EXPECT_TRUE(set.wait(0).empty());
}

TEST(PollSet, AWakeUpFromAnotherThreadEndsAWaitWithoutLimit) {
  PollSet set;
  ASSERT_TRUE(set.valid());
  std::thread waker([&] { set.wake(); });
  EXPECT_TRUE(set.wait(-1).empty());
  waker.join();
  // Rung before the wait: that wait ends at once, and the next one waits again.
  set.wake();
  EXPECT_TRUE(set.wait(-1).empty());
  EXPECT_TRUE(set.wait(0).empty());
}

}  // namespace
}  // namespace nimbrel
