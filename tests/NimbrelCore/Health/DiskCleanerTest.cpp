/*
 * Runs the cleaner on a scratch home folder and checks what it measures, what it deletes and what
 * it reports. The fixture points its folders into that scratch tree and swaps the shell for a
 * recorder, so the user's own Trash and caches stay out of it. Tests put files in place, call
 * measure or clean, then look at both the result and the disk. The last test leaves the disk out
 * and checks the sentences that the actions make from such a result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "NimbrelCore/Health/DiskCleaner.hpp"
#include "NimbrelCore/Health/SystemActions.hpp"
#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::disk_cleaner_test {
namespace {

namespace fs = std::filesystem;

void putFile(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  files_test::putFile(file, content);
}

// Counts the blocks on disk, in units of 512 bytes, and not the file's length, because the
// cleaner's sizes are compared with it exactly. A 10,000-byte file usually takes more than 10,000
// bytes.
std::int64_t allocated(const fs::path& file) {
  struct stat info {};
  ::lstat(file.c_str(), &info);
  return static_cast<std::int64_t>(info.st_blocks) * 512;
}

struct Cleaner : ::testing::Test {
  files_test::ScratchFolder folder;
  fs::path home = folder.path() / "home";
  std::vector<std::string> ran;
  std::optional<Shell::Result> answer = Shell::Result{0, ""};
  // Has to stay below folder and home: members are built in order of declaration, and this
  // initialiser reads both.
  DiskCleaner cleaner = [this] {
    fs::create_directories(home);
    DiskCleaner c;
    c.home = home;
    c.trash = home / ".local/share/Trash";
    c.brewCache = home / ".cache/Homebrew";
    // Nothing is ever put at the first path, so finding Homebrew means going on to the second.
    c.brewCandidates = {folder.path() / "nowhere/brew", home / ".linuxbrew/bin/brew"};
    c.run = [this](const std::string& path, const std::vector<std::string>& args) {
      ran.push_back(path + " " + args.at(0) + " " + args.at(1));
      // Read at each call, so a test can change the answer after the cleaner is built.
      return answer;
    };
    return c;
  }();

  void installBrew() {
    putFile(home / ".linuxbrew/bin/brew", "#!/bin/sh\n");
    fs::permissions(home / ".linuxbrew/bin/brew", fs::perms::owner_all);
  }
};

TEST_F(Cleaner, MeasuresAllocatedSizesWithoutFollowingLinks) {
  EXPECT_TRUE(cleaner.measure().empty());
  fs::create_directories(cleaner.trash);
  EXPECT_TRUE(cleaner.measure().empty()) << "an empty Trash frees nothing";

  putFile(cleaner.trash / "files/a.txt", std::string(10000, 'a'));
  putFile(home / ".npm/_cacache/x/y", std::string(5000, 'n'));
  putFile(folder.path() / "outside/big", std::string(300000, 'o'));
  // The link leads to a 300,000-byte file, yet the npm size below must equal the blocks of y
  // alone.
  fs::create_directory_symlink(folder.path() / "outside", home / ".npm/_cacache/link");
  putFile(cleaner.brewCache / "pkg.tar", std::string(7000, 'b'));
  auto measured = cleaner.measure();
  ASSERT_EQ(measured.size(), 2u) << "Homebrew not installed: no target";
  EXPECT_EQ(measured[0], (CleanTarget{"trash", "Trash", allocated(cleaner.trash / "files/a.txt")}));
  EXPECT_EQ(measured[1], (CleanTarget{"npm", "npm cache", allocated(home / ".npm/_cacache/x/y")}));
  installBrew();
  ASSERT_EQ(cleaner.measure().size(), 3u);
  EXPECT_EQ(cleaner.measure()[2].label, "Homebrew cache");

  fs::remove_all(cleaner.trash);
  putFile(cleaner.trash, "not a folder");
  // -1 marks a target that is there but can't be measured as a folder. It stays in the list
  // instead of vanishing like an empty one.
  EXPECT_EQ(cleaner.measure()[0], (CleanTarget{"trash", "Trash", -1}));
}

TEST_F(Cleaner, CleansInOrderAndReportsEveryError) {
  EXPECT_EQ(cleaner.clean({}).freed, 0);
  putFile(cleaner.trash / "files/a.txt", std::string(10000, 'a'));
  putFile(cleaner.trash / "info/a.txt.trashinfo", "[Trash Info]\n");
  putFile(home / ".npm/_cacache/x/y", std::string(5000, 'n'));
  putFile(folder.path() / "outside/keep", "keep");
  fs::create_symlink(folder.path() / "outside", cleaner.trash / "files/link");
  // Taken before cleaning, since the files it counts are gone afterwards.
  std::int64_t expected = *DiskCleaner::size(cleaner.trash) + *DiskCleaner::size(home / ".npm");

  // The second "npm" finds nothing left to free and adds neither bytes nor an error. derivedData
  // and simulators are known names, so they give no "Unknown target" either.
  auto cleaned = cleaner.clean({"trash", "npm", "derivedData", "simulators", "npm"});
  EXPECT_EQ(cleaned.errors, std::vector<std::string>{});
  EXPECT_EQ(cleaned.freed, expected);
  // The Trash keeps its files folder and loses the contents, while the npm cache folder goes as a
  // whole.
  EXPECT_TRUE(fs::is_empty(cleaner.trash / "files"));
  EXPECT_TRUE(fs::exists(folder.path() / "outside/keep")) << "links are removed, not followed";
  EXPECT_FALSE(fs::exists(home / ".npm/_cacache"));

  fs::remove_all(cleaner.trash / "files");
  // A plain file where the folder belongs makes the Trash fail. The later targets are still tried,
  // so three errors come back in the order asked.
  putFile(cleaner.trash / "files", "a plain file");
  cleaned = cleaner.clean({"trash", "brew", "foo"});
  ASSERT_EQ(cleaned.errors.size(), 3u);
  EXPECT_TRUE(cleaned.errors[0].starts_with("Couldn't empty the Trash: ")) << cleaned.errors[0];
  EXPECT_EQ(cleaned.errors[1], "Homebrew isn't installed");
  EXPECT_EQ(cleaned.errors[2], "Unknown target foo");
  EXPECT_TRUE(ran.empty());

  installBrew();
  answer = Shell::Result{1, ""};
  EXPECT_EQ(cleaner.clean({"brew"}).errors, std::vector<std::string>{"brew cleanup failed"});
  EXPECT_EQ(ran, std::vector<std::string>{(home / ".linuxbrew/bin/brew").string() + " cleanup -s"});
}

TEST_F(Cleaner, NeverEmptiesAFolderALinkLeadsTo) {
  putFile(folder.path() / "outside/files/keep", "keep");
  putFile(cleaner.trash / "info/a.trashinfo", "[Trash Info]\n");
  fs::create_symlink(folder.path() / "outside/files", cleaner.trash / "files");
  auto cleaned = cleaner.clean({"trash"});
  ASSERT_EQ(cleaned.errors.size(), 1u);
  EXPECT_TRUE(cleaned.errors[0].starts_with("Couldn't empty the Trash: ")) << cleaned.errors[0];
  EXPECT_TRUE(fs::exists(folder.path() / "outside/files/keep"));

  // Removes the link and not what it leads to. Moving the real Trash away then frees its path for
  // a link to take.
  fs::remove(cleaner.trash / "files");
  fs::rename(cleaner.trash, folder.path() / "real-trash");
  fs::create_directories(folder.path() / "outside/trash/files");
  putFile(folder.path() / "outside/trash/files/keep", "keep");
  fs::create_symlink(folder.path() / "outside/trash", cleaner.trash);
  EXPECT_EQ(cleaner.clean({"trash"}).errors.size(), 1u) << "the Trash itself is a link";
  EXPECT_TRUE(fs::exists(folder.path() / "outside/trash/files/keep"));
}

TEST(CleanAction, SaysWhatWasFreed) {
  SystemActions::Environment env;
  DiskCleaner::Cleaned answer;
  // Captures `answer` by reference, so the value set further down reaches the same actions object.
  env.clean = [&](const std::vector<std::string>&) { return answer; };
  SystemActions actions(env);
  EXPECT_EQ(actions.clean({}), (ActionResult{true, "Freed 0.0 GB"}));
  EXPECT_EQ(actions.run(CleanTargets{}, std::nullopt, {}, false),
            (ActionResult{true, "Freed 0.0 GB"}));
  EXPECT_EQ(actions.run(CloseIdleClaude{}, std::nullopt, {}, false),
            (ActionResult{false, "No data yet"}));
  EXPECT_EQ(actions.run(QuitApp{"pid:4"}, std::nullopt, {}, true),
            (ActionResult{false, "pid:4 isn't running"}));
  // The extra byte lifts the figure above the tie at 1.25, so it prints as 1.3. One error is
  // enough to make the action fail, but the freed amount is still told.
  answer = {1'250'000'001, {"Couldn't empty the Trash: x", "Unknown target foo"}};
  EXPECT_EQ(
      actions.clean({"trash", "foo"}),
      (ActionResult{false,
                    "Freed 1.3 GB \u00b7 Couldn't empty the Trash: x \u00b7 Unknown target foo"}));
}

}  // namespace
}  // namespace nimbrel::disk_cleaner_test
