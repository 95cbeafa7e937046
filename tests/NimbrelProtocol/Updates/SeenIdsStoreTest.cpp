/*
 * Exercises the load and save pair of SeenIdsStore over a file, over a folder of keyed files and
 * in memory. Whatever cannot be read as an array of strings loads as an empty set instead of
 * failing.
 */
#include "NimbrelProtocol/Updates/SeenIdsStore.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::seen_ids_store_test {
namespace {

using files_test::contentOf;
using files_test::putFile;

TEST(SeenIdsStore, FileKeepsASortedArray) {
  files_test::ScratchFolder folder;
  const auto file = folder / "support/announcements-seen.json";
  const auto store = SeenIdsStore::file(file);
  EXPECT_TRUE(store.load().empty());  // missing file
  // The support folder does not exist yet, so saving has to create it.
  store.save({"b", "a", "update:2.1+45"});
  EXPECT_EQ(contentOf(file), R"(["a","b","update:2.1+45"])");
  EXPECT_EQ(store.load(), (std::set<std::string>{"a", "b", "update:2.1+45"}));
}

TEST(SeenIdsStore, UnreadableContentLoadsAsEmpty) {
  files_test::ScratchFolder folder;
  const auto file = folder / "seen.json";
  // One entry that is no string spoils the whole array: ["a",3] does not yield "a".
  for (const char* content : {"{}", "[1,2]", "[\"a\",3]", "not json", "", "\"a\""}) {
    putFile(file, content);
    EXPECT_TRUE(SeenIdsStore::file(file).load().empty()) << content;
  }
}

TEST(SeenIdsStore, DefaultsKeepOneFileNamedAfterTheKey) {
  files_test::ScratchFolder folder;
  const auto store = SeenIdsStore::defaults(folder / "defaults", "announcements.seen");
  store.save({"x"});
  EXPECT_EQ(contentOf(folder / "defaults/announcements.seen.json"), R"(["x"])");
  EXPECT_EQ(store.load(), std::set<std::string>{"x"});
  // Keys never name a place outside the folder.
  EXPECT_EQ(seenIdsFileName("../x/y"), "%2E.%2Fx%2Fy.json");
  // Only the leading dot and slashes are escaped here; the second dot stays.
  EXPECT_EQ(seenIdsFileName(".."), "%2E..json");
}

TEST(SeenIdsStore, MemoryStoresAreIndependent) {
  const auto first = SeenIdsStore::memory();
  // A copy shares the set of its source, while each call to memory() starts a new one.
  const auto copy = first;
  const auto second = SeenIdsStore::memory();
  first.save({"a"});
  EXPECT_EQ(copy.load(), std::set<std::string>{"a"});
  EXPECT_TRUE(second.load().empty());
}

}  // namespace
}  // namespace nimbrel::seen_ids_store_test
