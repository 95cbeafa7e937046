/*
 * Runs FolderWatches against real folders and the kernel's inotify queue. Each test builds a tree
 * in a ScratchFolder, hands its roots to watch(), changes files and then takes the changed paths
 * from read(). Tests wait with readable() before a read that must find something, so they depend
 * on an event being queued and not on a fixed sleep. watchCount() shows whether folders gained or
 * lost their watches along the way.
 */
#include "Platform/FolderWatches.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::folder_watches_test {
namespace {

namespace fs = std::filesystem;
using files_test::putFile;
using files_test::ScratchFolder;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

// Waits a bounded time for the kernel to have something to read.
bool readable(const FolderWatches& watches) {
  // poll gives 1 once an event is queued, 0 after 2000 ms without one and -1 on an error, so both
  // a timeout and an error come back as false.
  pollfd fd{watches.descriptor(), POLLIN, 0};
  return ::poll(&fd, 1, 2000) == 1;
}

std::string str(const fs::path& path) {
  return path.string();
}

TEST(FolderWatches, ReportsChangesBelowEveryWatchedFolderEachOnce) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "projects/-home-me-app");
  putFile(scratch / "projects/-home-me-app/a.jsonl", "{}\n");
  FolderWatches watches;
  ASSERT_GE(watches.descriptor(), 0);
  watches.watch({str(scratch / "projects")});
  // One watch for projects and one for -home-me-app below it: inotify does not look into
  // subfolders by itself.
  EXPECT_EQ(watches.watchCount(), 2u);

  // Each temporary stream closes at the end of its statement, so every round is a write of its
  // own. The 50 rounds must still come out as a single path, and the second read below must find
  // nothing left over.
  for (int i = 0; i < 50; ++i) {
    std::ofstream(scratch / "projects/-home-me-app/a.jsonl", std::ios::app) << "{\"n\":1}\n";
  }
  ASSERT_TRUE(readable(watches));
  const auto changes = watches.read();
  EXPECT_FALSE(changes.lost);
  EXPECT_EQ(changes.paths,
            std::vector<std::string>{str(scratch / "projects/-home-me-app/a.jsonl")});
  EXPECT_THAT(watches.read().paths, IsEmpty());
}

TEST(FolderWatches, FolderThatAppearsIsWatchedWithWhatIsAlreadyInside) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "projects");
  FolderWatches watches;
  watches.watch({str(scratch / "projects")});

  // Created while nobody reads: the files are written before the new folders have watches.
  fs::create_directories(scratch / "projects/new-app/session/subagents");
  // Only projects has a watch here, and inotify tells of a watched folder's direct entries alone.
  // The kernel therefore reports new-app but neither of these files; read() has to find them by
  // looking through the new folder.
  putFile(scratch / "projects/new-app/first.jsonl", "{}\n");
  putFile(scratch / "projects/new-app/session/subagents/agent-1.jsonl", "{}\n");
  ASSERT_TRUE(readable(watches));
  const auto changes = watches.read();
  EXPECT_THAT(changes.paths, Contains(str(scratch / "projects/new-app")));
  EXPECT_THAT(changes.paths, Contains(str(scratch / "projects/new-app/first.jsonl")));
  EXPECT_THAT(changes.paths,
              Contains(str(scratch / "projects/new-app/session/subagents/agent-1.jsonl")));
  // The four are projects, new-app, session and subagents.
  EXPECT_EQ(watches.watchCount(), 4u);

  // From now on the deepest folder reports on its own.
  watches.read();
  putFile(scratch / "projects/new-app/session/subagents/agent-2.jsonl", "{}\n");
  ASSERT_TRUE(readable(watches));
  EXPECT_THAT(watches.read().paths,
              Contains(str(scratch / "projects/new-app/session/subagents/agent-2.jsonl")));
}

TEST(FolderWatches, RenamedFolderReportsUnderItsNewName) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "root/old/inner");
  FolderWatches watches;
  watches.watch({str(scratch / "root")});
  // An inotify watch stays with the folder itself, not its path, so the watches on old and inner
  // survive the rename. The read below has to move both to the new name, although inner was not
  // renamed itself; otherwise the later write would be told as root/old/inner/file.
  fs::rename(scratch / "root/old", scratch / "root/new");
  ASSERT_TRUE(readable(watches));
  watches.read();

  putFile(scratch / "root/new/inner/file", "x");
  ASSERT_TRUE(readable(watches));
  const auto paths = watches.read().paths;
  EXPECT_THAT(paths, Contains(str(scratch / "root/new/inner/file")));
  EXPECT_THAT(paths, Not(Contains(str(scratch / "root/old/inner/file"))));
  // Still root, new and inner: the rename neither leaves a stale watch behind nor adds a second
  // one.
  EXPECT_EQ(watches.watchCount(), 3u);
}

TEST(FolderWatches, SameRootsAreKeptAndARootMadeAgainIsWatchedAgain) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "sessions");
  fs::create_directories(scratch / "other");
  FolderWatches watches;
  watches.watch({str(scratch / "other"), str(scratch / "sessions")});
  // Giving the same roots a second time must not add watches, so the count stays at 2.
  watches.watch({str(scratch / "other"), str(scratch / "sessions")});
  EXPECT_EQ(watches.watchCount(), 2u);

  // The kernel drops a watch when its folder is deleted; the count falls to 1 once read() has
  // taken in the removal.
  fs::remove(scratch / "sessions");
  ASSERT_TRUE(readable(watches));
  EXPECT_THAT(watches.read().paths, Contains(str(scratch / "sessions")));
  EXPECT_EQ(watches.watchCount(), 1u);

  fs::create_directories(scratch / "sessions");
  // The list is the same as before, but sessions is now a new folder that the old watch does not
  // cover. A call with unchanged roots must therefore still look for roots that have no watch.
  watches.watch({str(scratch / "other"), str(scratch / "sessions")});
  EXPECT_EQ(watches.watchCount(), 2u);
  putFile(scratch / "sessions/123.json", "{}");
  ASSERT_TRUE(readable(watches));
  EXPECT_THAT(watches.read().paths, Contains(str(scratch / "sessions/123.json")));

  // A root left out is no longer watched.
  watches.watch({str(scratch / "sessions")});
  EXPECT_EQ(watches.watchCount(), 1u);
  // Written before 124.json on purpose: were other still watched, its event would be queued ahead
  // of the one waited for, and this read would show it.
  putFile(scratch / "other/x", "x");
  putFile(scratch / "sessions/124.json", "{}");
  ASSERT_TRUE(readable(watches));
  EXPECT_THAT(watches.read().paths, Not(Contains(str(scratch / "other/x"))));
}

TEST(FolderWatches, LostEventsAreToldAndFoldersMadeMeanwhileGetWatches) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  limitFile >> limit;
  // The loop below makes one file more than the limit, so a very large limit would take too long.
  // An unreadable limit leaves 0 and skips too.
  if (limit <= 0 || limit > 50'000) GTEST_SKIP() << "queue limit " << limit;

  ScratchFolder scratch;
  fs::create_directories(scratch / "projects");
  FolderWatches watches;
  watches.watch({str(scratch / "projects")});
  // More events than the kernel keeps while nobody reads; a folder made among them is only
  // found by watching everything again.
  for (long i = 0; i <= limit; ++i) {
    std::ofstream(scratch / ("projects/f" + std::to_string(i)));
    if (i == limit / 2) fs::create_directories(scratch / "projects/made-meanwhile");
  }
  // The queue has overflowed by now, since limit + 1 files were created unread. No event tells of
  // this folder, so only the new search after the loss can give it a watch.
  fs::create_directories(scratch / "projects/made-last");
  ASSERT_TRUE(readable(watches));
  const auto changes = watches.read();
  EXPECT_TRUE(changes.lost);
  // projects, made-meanwhile and made-last.
  EXPECT_EQ(watches.watchCount(), 3u);

  putFile(scratch / "projects/made-last/t.jsonl", "{}");
  ASSERT_TRUE(readable(watches));
  EXPECT_THAT(watches.read().paths, Contains(str(scratch / "projects/made-last/t.jsonl")));
}

TEST(FolderWatches, MissingRootsAndSymbolicLinksBelowAreLeftOut) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "root/real");
  fs::create_directories(scratch / "elsewhere/deep");
  fs::create_directory_symlink(scratch / "elsewhere", scratch / "root/link");
  FolderWatches watches;
  watches.watch({str(scratch / "root"), str(scratch / "missing")});
  // The two are root and root/real. Following the link would add elsewhere and its deep folder,
  // and the missing root adds nothing.
  EXPECT_EQ(watches.watchCount(), 2u);
  // A root that does not exist must not be taken for running out of watches.
  EXPECT_FALSE(watches.exhausted());
  EXPECT_EQ(watches.shortage(), "");
}

}  // namespace
}  // namespace nimbrel::folder_watches_test
