#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "Platform/Prefault.hpp"

namespace nimbrel {

// Puts each record where an order says, moving each once, in place, with no second buffer of
// records: items[at] takes the record that was at order[at]. `order` is a permutation of the
// positions; it is used up, each position it has filled pointing at itself.
template <class T>
void moveIntoOrder(std::vector<T>& items, std::vector<std::size_t>& order) {
  // Each cycle of the permutation turns once.
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    T held = std::move(items[start]);
    std::size_t at = start;
    for (;;) {
      const std::size_t from = order[at];
      order[at] = at;
      if (from == start) {
        items[at] = std::move(held);
        break;
      }
      items[at] = std::move(items[from]);
      at = from;
    }
  }
}

// Sorts records that are costly to move, keeping equal ones in the order they had, as
// std::stable_sort would. The order is found on their positions, then each record moves once
// (moveIntoOrder); records already in order are left where they are.
template <class T, class Less>
void stableSortByIndex(std::vector<T>& items, Less less) {
  if (std::is_sorted(items.begin(), items.end(), less)) return;
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return less(items[a], items[b]); });
  moveIntoOrder(items, order);
}

// A position and the key it sorts by.
struct KeyedPlace {
  std::uint64_t key;
  std::size_t at;
};

// Sorts places by key, smallest first, equal keys in the order they had: what a stable sort
// gives. Many places are not sorted by comparing them but a sixteen-bit digit of the key at a
// time, the lowest first, each pass keeping the order of the one before; a digit every key
// shares is passed over.
inline void sortByKey(std::vector<KeyedPlace>& places) {
  // Below this many, a sort by comparison costs less than the digits' table.
  constexpr std::size_t kLeastByDigits = 1024;
  if (places.size() < kLeastByDigits) {
    std::stable_sort(places.begin(), places.end(),
                     [](const KeyedPlace& a, const KeyedPlace& b) { return a.key < b.key; });
    return;
  }
  const std::size_t count = places.size();
  std::vector<KeyedPlace> sorted;
  reserveMapped(sorted, count);
  sorted.resize(count);
  constexpr unsigned kDigitBits = 16;
  std::vector<std::size_t> starts(std::size_t{1} << kDigitBits);
  for (unsigned shift = 0; shift < 64; shift += kDigitBits) {
    std::fill(starts.begin(), starts.end(), 0);
    for (const KeyedPlace& place : places) ++starts[(place.key >> shift) & (starts.size() - 1)];
    if (starts[(places.front().key >> shift) & (starts.size() - 1)] == count) continue;
    std::size_t next = 0;
    for (std::size_t& start : starts) next += std::exchange(start, next);
    for (const KeyedPlace& place : places) {
      sorted[starts[(place.key >> shift) & (starts.size() - 1)]++] = place;
    }
    places.swap(sorted);
  }
}

}  // namespace nimbrel
