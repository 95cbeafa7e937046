/*
 * Exercises the file-backed secret store inside scratch folders: how item names map to files,
 * which permissions those get, and what reads, removals and failed writes report. A service and an
 * account together pick one file through itemFile, and the tests compare the folder's listing with
 * the items written, which also exposes leftovers. One test forks a child to make a write fail
 * halfway without limiting the test process itself.
 */
#include "Platform/SecretStore.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <set>

#include "FilesTestSupport.hpp"

namespace nimbrel::secret_store_test {
namespace {

using namespace files_test;
namespace fs = std::filesystem;

TEST(SecretStore, ItemNamesStayInsideTheFolder) {
  ScratchFolder scratch;
  FileSecretStore store(scratch / "secrets");
  // Several pairs would collide under a plain join: "nimbrel" with "a@b" and "nimbrel@a" with "b"
  // both give nimbrel@a@b. The account "%2F" would likewise meet an escaped "/" if the percent
  // sign were not escaped too.
  const std::pair<std::string, std::string> items[] = {
      {"nimbrel", "default"},
      {"nimbrel", "terminal:work"},
      {"nimbrel", "../../escape"},
      {"..", ".."},
      {".", "."},
      {"", ""},
      {"/etc", "passwd"},
      {"a/b", "c"},
      {"nimbrel", "a@b"},
      {"nimbrel@a", "b"},
      {"nimbrel", "%2F"},
      {"nimbrel", "/"},
      {"a.b", "c"},
      {"a", "b.c"},
      {"nimbrel", std::string("x\0y", 3)},
      {"nimbrel", "caf\xC3\xA9"},
  };
  std::set<std::string> names;
  for (const auto& [service, account] : items) {
    fs::path file = store.itemFile(service, account);
    const std::string name = file.filename().string();
    EXPECT_EQ(file.parent_path(), store.folder()) << name;
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_EQ(name.find('\0'), std::string::npos) << name;
    EXPECT_TRUE(names.insert(name).second) << "two items share " << name;
    ASSERT_TRUE(store.write(service, account, "secret:" + account)) << name;
  }
  // One file for each item and no others, so no item overwrote another and no temporary file
  // stayed behind.
  EXPECT_EQ(namesIn(store.folder()).size(), std::size(items));
  EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"secrets"});
  // Read back only after all the writes, so a later item that replaced an earlier one would show.
  for (const auto& [service, account] : items) {
    EXPECT_EQ(store.read(service, account), SecretRead::found("secret:" + account));
  }
  EXPECT_EQ(store.itemFile("nimbrel", "terminal:work").filename(), "nimbrel@terminal%3Awork");
}

TEST(SecretStore, FolderAndFilesArePrivateFromCreation) {
  ScratchFolder scratch;
  // With a umask of 0 the system masks nothing, so the modes below come from the store alone.
  UmaskScope open(0);
  FileSecretStore store(scratch / "support/secrets");
  ASSERT_TRUE(store.write("nimbrel", "default", "one"));
  EXPECT_EQ(permissionsOf(scratch / "support"), 0700u);
  EXPECT_EQ(permissionsOf(store.folder()), 0700u);
  EXPECT_EQ(permissionsOf(store.itemFile("nimbrel", "default")), 0600u);

  // An overwrite must keep the mode as well, and leave a single file.
  ASSERT_TRUE(store.write("nimbrel", "default", "two"));
  EXPECT_EQ(store.read("nimbrel", "default"), SecretRead::found("two"));
  EXPECT_EQ(permissionsOf(store.itemFile("nimbrel", "default")), 0600u);
  EXPECT_EQ(namesIn(store.folder()), std::vector<std::string>{"nimbrel@default"});
}

TEST(SecretStore, ReadOutcomesAndRemoval) {
  ScratchFolder scratch;
  FileSecretStore store(scratch / "secrets");
  EXPECT_EQ(store.read("nimbrel", "default"), SecretRead::notFound());
  EXPECT_FALSE(store.contains("nimbrel", "default"));
  // Removing an item that does not exist counts as success.
  EXPECT_TRUE(store.remove("nimbrel", "default"));

  ASSERT_TRUE(store.write("nimbrel", "default", ""));
  // An empty secret is a found value, distinct from notFound.
  EXPECT_EQ(store.read("nimbrel", "default"), SecretRead::found(""));
  EXPECT_TRUE(store.contains("nimbrel", "default"));
  EXPECT_TRUE(store.remove("nimbrel", "default"));
  EXPECT_FALSE(store.contains("nimbrel", "default"));

  // A folder in the item's place makes the read fail, which must not be reported as notFound.
  fs::create_directory(store.itemFile("nimbrel", "folder"));
  EXPECT_EQ(store.read("nimbrel", "folder").kind, SecretRead::Kind::failed);
  EXPECT_FALSE(store.contains("nimbrel", "folder"));
}

TEST(SecretStore, FailedWriteKeepsTheSecretOutOfTheMessage) {
  ScratchFolder scratch;
  putFile(scratch / "secrets", "a file where the folder should be");
  FileSecretStore store(scratch / "secrets");
  Status written = store.write("nimbrel", "default", "sk-very-secret");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message.find("sk-very-secret"), std::string::npos);
}

TEST(SecretStore, FailedOverwriteKeepsTheOldSecret) {
  ScratchFolder scratch;
  FileSecretStore store(scratch / "secrets");
  ASSERT_TRUE(store.write("nimbrel", "default", "old"));

  // A file size limit makes the new secret's write fail after its first bytes.
  int code = exitCodeOfChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The 64 KiB secret exceeds this 4096-byte limit. With SIGXFSZ ignored, the write returns an
    // error instead of killing the child.
    rlimit limit{4096, 4096};
    // Exit code 3 means the limit could not be set, 1 that the write succeeded after all, and 0
    // that it failed as wanted.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    return store.write("nimbrel", "default", std::string(64 * 1024, 'n')) ? 1 : 0;
  });
  ASSERT_EQ(code, 0);

  EXPECT_EQ(store.read("nimbrel", "default"), SecretRead::found("old"));
  // The partly written data must not remain as a second file.
  EXPECT_EQ(namesIn(store.folder()), std::vector<std::string>{"nimbrel@default"});
}

}  // namespace
}  // namespace nimbrel::secret_store_test
