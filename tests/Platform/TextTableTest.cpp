#include "Platform/TextTable.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::text_table_test {
namespace {

using Table = TextTable<int>;

// Paths that differ only near their end, as transcripts of one folder do; some far longer than
// a block of the table's text, and the empty path.
std::string pathOf(int number) {
  if (number == 0) return "";
  if (number % 97 == 0) return "/long/" + std::string(70000, 'x') + std::to_string(number);
  return "/home/dev/.claude/projects/-home-dev-app/" + std::to_string(number) + ".jsonl";
}

// The table holds exactly what the map holds, every entry found at its iterator, and the
// entries it iterates are its own, each once.
void expectHolds(const Table& table, const std::map<std::string, int>& model, int highest) {
  ASSERT_EQ(table.size(), model.size());
  std::map<std::string, int> iterated;
  for (const auto& [path, value] : table) {
    ASSERT_TRUE(iterated.emplace(std::string(path), value).second) << "twice: " << path;
  }
  ASSERT_EQ(iterated, model);
  for (int number = 0; number <= highest + 3; ++number) {
    const std::string path = pathOf(number);
    const auto found = table.find(path);
    const auto expected = model.find(path);
    if (expected == model.end()) {
      ASSERT_EQ(found, table.end()) << path;
      ASSERT_EQ(table.count(path), 0u);
      continue;
    }
    ASSERT_NE(found, table.end()) << path;
    ASSERT_EQ(found->first, path);
    ASSERT_EQ(found->second, expected->second);
    ASSERT_EQ(table.at(path), expected->second);
  }
}

// Adds, replaces and erases in a random order, with the erased paths' text let go now and then,
// checked against a std::map after every round.
TEST(TextTable, HoldsWhatAMapHoldsThroughAddingReplacingAndErasing) {
  std::mt19937 random(7);
  Table table;
  std::map<std::string, int> model;
  const int highest = 3000;
  for (int round = 0; round < 12; ++round) {
    for (int step = 0; step < 800; ++step) {
      const int number = static_cast<int>(random() % highest);
      const int value = static_cast<int>(random() % 1000);
      const std::string path = pathOf(number);
      switch (random() % 3) {
        case 0: {
          const auto [at, added] = table.emplace(path, value);
          const auto [expected, modelAdded] = model.emplace(path, value);
          ASSERT_EQ(added, modelAdded);
          ASSERT_EQ(at->second, expected->second) << "an entry there stays";
          break;
        }
        case 1:
          table[path] = value;
          model[path] = value;
          break;
        default:
          break;
      }
    }
    // Erase a third of the entries, more in later rounds, so the text is compacted.
    const int share = round < 6 ? 3 : 1;
    const auto drop = [&](std::string_view path, int value) {
      return (value + static_cast<int>(path.size())) % (share + 1) == 0;
    };
    const std::size_t erased =
        erase_if(table, [&](const auto& entry) { return drop(entry.first, entry.second); });
    const std::size_t modelErased =
        std::erase_if(model, [&](const auto& entry) { return drop(entry.first, entry.second); });
    ASSERT_EQ(erased, modelErased);
    expectHolds(table, model, highest);
  }
}

TEST(TextTable, CopiesAndMovesKeepEveryEntry) {
  Table table;
  std::map<std::string, int> model;
  for (int number = 0; number < 300; ++number) {
    table[pathOf(number)] = number;
    model[pathOf(number)] = number;
  }
  Table copy = table;
  table.clear();
  table["/left/alone"] = 1;
  expectHolds(copy, model, 300);

  Table moved = std::move(copy);
  expectHolds(moved, model, 300);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved from, left empty
  copy["/after/the/move"] = 2;
  EXPECT_EQ(copy.size(), 1u);
  expectHolds(moved, model, 300);

  // Equal whatever the order; a value or a path apart is not.
  Table reversed;
  for (auto entry = model.rbegin(); entry != model.rend(); ++entry) {
    reversed.emplace(entry->first, entry->second);
  }
  EXPECT_TRUE(reversed == moved);
  reversed[pathOf(5)] = -1;
  EXPECT_FALSE(reversed == moved);
  reversed[pathOf(5)] = 5;
  reversed["/one/more"] = 0;
  EXPECT_FALSE(reversed == moved);
  EXPECT_THROW((void)moved.at("/not/there"), std::out_of_range);
}

}  // namespace
}  // namespace nimbrel::text_table_test
