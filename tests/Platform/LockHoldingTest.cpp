#include "Platform/LockHolding.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "FilesTestSupport.hpp"
#include "Platform/FileLock.hpp"

namespace nimbrel::lock_holding_test {
namespace {

using files_test::putFile;
using files_test::ScratchFolder;

TEST(LockHoldingTest, TellsAHeldLockFromAFreeOneWithoutTakingIt) {
  ScratchFolder folder;
  const auto file = folder / "engine.lock";
  EXPECT_EQ(lockHolding(file), LockHolding::free);
  {
    auto held = FileLock::acquire(file);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(lockHolding(file), LockHolding::held);
    EXPECT_EQ(lockHolding(folder / "other.lock"), LockHolding::free);
    // The holder keeps it: the question took nothing.
    EXPECT_FALSE(FileLock::acquire(file, false).ok());
  }
  EXPECT_EQ(lockHolding(file), LockHolding::free);
  EXPECT_EQ(lockHolding(file, folder / "no-table"), LockHolding::unknown);
}

TEST(LockHoldingTest, ReadsTheTableByDeviceAndInode) {
  const std::string table =
      "1: FLOCK  ADVISORY  WRITE 412 fe:00:5367875 0 EOF\n"
      "1: -> FLOCK  ADVISORY  WRITE 413 fe:01:77 0 EOF\n"
      "2: POSIX  ADVISORY  WRITE 9 103:02:42 0 EOF";
  const struct Case {
    unsigned major, minor;
    unsigned long long inode;
    LockHolding expected;
  } cases[] = {
      {254, 0, 5367875, LockHolding::held},
      {254, 0, 536787, LockHolding::free},
      {254, 1, 5367875, LockHolding::free},
      // Only a waiter asks for this one.
      {254, 1, 77, LockHolding::free},
      {0x103, 2, 42, LockHolding::held},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lockHoldingIn(table, c.major, c.minor, c.inode), c.expected) << c.inode;
  }
  EXPECT_EQ(lockHoldingIn("", 254, 0, 5367875), LockHolding::free);
}

}  // namespace
}  // namespace nimbrel::lock_holding_test
