#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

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

}  // namespace nimbrel
