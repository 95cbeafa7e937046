#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace nimbrel {

// An ordered map held as one vector of pairs sorted by key: for the many small maps a process
// keeps by the hundred thousand (a node per entry costs more than the entry), filled mostly in
// key order. A key added after the last one goes at the end without a search; any other is put
// in its place. A key is not to be changed through an iterator.
template <class K, class V>
class FlatMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;
  using const_reverse_iterator = typename std::vector<value_type>::const_reverse_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_reverse_iterator rbegin() const { return entries_.rbegin(); }
  const_reverse_iterator rend() const { return entries_.rend(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

  iterator lower_bound(const K& key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key, keyBelow);
  }
  const_iterator lower_bound(const K& key) const {
    return std::lower_bound(entries_.begin(), entries_.end(), key, keyBelow);
  }
  iterator find(const K& key) {
    auto at = lower_bound(key);
    return at != end() && at->first == key ? at : end();
  }
  const_iterator find(const K& key) const {
    auto at = lower_bound(key);
    return at != end() && at->first == key ? at : end();
  }
  bool contains(const K& key) const { return find(key) != end(); }
  const V& at(const K& key) const {
    auto found = find(key);
    if (found == end()) throw std::out_of_range("FlatMap::at: no such key");
    return found->second;
  }

  // The key's value, made first (as V{}) when the map has none.
  V& operator[](const K& key) { return emplace(key, V{}).first->second; }
  // Adds the entry unless the key is there already, which keeps its value.
  std::pair<iterator, bool> emplace(K key, V value) {
    if (entries_.empty() || entries_.back().first < key) {
      entries_.emplace_back(std::move(key), std::move(value));
      return {std::prev(entries_.end()), true};
    }
    auto at = lower_bound(key);
    if (at != end() && at->first == key) return {at, false};
    return {entries_.emplace(at, std::move(key), std::move(value)), true};
  }
  // The same; the hint is not needed.
  iterator emplace_hint(const_iterator, K key, V value) {
    return emplace(std::move(key), std::move(value)).first;
  }
  iterator erase(const_iterator first, const_iterator last) { return entries_.erase(first, last); }

  bool operator==(const FlatMap&) const = default;

 private:
  static bool keyBelow(const value_type& entry, const K& key) { return entry.first < key; }

  std::vector<value_type> entries_;
};

}  // namespace nimbrel
