/*
 * Checks how lockHolding tells whether some process holds a file lock by reading the kernel's lock
 * table instead of trying the lock. Some tests take real locks with FileLock; others feed made-up
 * tables to lockHolding, lockHoldingIn and mountDevice, so that rare contents can be tried at
 * will. The last test mounts real file systems, because the device that stat gives for a file is
 * not always the one the lock table names. It skips itself where none can be mounted.
 */
#include "Platform/LockHolding.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "FilesTestSupport.hpp"
#include "Platform/FileLock.hpp"
#include "Platform/Subprocess.hpp"

namespace nimbrel::lock_holding_test {
namespace {

using files_test::putFile;
using files_test::ScratchFolder;

TEST(LockHoldingTest, TellsAHeldLockFromAFreeOneWithoutTakingIt) {
  ScratchFolder folder;
  const auto file = folder / "engine.lock";
  // The file does not exist yet; that counts as free, not as unknown.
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
  // Without a readable table nothing can be said, so the answer must be unknown: free would be a
  // claim that the lock can be had.
  EXPECT_EQ(lockHolding(file, folder / "no-table"), LockHolding::unknown);
}

// A held lock can be missing from one reading of the table, made afresh a page at a time while
// others' locks come and go: it is looked for again, and a lock found in none of the readings is
// free.
TEST(LockHoldingTest, ALockMissingFromAReadingIsLookedForAgain) {
  ScratchFolder folder;
  const auto file = folder / "engine.lock";
  putFile(file, "");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  char line[128];
  // Builds the line the kernel would show for this file: device numbers in hex, inode in decimal.
  // Device 254:0 with inode 77 gives "fe:00:77".
  std::snprintf(line, sizeof line, "1: FLOCK  ADVISORY  WRITE 412 %02x:%02x:%llu 0 EOF\n",
                major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  const std::string other = "1: FLOCK  ADVISORY  WRITE 9 fe:07:1 0 EOF\n";
  // The lock shows up in reading number seenAt only. Up to kLockReadings it is found, and reading
  // stops right there; the extra last round would show it one reading too late, so the answer is
  // free after exactly kLockReadings readings.
  for (int seenAt = 1; seenAt <= kLockReadings + 1; ++seenAt) {
    SCOPED_TRACE(seenAt);
    int readings = 0;
    const auto holding = lockHolding(
        file, [&] { return ++readings == seenAt ? other + line : other; }, folder / "no-mounts");
    EXPECT_EQ(holding, seenAt <= kLockReadings ? LockHolding::held : LockHolding::free);
    EXPECT_EQ(readings, std::min(seenAt, kLockReadings));
  }
  // A reader that gives no table at all leads to unknown, unlike one whose table lacks the lock.
  EXPECT_EQ(lockHolding(
                file, [] { return std::optional<std::string>(); }, folder / "no-mounts"),
            LockHolding::unknown);
}

TEST(LockHoldingTest, ReadsTheTableByDeviceAndInode) {
  // Major and minor are hex here, so fe:00 is 254:0 and 103 is 259, while the inode is decimal.
  // The last line has no line break at its end and must still be read.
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
  // A table that was read but is empty means that nobody holds a lock: free, not unknown.
  EXPECT_EQ(lockHoldingIn("", 254, 0, 5367875), LockHolding::free);
}

TEST(LockHoldingTest, ReadsAMountsDeviceFromTheMountTable) {
  const std::string mounts =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "51 32 0:44 / /tmp/mnt rw,relatime - btrfs /dev/loop0 rw,subvolid=5,subvol=/\n"
      "60 51 259:3 /sub /tmp/mnt/sub rw - btrfs /dev/loop0 rw\n"
      "61 51 x:3 / /broken rw - ext4 /dev/sda rw\n"
      "62";
  EXPECT_EQ(mountDevice(mounts, 51), (std::pair<unsigned, unsigned>{0, 44}));
  EXPECT_EQ(mountDevice(mounts, 60), (std::pair<unsigned, unsigned>{259, 3}));
  // 5 is only the start of 51 and must not match it. Below, 61 has a device that is no number and
  // 62 ends before its device; both give nothing.
  EXPECT_EQ(mountDevice(mounts, 5), std::nullopt);
  EXPECT_EQ(mountDevice(mounts, 61), std::nullopt);
  EXPECT_EQ(mountDevice(mounts, 62), std::nullopt);
}

// A file system mounted for one test, unmounted at its end; `ok()` is false where it can't be
// (no root, no loop devices, no such tool).
class ScratchMount {
 public:
  ScratchMount(const std::filesystem::path& at, const std::vector<std::string>& mountArguments)
      : at_(at) {
    std::filesystem::create_directories(at);
    std::vector<std::string> arguments = mountArguments;
    // The mount point goes last, so callers pass only the options and the source: {"-t", "tmpfs",
    // "tmpfs"} becomes "mount -t tmpfs tmpfs <at>".
    arguments.push_back(at.string());
    ok_ = run(tool({"/usr/bin/mount", "/bin/mount"}), arguments);
  }
  ~ScratchMount() {
    // Only a mount that succeeded is undone. An object of this class must be declared after the
    // ScratchFolder it mounts in, so that it is destroyed first and the folder is unmounted before
    // it is removed.
    if (ok_) (void)run(tool({"/usr/bin/umount", "/bin/umount"}), {at_.string()});
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;
  bool ok() const { return ok_; }

  // Gives the first place that holds an executable, or an empty string, which run() turns into
  // false. A missing tool thus ends as a failed mount and needs no check by the caller.
  static std::string tool(std::initializer_list<const char*> places) {
    for (const char* place : places) {
      if (::access(place, X_OK) == 0) return place;
    }
    return {};
  }
  static bool run(const std::string& tool, const std::vector<std::string>& arguments) {
    if (tool.empty()) return false;
    SubprocessOptions options;
    options.timeout = 60;
    auto done = runSubprocess(tool, arguments, options);
    // No result and an exit code other than 0 both count as failure.
    return done && done->exitCode == 0;
  }

 private:
  std::filesystem::path at_;
  bool ok_ = false;
};

// An image file holding a fresh file system made by `mkfs`.
bool makeImage(const std::filesystem::path& image, const std::string& mkfs,
               const std::vector<std::string>& options) {
  if (mkfs.empty()) return false;
  { std::ofstream out(image); }
  // resize_file needs a file that exists, hence the empty one made just before. It grows to 160
  // MiB, which takes up little disk space where sparse files are supported.
  std::filesystem::resize_file(image, 160 * 1024 * 1024);
  std::vector<std::string> arguments = options;
  arguments.push_back(image.string());
  return ScratchMount::run(mkfs, arguments);
}

// Asks before, during and after the lock. The inner block releases it before the last question, so
// an answer that sticks to held would show.
void expectHeldWhileLocked(const std::filesystem::path& file) {
  SCOPED_TRACE(file.string());
  EXPECT_EQ(lockHolding(file), LockHolding::free);
  {
    auto held = FileLock::acquire(file);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(lockHolding(file), LockHolding::held);
  }
  EXPECT_EQ(lockHolding(file), LockHolding::free);
}

TEST(LockHoldingTest, FindsTheHolderOnBtrfsSubvolumesExt4TmpfsAndOverlayfs) {
  ScratchFolder folder;
  // Counts the file systems among btrfs, ext4 and tmpfs that could be mounted. Each is tried on
  // its own, and the test is skipped only when all three fail.
  int tried = 0;
  {
    const std::string mkfs = ScratchMount::tool({"/usr/sbin/mkfs.btrfs", "/sbin/mkfs.btrfs"});
    if (makeImage(folder / "btrfs.img", mkfs, {"-q"})) {
      ScratchMount btrfs(folder / "btrfs", {"-o", "loop", (folder / "btrfs.img").string()});
      if (btrfs.ok()) {
        ++tried;
        expectHeldWhileLocked(folder / "btrfs/engine.lock");
        // A subvolume has an anonymous device of its own; the lock table names the mount's.
        const std::string btrfsTool = ScratchMount::tool({"/usr/bin/btrfs", "/bin/btrfs"});
        if (ScratchMount::run(btrfsTool,
                              {"subvolume", "create", (folder / "btrfs/sub").string()})) {
          expectHeldWhileLocked(folder / "btrfs/sub/engine.lock");
        }
      }
    }
  }
  {
    const std::string mkfs = ScratchMount::tool({"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"});
    // The image is a regular file and not a block device, which mkfs.ext4 accepts without asking
    // only with -F.
    if (makeImage(folder / "ext4.img", mkfs, {"-q", "-F"})) {
      ScratchMount ext4(folder / "ext4", {"-o", "loop", (folder / "ext4.img").string()});
      if (ext4.ok()) {
        ++tried;
        expectHeldWhileLocked(folder / "ext4/engine.lock");
      }
    }
  }
  {
    ScratchMount tmpfs(folder / "tmpfs", {"-t", "tmpfs", "tmpfs"});
    if (tmpfs.ok()) {
      ++tried;
      expectHeldWhileLocked(folder / "tmpfs/engine.lock");
      // Overlayfs needs its upper and work folders on one file system, so all the layers are made
      // inside the tmpfs.
      for (const char* part : {"lower", "upper", "work"}) {
        std::filesystem::create_directories(folder / "tmpfs" / part);
      }
      // Declared after tmpfs in the same block, so it is unmounted first; the tmpfs would
      // otherwise still be in use by its layers.
      ScratchMount overlay(folder / "overlay",
                           {"-t", "overlay", "overlay", "-o",
                            "lowerdir=" + (folder / "tmpfs/lower").string() +
                                ",upperdir=" + (folder / "tmpfs/upper").string() +
                                ",workdir=" + (folder / "tmpfs/work").string()});
      if (overlay.ok()) expectHeldWhileLocked(folder / "overlay/engine.lock");
    }
  }
  if (tried == 0) GTEST_SKIP() << "no file system could be mounted here";
}

}  // namespace
}  // namespace nimbrel::lock_holding_test
