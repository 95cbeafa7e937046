#include "Platform/SortByIndex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace nimbrel::sort_by_index_test {
namespace {

// A record that owns memory and counts its moves, so a lost or doubled record shows.
struct Record {
  int key = 0;
  std::string name;
  static inline int moves = 0;

  Record(int key, std::string name) : key(key), name(std::move(name)) {}
  Record(const Record&) = default;
  Record& operator=(const Record&) = default;
  Record(Record&& other) noexcept : key(other.key), name(std::move(other.name)) { ++moves; }
  Record& operator=(Record&& other) noexcept {
    key = other.key;
    name = std::move(other.name);
    ++moves;
    return *this;
  }
  bool operator==(const Record&) const = default;
};

bool byKey(const Record& a, const Record& b) {
  return a.key < b.key;
}

// Equal keys keep their order, exactly as the standard stable sort leaves them.
TEST(SortByIndex, GivesWhatAStableSortGives) {
  std::mt19937 random(7);
  for (const int size : {0, 1, 2, 3, 17, 1000}) {
    for (const int keys : {1, 3, 1000}) {
      SCOPED_TRACE(testing::Message() << size << " records, " << keys << " keys");
      std::vector<Record> items;
      for (int at = 0; at < size; ++at) {
        items.emplace_back(static_cast<int>(random() % keys), "record " + std::to_string(at));
      }
      auto expected = items;
      std::stable_sort(expected.begin(), expected.end(), byKey);
      stableSortByIndex(items, byKey);
      EXPECT_EQ(items, expected);
    }
  }
}

TEST(SortByIndex, MovesEachRecordAtMostOnceAndLeavesARecordInOrderAlone) {
  std::vector<Record> items;
  for (int at = 0; at < 100; ++at) items.emplace_back(99 - at, std::to_string(at));
  Record::moves = 0;
  stableSortByIndex(items, byKey);
  EXPECT_TRUE(std::is_sorted(items.begin(), items.end(), byKey));
  // Reversed, the records form 50 cycles of two, and a cycle of two takes three moves.
  EXPECT_EQ(Record::moves, 150);

  Record::moves = 0;
  stableSortByIndex(items, byKey);
  EXPECT_EQ(Record::moves, 0) << "already in order";
}

// Places sorted by their keys come as a stable sort leaves them, in few or many, with keys
// that share some of their digits or all of them.
TEST(SortByIndex, PlacesSortedByKeyComeAsAStableSortLeavesThem) {
  std::mt19937_64 random(11);
  const std::uint64_t masks[] = {~std::uint64_t{0}, 0xffff0000ffff0000, 0x00000000000000ff, 0};
  for (const std::size_t size : {0u, 1u, 5u, 1023u, 1024u, 20000u}) {
    for (const std::uint64_t mask : masks) {
      SCOPED_TRACE(testing::Message() << size << " places, mask " << std::hex << mask);
      std::vector<KeyedPlace> places;
      for (std::size_t at = 0; at < size; ++at) places.push_back({random() & mask, at});
      auto expected = places;
      std::stable_sort(expected.begin(), expected.end(),
                       [](const KeyedPlace& a, const KeyedPlace& b) { return a.key < b.key; });
      sortByKey(places);
      ASSERT_EQ(places.size(), expected.size());
      for (std::size_t i = 0; i < size; ++i) {
        ASSERT_EQ(places[i].key, expected[i].key) << i;
        ASSERT_EQ(places[i].at, expected[i].at) << i;
      }
    }
  }
}

}  // namespace
}  // namespace nimbrel::sort_by_index_test
