#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/KeyIndex.hpp"

namespace nimbrel {

// Values by text (paths, ids), read as a map of string keys: the keys side by side in large
// blocks, the entries one after another in blocks of their own, each where it was put, found by
// one hash of the key. It iterates in the order the entries were added; an erase moves the last
// entry into the erased one's place (the only entry that moves), and writers of it sort its
// keys.
template <class V>
class TextTable {
 public:
  static constexpr bool isStringMap = true;
  static constexpr bool keysInOrder = false;

  using key_type = std::string_view;
  using mapped_type = V;
  struct value_type {
    std::string_view first;
    V second;
  };

 private:
  template <class Table, class Entry>
  class Iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = TextTable::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = Entry*;
    using reference = Entry&;

    Iterator() = default;
    Iterator(Table* table, std::size_t place) : table_(table), place_(place) {}
    // A mutable iterator gives a constant one.
    template <class OtherTable, class OtherEntry>
    Iterator(const Iterator<OtherTable, OtherEntry>& other)
        : table_(other.table_), place_(other.place_) {}

    reference operator*() const { return table_->entryAt(place_); }
    pointer operator->() const { return &table_->entryAt(place_); }
    Iterator& operator++() {
      ++place_;
      return *this;
    }
    Iterator operator++(int) { return Iterator(table_, place_++); }
    Iterator& operator--() {
      --place_;
      return *this;
    }
    Iterator operator--(int) { return Iterator(table_, place_--); }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.place_ == b.place_; }

   private:
    template <class, class>
    friend class Iterator;
    Table* table_ = nullptr;
    std::size_t place_ = 0;
  };

 public:
  using iterator = Iterator<TextTable, value_type>;
  using const_iterator = Iterator<const TextTable, const value_type>;

  TextTable() = default;
  TextTable(const TextTable& other) { *this = other; }
  TextTable& operator=(const TextTable& other) {
    if (this == &other) return *this;
    clear();
    index_.reserve(other.size());
    for (const auto& [key, value] : other) emplace(key, value);
    return *this;
  }
  // The blocks and the index move as they are: every entry stays where it was, and the table
  // moved from is left empty.
  TextTable(TextTable&& other) noexcept { *this = std::move(other); }
  TextTable& operator=(TextTable&& other) noexcept {
    if (this == &other) return *this;
    keyBlocks_ = std::move(other.keyBlocks_);
    room_ = other.room_;
    keyBytes_ = other.keyBytes_;
    erasedKeyBytes_ = other.erasedKeyBytes_;
    entryBlocks_ = std::move(other.entryBlocks_);
    size_ = other.size_;
    index_ = std::move(other.index_);
    other.clear();
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  void clear() {
    index_.clear();
    entryBlocks_.clear();
    size_ = 0;
    keyBlocks_.clear();
    room_ = {};
    keyBytes_ = 0;
    erasedKeyBytes_ = 0;
  }
  void reserve(std::size_t count) { index_.reserve(count); }

  iterator find(std::string_view key) {
    const std::uint32_t* place = index_.markOf(key, Index::hashOf(key));
    return place != nullptr ? iterator(this, *place) : end();
  }
  const_iterator find(std::string_view key) const { return find(key, hashOf(key)); }
  // The same for a key whose hash is known.
  const_iterator find(std::string_view key, std::size_t hash) const {
    const std::uint32_t* place = std::as_const(index_).markOf(key, hash);
    return place != nullptr ? const_iterator(this, *place) : end();
  }
  static std::size_t hashOf(std::string_view key) { return Index::hashOf(key); }
  // See KeyIndex::fetchAhead.
  void fetchAhead(std::span<const std::size_t> hashes) const { index_.fetchAhead(hashes); }
  std::size_t count(std::string_view key) const { return index_.find(key) != nullptr ? 1 : 0; }
  V& at(std::string_view key) { return entryOf(key).second; }
  const V& at(std::string_view key) const { return const_cast<TextTable&>(*this).at(key); }
  V& operator[](std::string_view key) { return emplace(key, V{}).first->second; }

  // Adds `value` under `key` unless an entry is there already, which stays.
  template <class Value>
  std::pair<iterator, bool> emplace(std::string_view key, Value&& value) {
    const std::size_t hash = Index::hashOf(key);
    if (const std::uint32_t* place = index_.markOf(key, hash)) {
      return {iterator(this, *place), false};
    }
    if (size_ == entryBlocks_.size() * kPerBlock) {
      entryBlocks_.push_back(std::make_unique<value_type[]>(kPerBlock));
    }
    const std::size_t place = size_++;
    value_type& entry = entryAt(place);
    entry.first = keep(key);
    entry.second = V(std::forward<Value>(value));
    index_.insertNew(entry, hash, static_cast<std::uint32_t>(place));
    return {iterator(this, place), true};
  }
  // The same; entries always go at the end.
  template <class Value>
  iterator emplace_hint(const_iterator, std::string_view key, Value&& value) {
    return emplace(key, std::forward<Value>(value)).first;
  }

  // Erases the entries `drop` is true for; returns how many went.
  template <class Drop>
  friend std::size_t erase_if(TextTable& table, Drop drop) {
    std::size_t erased = 0;
    for (std::size_t place = 0; place < table.size_;) {
      if (drop(std::as_const(table.entryAt(place)))) {
        table.eraseAt(place);
        ++erased;
      } else {
        ++place;
      }
    }
    table.letGoOfRoomLeft();
    return erased;
  }

  // The same keys with equal values, whatever the order.
  friend bool operator==(const TextTable& a, const TextTable& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
      const auto other = b.find(key);
      if (other == b.end() || !(other->second == value)) return false;
    }
    return true;
  }

 private:
  struct KeyOf {
    std::string_view operator()(const value_type& entry) const { return entry.first; }
  };
  // Each entry's place beside it in the index.
  using Index = KeyIndex<value_type, KeyOf, std::uint32_t>;
  static constexpr std::size_t kKeyBlock = 64 << 10;
  static constexpr std::size_t kPerBlock = 256;

  value_type& entryAt(std::size_t place) {
    return entryBlocks_[place / kPerBlock][place % kPerBlock];
  }
  const value_type& entryAt(std::size_t place) const {
    return entryBlocks_[place / kPerBlock][place % kPerBlock];
  }
  value_type& entryOf(std::string_view key) {
    value_type* entry = index_.find(key);
    if (entry == nullptr) throw std::out_of_range("no entry for the key");
    return *entry;
  }

  // A copy of `key` in the key blocks, where it stays until the table is cleared or its keys
  // are compacted.
  std::string_view keep(std::string_view key) {
    keyBytes_ += key.size();
    if (key.empty()) return {};
    if (room_.size() < key.size()) {
      const std::size_t bytes = std::max(kKeyBlock, key.size());
      keyBlocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
      room_ = {keyBlocks_.back().get(), bytes};
    }
    char* at = room_.data();
    std::memcpy(at, key.data(), key.size());
    room_ = room_.subspan(key.size());
    return {at, key.size()};
  }

  void eraseAt(std::size_t place) {
    value_type& erased = entryAt(place);
    index_.erase(erased.first);
    erasedKeyBytes_ += erased.first.size();
    keyBytes_ -= erased.first.size();
    const std::size_t last = size_ - 1;
    if (place != last) {
      value_type& moved = entryAt(last);
      index_.erase(moved.first);
      erased = std::move(moved);
      index_.insertNew(erased, Index::hashOf(erased.first), static_cast<std::uint32_t>(place));
    }
    entryAt(last) = value_type{};  // what it held goes now
    --size_;
  }

  // Blocks of entries past the last, but one, are let go; once erased keys take more room than
  // the kept ones, the kept ones are copied into new blocks and the old ones let go (the index
  // finds entries by their place, which stays).
  void letGoOfRoomLeft() {
    while (entryBlocks_.size() * kPerBlock >= size_ + 2 * kPerBlock) entryBlocks_.pop_back();
    if (erasedKeyBytes_ <= keyBytes_ || erasedKeyBytes_ < kKeyBlock) return;
    std::vector<std::unique_ptr<char[]>> old = std::move(keyBlocks_);
    keyBlocks_.clear();
    room_ = {};
    keyBytes_ = 0;
    erasedKeyBytes_ = 0;
    for (std::size_t place = 0; place < size_; ++place) {
      value_type& entry = entryAt(place);
      entry.first = keep(entry.first);
    }
  }

  std::vector<std::unique_ptr<char[]>> keyBlocks_;
  std::span<char> room_;  // what is left of the last key block
  std::size_t keyBytes_ = 0;
  std::size_t erasedKeyBytes_ = 0;
  std::vector<std::unique_ptr<value_type[]>> entryBlocks_;  // kPerBlock entries each
  std::size_t size_ = 0;
  Index index_;
};

}  // namespace nimbrel
