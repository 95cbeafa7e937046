/*
 * Checks a store that maps chat ids to profile names and keeps the map in one JSON file. Tests
 * record entries, save, and read the result back through an independent parse or a second store on
 * the same path. The dirty flag links the steps: recording raises it only for a real change, a
 * successful save clears it and a failed save leaves it up. Loading can raise it too, when it
 * rewrites a renamed profile, and it moves a damaged file aside so that a later save can't destroy
 * it.
 */
#include "NimbrelCore/Desktop/Attribution.hpp"

#include <gtest/gtest.h>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::attribution_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

using Map = std::map<std::string, std::string>;

// Parses the file without going through the store, so that loading and saving can't agree on a
// wrong format unnoticed. A file that doesn't parse fails the test and yields an empty map.
Map fileMap(const fs::path& file) {
  auto tree = json::parse(contentOf(file));
  EXPECT_TRUE(tree && tree->is_object());
  Map result;
  if (tree) {
    for (auto it = tree->begin(); it != tree->end(); ++it) result[it.key()] = it.value();
  }
  return result;
}

std::vector<std::string> setAsideFiles(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("attribution.json.corrupt-")) names.push_back(name);
  }
  return names;
}

TEST(Attribution, RecordsAndSavesOnlyChanges) {
  TestHome test;
  const fs::path file = test.scratch() / "attribution.json";
  Attribution store(file);
  EXPECT_TRUE(store.map().empty());
  EXPECT_FALSE(store.dirty());
  // Saving an unchanged store reports success without creating the file.
  ASSERT_TRUE(store.save());
  EXPECT_FALSE(fs::exists(file));

  store.record("chat-1", "default");
  // The slash is part of the key and must come back unaltered.
  store.record("chat/2", "work");
  EXPECT_TRUE(store.dirty());
  ASSERT_TRUE(store.save());
  EXPECT_FALSE(store.dirty());
  EXPECT_EQ(fileMap(file), (Map{{"chat-1", "default"}, {"chat/2", "work"}}));
  EXPECT_EQ(permissionsOf(file), 0600);
  EXPECT_EQ(contentOf(file).find('\n'), std::string::npos);

  // Recording the value already held is no change, so no write falls due.
  store.record("chat-1", "default");
  EXPECT_FALSE(store.dirty());
  store.record("chat-1", "work");
  EXPECT_TRUE(store.dirty());
  ASSERT_TRUE(store.save());

  Attribution reloaded(file);
  EXPECT_EQ(reloaded.map(), (Map{{"chat-1", "work"}, {"chat/2", "work"}}));
  EXPECT_FALSE(reloaded.dirty());
}

TEST(Attribution, LoadingFollowsRenamedProfileFolders) {
  TestHome test;
  const fs::path root = test.home() / "Claude-Profiles";
  fs::create_directories(root / "new");
  fs::create_directories(root / "work");
  fs::create_directory_symlink("new", root / "old");
  const fs::path file = test.scratch() / "attribution.json";
  // The last entry has the old folder name as its key: only values follow the link, so "old" stays
  // a chat id.
  putFile(file, R"({"c1":"old","c2":"work","c3":"default","old":"new"})");

  Attribution store(file);
  const Map expected = {{"c1", "new"}, {"c2", "work"}, {"c3", "default"}, {"old", "new"}};
  EXPECT_EQ(store.map(), expected);
  // Rewriting c1 from "old" to "new" during the load counts as a change, and the save below makes
  // it permanent, so the next load starts clean.
  EXPECT_TRUE(store.dirty());
  ASSERT_TRUE(store.save());
  EXPECT_EQ(fileMap(file), expected);

  Attribution settled(file);
  EXPECT_FALSE(settled.dirty());
}

TEST(Attribution, DamagedFilesAreSetAsideNotOverwritten) {
  TestHome test;
  const fs::path file = test.scratch() / "attribution.json";
  // One value that isn't a string condemns the whole file, just as broken JSON does.
  for (const std::string damaged :
       {R"({"c1":"work",)", R"(["c1"])", R"({"c1":7})", "", R"({"c1":{"profile":"work"}})"}) {
    putFile(file, damaged);
    Attribution store(file);
    EXPECT_TRUE(store.map().empty()) << damaged;
    EXPECT_FALSE(store.dirty()) << damaged;
    EXPECT_FALSE(fs::exists(file)) << damaged;
    const auto aside = setAsideFiles(test.scratch().path());
    ASSERT_EQ(aside.size(), 1u) << damaged;
    EXPECT_EQ(contentOf(test.scratch() / aside[0]), damaged);
    // Clears the way for the next round, which again expects exactly one file set aside.
    fs::remove(test.scratch() / aside[0]);
  }
}

TEST(Attribution, AFailedWriteIsTriedAgainAtTheNextSave) {
  TestHome test;
  const fs::path folder = test.scratch() / "support";
  const fs::path file = folder / "attribution.json";
  Attribution store(file);
  store.record("c1", "work");
  // The parent folder doesn't exist yet, and with an explicit path the save fails instead of
  // creating it.
  EXPECT_FALSE(store.save());
  EXPECT_TRUE(store.dirty());

  fs::create_directories(folder);
  fs::create_directories(file);  // a folder in the way
  EXPECT_FALSE(store.save());
  EXPECT_TRUE(store.dirty());
  fs::remove(file);

  // Nothing new was recorded: the next save still writes.
  ASSERT_TRUE(store.save());
  EXPECT_FALSE(store.dirty());
  EXPECT_EQ(fileMap(file), (Map{{"c1", "work"}}));
}

TEST(Attribution, DefaultLocationIsInTheSupportFolder) {
  TestHome test;
  EXPECT_EQ(Attribution::defaultLocation(), test.dataHome() / "nimbrel/attribution.json");
  Attribution store;
  store.record("c1", "default");
  // The new home holds no .local/share, so the default location has to come into being on the way
  // to this save.
  ASSERT_TRUE(store.save());
  EXPECT_EQ(fileMap(test.dataHome() / "nimbrel/attribution.json"), (Map{{"c1", "default"}}));
}

}  // namespace
}  // namespace nimbrel::attribution_test
