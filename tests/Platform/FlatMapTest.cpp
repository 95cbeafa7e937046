/*
 * Drives FlatMap and a std::map through the same seeded run of inserts and prefix erases and
 * expects equal contents. entriesOf copies either map into a vector of pairs in iteration order,
 * so one comparison checks keys, values and sorting together. A second, smaller test covers
 * lookups with at() and the last entry.
 */
#include "Platform/FlatMap.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace nimbrel::flat_map_test {
namespace {

using Flat = FlatMap<std::int64_t, int>;

std::vector<std::pair<std::int64_t, int>> entriesOf(const Flat& map) {
  return {map.begin(), map.end()};
}

std::vector<std::pair<std::int64_t, int>> entriesOf(const std::map<std::int64_t, int>& map) {
  return {map.begin(), map.end()};
}

// Whatever the order keys come in, the map holds what an ordered map holds: mostly in order
// (new keys at the end), sometimes before the end, sometimes a key it holds already.
TEST(FlatMap, HoldsWhatAnOrderedMapHoldsWhateverTheOrderOfItsKeys) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    Flat flat;
    std::map<std::int64_t, int> model;
    std::int64_t next = -20;
    for (int step = 0; step < 200; ++step) {
      const int choice = static_cast<int>(random() % 10);
      // Choices 0 to 5 take the next key in order; 6 to 9 draw one from -30 to 29, which may be
      // new or held. The operation follows from choice % 3, so each one meets both kinds of key: 1
      // emplaces an in-order key, 7 a drawn one.
      const std::int64_t key = choice < 6 ? next++ : static_cast<std::int64_t>(random() % 60) - 30;
      const int value = static_cast<int>(random() % 1000);
      switch (choice % 3) {
        case 0:
          flat[key] += value;
          model[key] += value;
          break;
        case 1: {
          const auto [at, added] = flat.emplace(key, value);
          const auto [modelAt, modelAdded] = model.emplace(key, value);
          EXPECT_EQ(added, modelAdded);
          EXPECT_EQ(at->second, modelAt->second) << "a key held already keeps its value";
          break;
        }
        default:
          // With choice 8 the key is a drawn one and may belong far before the end, so the hint
          // must not decide where it goes.
          flat.emplace_hint(flat.end(), key, value);
          model.emplace_hint(model.end(), key, value);
      }
      if (step % 50 == 49) {
        // Runs after steps 49, 99, 149 and 199. Since next is not set back, later drawn keys can
        // land before the first entry left.
        const std::int64_t below = static_cast<std::int64_t>(random() % 60) - 30;
        flat.erase(flat.begin(), flat.lower_bound(below));
        model.erase(model.begin(), model.lower_bound(below));
      }
    }
    ASSERT_EQ(entriesOf(flat), entriesOf(model)) << "round " << round;
    for (std::int64_t key = -40; key < next + 2; ++key) {
      EXPECT_EQ(flat.contains(key), model.contains(key)) << key;
    }
  }
}

TEST(FlatMap, AtAnswersHeldKeysOnly) {
  Flat map;
  map[10] = 1;
  map[9] = 2;
  EXPECT_EQ(map.at(9), 2);
  EXPECT_EQ(map.rbegin()->first, 10);
  EXPECT_THROW((void)map.at(11), std::out_of_range);
}

}  // namespace
}  // namespace nimbrel::flat_map_test
