/*
 * Exercises a lock kept on a file beside the data it guards, first within one process and then
 * between processes. The cross-process tests fork children that report through pipes or exit
 * codes, since a failed expectation in a child would not reach the parent's test result.
 */
#include "Platform/FileLock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "FilesTestSupport.hpp"
#include "Platform/AtomicFile.hpp"

namespace nimbrel::file_lock_test {
namespace {

using files_test::exitCodeOfChild;
using files_test::permissionsOf;
using files_test::putFile;
using files_test::ScratchFolder;
using files_test::UmaskScope;
using ::testing::HasSubstr;

TEST(FileLockTest, LockFileSitsBesideItsTargetWithLockAppended) {
  EXPECT_EQ(lockPathFor("/data/nimbrel/moves.json"), "/data/nimbrel/moves.json.lock");
  EXPECT_EQ(lockPathFor("chat-edits.json"), "chat-edits.json.lock");
}

TEST(FileLockTest, LockFileIsCreatedWithMode0600AndLeftInPlace) {
  // With no umask the mode seen is the one asked for at creation. A umask of 077 would turn 0666
  // into 0600 and hide a wrong mode.
  UmaskScope scope(0);
  ScratchFolder folder;
  auto path = lockPathFor(folder / "moves.json");
  {
    auto lock = FileLock::acquire(path);
    ASSERT_TRUE(lock.ok()) << lock.error().message;
    EXPECT_EQ(lock->path(), path);
    EXPECT_EQ(permissionsOf(path), 0600u);
  }
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(FileLockTest, SecondHolderInTheSameProcessIsRefusedUntilTheFirstLetsGo) {
  ScratchFolder folder;
  auto path = folder / "engine.lock";

  // Passing false makes a refusal come back as an error; a waiting call here would block the
  // thread that holds the lock.
  auto first = FileLock::acquire(path, false);
  ASSERT_TRUE(first.ok());
  auto second = FileLock::acquire(path, false);
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message, HasSubstr(path.string()));

  // Moving keeps the lock held; only the last owner lets go.
  FileLock moved = std::move(*first);
  EXPECT_FALSE(FileLock::acquire(path, false).ok());
  { FileLock gone = std::move(moved); }
  EXPECT_TRUE(FileLock::acquire(path, false).ok());
}

TEST(FileLockTest, LockHeldByAnotherProcessRefusesNonBlockingAndIsFreedWhenItExits) {
  ScratchFolder folder;
  auto path = folder / "engine.lock";
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);

  pid_t child = ::fork();
  if (child == 0) {
    auto lock = FileLock::acquire(path, false);
    // The child reports whether it got the lock, then blocks on its read, holding the lock until
    // it is told to go. It leaves by _exit, which runs no destructors, so the lock is freed by the
    // process ending.
    char ready = lock.ok() ? 'y' : 'n';
    (void)!::write(toParent[1], &ready, 1);
    char go;
    (void)!::read(toChild[0], &go, 1);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  char ready = 0;
  ASSERT_EQ(::read(toParent[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'y');

  EXPECT_FALSE(FileLock::acquire(path, false).ok());

  char go = 'g';
  ASSERT_EQ(::write(toChild[1], &go, 1), 1);
  int status = 0;
  // The child must be reaped before the last acquire, which could otherwise run while the lock is
  // still held.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);

  EXPECT_TRUE(FileLock::acquire(path, false).ok());
}

TEST(FileLockTest, TwoProcessesIncrementingUnderTheLockLoseNoUpdate) {
  ScratchFolder folder;
  auto counter = folder / "counter";
  putFile(counter, "0");
  constexpr int kRounds = 1000;

  // The lock spans both read and write and is let go after each round. Without it both processes
  // could read 41 and both write 42, losing one update. Exit codes 1 and 2 tell a failed lock from
  // a failed read.
  auto incrementMany = [&] {
    for (int i = 0; i < kRounds; ++i) {
      auto lock = FileLock::acquire(lockPathFor(counter));
      if (!lock) return 1;
      auto text = readWholeFile(counter);
      if (!text) return 2;
      // A plain rewrite in place: without the lock, two writers would lose updates.
      putFile(counter, std::to_string(std::stoi(*text) + 1));
    }
    return 0;
  };
  // Forked directly so that it runs alongside the second child; the total must then be 2 * 1000 =
  // 2000.
  pid_t first = ::fork();
  if (first == 0) ::_exit(incrementMany());
  int second = exitCodeOfChild(incrementMany);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);

  EXPECT_EQ(second, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto total = readWholeFile(counter);
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, std::to_string(2 * kRounds));
}

TEST(FileLockTest, LockFileThatCannotBeOpenedGivesAnErrorNamingIt) {
  ScratchFolder folder;
  // The folder "absent" is never made, so the lock file cannot be created.
  auto path = folder / "absent" / "moves.json.lock";

  auto lock = FileLock::acquire(path);

  ASSERT_FALSE(lock.ok());
  EXPECT_THAT(lock.error().message, HasSubstr(path.string()));
}

}  // namespace
}  // namespace nimbrel::file_lock_test
