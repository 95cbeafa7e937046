/*
 * Drives atomic saving, whole-file reading and folder creation against real scratch folders, then
 * looks at the bytes, names and permission bits left on disk. A save goes through create, write
 * and commit: the bytes gather in a temporary file beside the target, which commit puts in the
 * target's place, and writeFileAtomically does all of it in one call. The failure cases check that
 * the old content survives. Whatever needs a dying process, a size limit or another user runs in a
 * child, so that the test process keeps its own state.
 */
#include "Platform/AtomicFile.hpp"

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FilesTestSupport.hpp"

namespace nimbrel::atomic_file_test {
namespace {

using files_test::contentOf;
using files_test::exitCodeOfChild;
using files_test::namesIn;
using files_test::permissionsOf;
using files_test::putFile;
using files_test::ScratchFolder;
using files_test::UmaskScope;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(AtomicFileTest, ReplacesTheTargetWithExactlyTheBytesAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The binary case passes its length, 5, because a plain C string would end at the first zero
  // byte. The largest case is 6 << 20 = 6291456 bytes.
  const Case cases[] = {
      {"empty", ""},
      {"text", "{\"moves\":[]}\n"},
      {"binary with zero bytes", std::string("a\0b\0\xff", 5)},
      {"several megabytes", std::string(6 << 20, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    auto target = folder / "state.json";
    // With old content longer than the new, an overwrite in place that forgot to truncate would
    // leave a visible tail.
    putFile(target, "old content that is longer than some of the new ones");

    ASSERT_TRUE(writeFileAtomically(target, c.bytes).ok());

    EXPECT_EQ(contentOf(target), c.bytes);
    EXPECT_THAT(namesIn(folder.path()), ElementsAre("state.json"));
  }
}

TEST(AtomicFileTest, FileHasItsModeFromTheMomentItExistsWhateverTheUmask) {
  // The old target is set to 0644 below, so a final 0600 shows that the mode belongs to the new
  // file and is not taken over from the old one.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    UmaskScope scope(mask);
    ScratchFolder folder;
    auto target = folder / "config.json";
    putFile(target, "old");
    ::chmod(target.c_str(), 0644);

    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file.ok()) << file.error().message;
    // Checked before the first write: no content may ever sit in a file that others can open.
    EXPECT_EQ(permissionsOf(file->temporaryPath()), 0600u);
    ASSERT_TRUE(file->write("new").ok());
    ASSERT_TRUE(file->commit().ok());

    EXPECT_EQ(permissionsOf(target), 0600u);
  }
}

TEST(AtomicFileTest, AnotherModeIsUsedAsGiven) {
  // A umask of 0 takes no bits away, so the mode seen is exactly the one asked for.
  UmaskScope scope(0);
  ScratchFolder folder;
  auto target = folder / "shared.json";
  ASSERT_TRUE(writeFileAtomically(target, "x", 0640).ok());
  EXPECT_EQ(permissionsOf(target), 0640u);
}

TEST(AtomicFileTest, WritesAppendAndNothingReachesTheTargetBeforeCommit) {
  ScratchFolder folder;
  auto target = folder / "moves.json";
  putFile(target, "old");

  auto file = AtomicFile::create(target);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->write("first ").ok());
  ASSERT_TRUE(file->write("second").ok());
  EXPECT_EQ(contentOf(target), "old");
  // The temporary file has to share the target's folder, since a rename replaces a file in one
  // step only within one file system.
  EXPECT_EQ(file->temporaryPath().parent_path(), folder.path());

  ASSERT_TRUE(file->commit().ok());
  EXPECT_EQ(contentOf(target), "first second");

  // A commit uses the object up: a second commit and a later write both fail, and the target keeps
  // what was committed.
  EXPECT_FALSE(file->commit().ok());
  EXPECT_FALSE(file->write("more").ok());
  EXPECT_EQ(contentOf(target), "first second");
}

TEST(AtomicFileTest, DestroyingWithoutCommitRemovesTheTemporaryFileAndKeepsTheOld) {
  ScratchFolder folder;
  auto target = folder / "chat-edits.json";
  putFile(target, "old and whole");
  {
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write("half of the new").ok());
    AtomicFile moved = std::move(*file);  // the moved-from one must not remove or rename
    // Writing through the new owner shows that the open file moved along with the object.
    ASSERT_TRUE(moved.write(" content").ok());
  }
  EXPECT_EQ(contentOf(target), "old and whole");
  EXPECT_THAT(namesIn(folder.path()), ElementsAre("chat-edits.json"));
}

TEST(AtomicFileTest, ProcessDyingBetweenWriteAndRenameLeavesTheOldFileWhole) {
  ScratchFolder folder;
  auto target = folder / "state.json";
  putFile(target, "old and whole");

  // The callable's result becomes the child's exit code, so 1 tells a failed create or write apart
  // from the intended death with 0.
  int code = exitCodeOfChild([&] {
    auto file = AtomicFile::create(target);
    if (!file || !file->write(std::string(1 << 20, 'n')).ok()) return 1;
    ::_exit(0);  // no destructor, no commit: as if the process were killed here
  });
  ASSERT_EQ(code, 0);

  EXPECT_EQ(contentOf(target), "old and whole");
}

TEST(AtomicFileTest, TheNextSaveRemovesWhatAKilledSaveLeftButNoLiveWritersFile) {
  ScratchFolder folder;
  auto target = folder / "state.json";
  putFile(target, "old and whole");
  int code = exitCodeOfChild([&] {
    auto file = AtomicFile::create(target);
    if (!file || !file->write("never committed").ok()) return 1;
    ::_exit(0);  // killed before the rename
  });
  ASSERT_EQ(code, 0);
  auto names = namesIn(folder.path());
  ASSERT_EQ(names.size(), 2u);
  // Names come back sorted, and '.' sorts before 's', so the leftover is first and state.json
  // second.
  const std::string leftover = names[0];
  ASSERT_TRUE(leftover.starts_with(".state.json.") && leftover.ends_with(".tmp")) << leftover;

  // Writers that may still be at work: this process, and one that exists (pid 1). Also
  // another file's leftover and names that only look alike.
  const std::string tag = "0123456789abcdef";
  // Each name misses one condition for removal: the first two carry the pid of a live process, the
  // third belongs to another target, the fourth has a tag of the wrong form and the fifth an extra
  // part. The pid 999999999 is above the highest one Linux gives out, so only the other parts of
  // those names can save them.
  const std::vector<std::string> kept = {
      ".state.json." + std::to_string(::getpid()) + "." + tag + ".tmp",
      ".state.json.1." + tag + ".tmp",
      ".other.json.999999999." + tag + ".tmp",
      ".state.json.999999999.tag.tmp",
      ".state.json.x.999999999." + tag + ".tmp",
  };
  for (const auto& name : kept) putFile(folder / name, "busy");

  ASSERT_TRUE(writeFileAtomically(target, "new").ok());
  EXPECT_EQ(contentOf(target), "new");
  std::vector<std::string> expected = kept;
  expected.push_back("state.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(folder.path()), expected);
}

TEST(AtomicFileTest, WriteFailingHalfwayKeepsTheOldFileAndLeavesNothingBehind) {
  ScratchFolder folder;
  auto target = folder / "config.json";
  putFile(target, "old and whole");

  // A file size limit makes the write fail after the first bytes are on disk.
  int code = exitCodeOfChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored first, or passing the limit would kill the child instead of making the
    // write fail. The save asks for 65536 bytes where 4096 are allowed. The hard limit drops too
    // and an ordinary process cannot raise it again, hence the child.
    rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    Status status = writeFileAtomically(target, std::string(64 * 1024, 'n'));
    if (status.ok()) return 1;
    // Exit codes name the outcome: 0 is an error that contains the path, 1 an unexpected success,
    // 2 a message without the path and 3 a limit that could not be set.
    return status.error().message.find(target.string()) != std::string::npos ? 0 : 2;
  });
  ASSERT_EQ(code, 0);

  EXPECT_EQ(contentOf(target), "old and whole");
  EXPECT_THAT(namesIn(folder.path()), ElementsAre("config.json"));
}

TEST(AtomicFileTest, MissingFolderGivesAnErrorNamingTheFileAndCreatesNothing) {
  ScratchFolder folder;
  // Saving does not create missing parent folders; that is left to ensureFolder.
  auto target = folder / "absent" / "config.json";

  Status status = writeFileAtomically(target, "new");

  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().message, HasSubstr(target.string()));
  EXPECT_TRUE(namesIn(folder.path()).empty());
}

TEST(AtomicFileTest, ReadOnlyFolderGivesAnErrorAndLeavesTheOldFileAlone) {
  ScratchFolder folder;
  auto locked = folder / "locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  auto target = locked / "config.json";
  // The file must be put there before its folder is locked. It then becomes writable for everyone,
  // so a refusal can only come from the folder, whose 0555 forbids new entries. The scratch folder
  // is opened to 0755 so that the other user can reach it.
  putFile(target, "old and whole");
  ::chmod(target.c_str(), 0666);
  ::chmod(locked.c_str(), 0555);
  ::chmod(folder.path().c_str(), 0755);

  // Root writes anywhere, so the attempt runs as an ordinary user.
  int code = exitCodeOfChild([&] {
    // Groups go first and the user id last, because a process that has given up uid 0 may no
    // longer change its groups.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
         ::setresuid(65534, 65534, 65534) != 0)) {
      return 3;
    }
    Status status = writeFileAtomically(target, "new");
    if (status.ok()) return 1;
    return status.error().message.find(target.string()) != std::string::npos ? 0 : 2;
  });
  ASSERT_EQ(code, 0);

  EXPECT_EQ(contentOf(target), "old and whole");
  EXPECT_THAT(namesIn(locked), ElementsAre("config.json"));
}

TEST(AtomicFileTest, TargetThatIsAFolderIsRefusedAndTheTemporaryFileRemoved) {
  ScratchFolder folder;
  auto target = folder / "taken";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  // The file inside lets the test show that the folder's content is untouched as well. A plain
  // file cannot be renamed over a folder.
  putFile(target / "inside", "kept");

  Status status = writeFileAtomically(target, "new");

  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().message, HasSubstr(target.string()));
  EXPECT_THAT(namesIn(folder.path()), ElementsAre("taken"));
  EXPECT_EQ(contentOf(target / "inside"), "kept");
}

TEST(ReadWholeFileTest, ReadsEveryByteAndNamesTheFileWhenItCannot) {
  ScratchFolder folder;
  std::string bytes(300 * 1024, '\0');
  // Since 7 is odd, i * 7 cut to one byte runs through all 256 values, zero included: i = 37 gives
  // 259, stored as 3.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  putFile(folder / "data", bytes);

  auto read = readWholeFile(folder / "data");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, bytes);
  // The second argument is a size limit. A file one byte over it is an error, not a shortened
  // result.
  EXPECT_FALSE(readWholeFile(folder / "data", bytes.size() - 1).ok());

  // Two different failures: a path that does not exist, and a folder, which exists but has no
  // bytes to read.
  for (auto bad : {folder / "missing", folder.path()}) {
    auto failed = readWholeFile(bad);
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().message, HasSubstr(bad.string()));
  }
}

TEST(EnsureFolderTest, CreatesEveryMissingFolderWithItsModeWhateverTheUmask) {
  // With a umask of 0, the 0700 expected below can only come from ensureFolder itself.
  UmaskScope scope(0);
  ScratchFolder folder;
  auto deepest = folder / "share" / "nimbrel" / "secrets";

  ASSERT_TRUE(ensureFolder(deepest).ok());

  EXPECT_TRUE(std::filesystem::is_directory(deepest));
  for (auto made : {folder / "share", folder / "share" / "nimbrel", deepest}) {
    EXPECT_EQ(permissionsOf(made), 0700u) << made;
  }
}

TEST(EnsureFolderTest, LeavesAnExistingFolderAsItIs) {
  ScratchFolder folder;
  auto existing = folder / "existing";
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  ::chmod(existing.c_str(), 0755);
  putFile(existing / "kept", "kept");

  ASSERT_TRUE(ensureFolder(existing).ok());
  // The trailing slash gives the path an empty last component, which must not keep "inner" from
  // being made.
  ASSERT_TRUE(ensureFolder(existing / "inner/").ok());

  // The existing folder keeps 0755; the 0700 for new folders is not forced on it.
  EXPECT_EQ(permissionsOf(existing), 0755u);
  EXPECT_EQ(contentOf(existing / "kept"), "kept");
  EXPECT_TRUE(std::filesystem::is_directory(existing / "inner"));
}

TEST(EnsureFolderTest, AFileInTheWayGivesAnError) {
  ScratchFolder folder;
  putFile(folder / "plain", "a file");

  // The file stands in the way once as the wanted folder itself and once as the parent of it.
  for (auto wanted : {folder / "plain", folder / "plain" / "below"}) {
    Status status = ensureFolder(wanted);
    ASSERT_FALSE(status.ok()) << wanted;
    EXPECT_THAT(status.error().message, HasSubstr("plain"));
  }
  EXPECT_EQ(contentOf(folder / "plain"), "a file");
}

}  // namespace
}  // namespace nimbrel::atomic_file_test
