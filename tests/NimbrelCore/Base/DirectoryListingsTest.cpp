/*
 * Tests cached folder listings that several walkers share through one SharedListings. names()
 * returns a reference to the held listing and reads the folder again when its modification time
 * has changed. Each walker counts changes for itself, and a beginPass()/endPass() pair lets go of
 * listings not asked for in between. The last test puts the same sharing under load from four
 * threads.
 */
#include "NimbrelCore/Base/DirectoryListings.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "NimbrelCore/CoreTestSupport.hpp"

namespace nimbrel::directory_listings_test {
namespace {

// Directory entries come in no fixed order, so listings of more than one name are compared sorted.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Gives the folder a modification time of its own, so that a change within one tick of the
// clock still reads as a change.
void stampFolder(const std::string& folder, std::int64_t seconds) {
  // The first entry is the access time, the second the modification time; the nanoseconds are zero
  // so that equal seconds give equal stamps.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

TEST(DirectoryListings, WalkersSharingListingsReadEachFolderOnceAndSeeItsChanges) {
  core_test::ScratchFolder dir;
  const std::string folder = dir.path().string();
  core_test::putFile(folder + "/a.jsonl", "");
  stampFolder(folder, 1'000'000);

  auto shared = std::make_shared<SharedListings>();
  DirectoryListings first, second, alone;
  first.shareWith(shared);
  second.shareWith(shared);

  // References are kept on purpose: comparing addresses shows whether two walkers use the same
  // listing, which equal contents would not.
  const auto& byFirst = first.names(folder);
  const auto& bySecond = second.names(folder);
  EXPECT_EQ(&byFirst, &bySecond) << "one reading, held once";
  EXPECT_EQ(byFirst, std::vector<std::string>{"a.jsonl"});
  EXPECT_EQ(second.changes(), 1) << "a listing taken from another walker is new to this one";
  EXPECT_NE(&alone.names(folder), &byFirst) << "a walker that shares nothing reads for itself";

  core_test::putFile(folder + "/b.jsonl", "");
  stampFolder(folder, 1'000'001);
  // The second walker notices the change first this time; the first must then get the new listing
  // as well.
  EXPECT_EQ(sorted(second.names(folder)), (std::vector<std::string>{"a.jsonl", "b.jsonl"}));
  EXPECT_EQ(sorted(first.names(folder)), (std::vector<std::string>{"a.jsonl", "b.jsonl"}));
  EXPECT_EQ(&first.names(folder), &second.names(folder));

  // A listing no walker holds any longer is read again, never served from a stale slot.
  first.beginPass();
  // No names() call falls inside the pass, so the walker drops what it held; once both have done
  // so, the shared listing has no holder.
  first.endPass();
  second.beginPass();
  second.endPass();
  std::filesystem::remove(folder + "/a.jsonl");
  stampFolder(folder, 1'000'001);  // the same time as the listing let go
  EXPECT_EQ(first.names(folder), std::vector<std::string>{"b.jsonl"});
}

TEST(DirectoryListings, WalkersOnSeveralThreadsGetEveryFolderWhole) {
  core_test::ScratchFolder dir;
  std::vector<std::string> folders;
  for (int f = 0; f < 80; ++f) {
    folders.push_back((dir.path() / std::to_string(100 + f)).string());
    std::filesystem::create_directory(folders.back());
    // Folder f gets f % 7 + 1 files, from 1 to 7, so a partial or swapped listing shows up as a
    // wrong count.
    for (int n = 0; n <= f % 7; ++n) {
      core_test::putFile(folders.back() + "/" + std::to_string(n) + ".jsonl", "");
    }
  }
  auto shared = std::make_shared<SharedListings>();
  std::vector<std::thread> walkers;
  for (int w = 0; w < 4; ++w) {
    walkers.emplace_back([&, w] {
      for (int round = 0; round < 20; ++round) {
        // A new walker each round starts without listings of its own and must go through the
        // shared ones again.
        DirectoryListings listings;
        listings.shareWith(shared);
        for (std::size_t f = 0; f < folders.size(); ++f) {
          // Odd walkers go backwards, starting at index 79 where the others start at 0, so threads
          // reach the folders in different orders.
          const std::size_t at = w % 2 == 0 ? f : folders.size() - 1 - f;
          EXPECT_EQ(listings.names(folders[at]).size(), at % 7 + 1) << folders[at];
        }
      }
    });
  }
  // The threads use the folders and the shared listings by reference, so they must finish before
  // those go out of scope.
  for (auto& walker : walkers) walker.join();
}

}  // namespace
}  // namespace nimbrel::directory_listings_test
