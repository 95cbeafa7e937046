#include "Platform/KeyIndex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace nimbrel::key_index_test {
namespace {

using Entries = std::map<std::string, int>;
using Index = KeyIndex<Entries::value_type, MapEntryKey, std::uint64_t>;

// Paths that differ only near their end, as transcripts of one folder do.
std::string pathOf(int number) {
  return "/home/dev/.claude/projects/-home-dev-app/" + std::to_string(number) + ".jsonl";
}

// Every entry is found as itself with the mark it was given, and no other key is found.
void expectIndexes(Index& index, const Entries& entries, const std::map<std::string, int>& marks,
                   int highest) {
  ASSERT_EQ(index.size(), entries.size());
  for (int number = 0; number <= highest + 5; ++number) {
    const std::string key = pathOf(number);
    const auto entry = entries.find(key);
    const auto* found = index.find(key);
    if (entry == entries.end()) {
      ASSERT_EQ(found, nullptr) << key;
      ASSERT_EQ(index.markOf(key), nullptr) << key;
      continue;
    }
    ASSERT_EQ(found, &*entry) << key;
    ASSERT_EQ(*index.markOf(key), static_cast<std::uint64_t>(marks.at(key))) << key;
  }
}

TEST(KeyIndex, FindsEveryEntryThroughGrowingAndErasing) {
  // Many random inserts and erases, checked against the map after each round: an erase that
  // leaves a record behind a free slot, or a growth that drops one, shows as a lookup that
  // misses. Marks travel with their records.
  std::mt19937 random(7);
  Entries entries;
  std::map<std::string, int> marks;
  Index index;
  int highest = -1;
  for (int round = 0; round < 60; ++round) {
    for (int step = 0; step < 100; ++step) {
      if (entries.empty() || random() % 3 != 0) {
        const int number = static_cast<int>(random() % 4000);
        highest = std::max(highest, number);
        auto [at, added] = entries.try_emplace(pathOf(number), number);
        EXPECT_EQ(index.insert(*at), &*at);
        if (added) {
          EXPECT_EQ(*index.markOf(at->first), 0u) << "a new record starts unmarked";
          marks[at->first] = 0;
        }
        *index.markOf(at->first) = static_cast<std::uint64_t>(round + 1);
        marks[at->first] = round + 1;
      } else {
        auto at = std::next(entries.begin(), static_cast<long>(random() % entries.size()));
        index.erase(at->first);
        marks.erase(at->first);
        entries.erase(at);
      }
    }
    expectIndexes(index, entries, marks, highest);
  }
  index.erase("/not/indexed");
  EXPECT_EQ(index.size(), entries.size());
}

TEST(KeyIndex, KeepsTheFirstRecordOfAKeyAndStartsEmptyAfterClear) {
  Entries first{{"a", 1}, {"b", 2}};
  Entries second{{"a", 3}};
  KeyIndex<Entries::value_type> index;
  EXPECT_EQ(index.find("a"), nullptr) << "an empty index finds nothing";
  for (auto& entry : first) index.insert(entry);
  EXPECT_EQ(index.insert(*second.begin()), &*first.begin());
  EXPECT_EQ(index.find("a")->second, 1);
  EXPECT_EQ(index.size(), 2u);

  index.clear();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.find("a"), nullptr);
  EXPECT_EQ(index.insert(*second.begin()), &*second.begin());
  EXPECT_EQ(index.find("a")->second, 3);
}

}  // namespace
}  // namespace nimbrel::key_index_test
