#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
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
// blocks, the values one after another, each where it was put, found by one hash of the key.
// It iterates in the order the entries were added; an erase moves the last entry into the
// erased one's place (the only entry that moves), and writers of it sort its keys.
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
  struct Slot {
    value_type entry;
    std::size_t place = 0;  // in slots_
  };
  using Slots = std::deque<Slot>;

  template <class SlotIterator, class Entry>
  class Iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = TextTable::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = Entry*;
    using reference = Entry&;

    Iterator() = default;
    explicit Iterator(SlotIterator at) : at_(at) {}
    // A mutable iterator gives a constant one.
    template <class Other, class OtherEntry>
    Iterator(const Iterator<Other, OtherEntry>& other) : at_(other.at_) {}

    reference operator*() const { return at_->entry; }
    pointer operator->() const { return &at_->entry; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) { return Iterator(at_++); }
    Iterator& operator--() {
      --at_;
      return *this;
    }
    Iterator operator--(int) { return Iterator(at_--); }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

   private:
    template <class, class>
    friend class Iterator;
    friend class TextTable;
    SlotIterator at_{};
  };

 public:
  using iterator = Iterator<typename Slots::iterator, value_type>;
  using const_iterator = Iterator<typename Slots::const_iterator, const value_type>;

  TextTable() = default;
  TextTable(const TextTable& other) { *this = other; }
  TextTable& operator=(const TextTable& other) {
    if (this == &other) return *this;
    clear();
    index_.reserve(other.size());
    for (const auto& [path, value] : other) emplace(path, value);
    return *this;
  }
  // The blocks, slots and index move as they are: every entry stays where it was, and the
  // table moved from is left empty.
  TextTable(TextTable&& other) noexcept { *this = std::move(other); }
  TextTable& operator=(TextTable&& other) noexcept {
    if (this == &other) return *this;
    blocks_ = std::move(other.blocks_);
    room_ = other.room_;
    pathBytes_ = other.pathBytes_;
    erasedBytes_ = other.erasedBytes_;
    slots_ = std::move(other.slots_);
    index_ = std::move(other.index_);
    other.clear();
    return *this;
  }

  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  iterator begin() { return iterator(slots_.begin()); }
  iterator end() { return iterator(slots_.end()); }
  const_iterator begin() const { return const_iterator(slots_.begin()); }
  const_iterator end() const { return const_iterator(slots_.end()); }

  void clear() {
    index_.clear();
    slots_.clear();
    blocks_.clear();
    room_ = {};
    pathBytes_ = 0;
    erasedBytes_ = 0;
  }
  void reserve(std::size_t count) { index_.reserve(count); }

  iterator find(std::string_view path) { return iteratorOf(index_.find(path)); }
  const_iterator find(std::string_view path) const { return iteratorOf(index_.find(path)); }
  std::size_t count(std::string_view path) const { return index_.find(path) != nullptr ? 1 : 0; }
  V& at(std::string_view path) { return entryAt(path).second; }
  const V& at(std::string_view path) const { return const_cast<TextTable&>(*this).at(path); }
  V& operator[](std::string_view path) { return emplace(path, V{}).first->second; }

  // Adds `value` under the key `path` unless an entry is there already, which stays.
  template <class Value>
  std::pair<iterator, bool> emplace(std::string_view path, Value&& value) {
    const std::size_t hash = Index::hashOf(path);
    if (Slot* found = index_.find(path, hash)) return {slotIterator(*found), false};
    Slot& slot = slots_.emplace_back(Slot{{keep(path), V(std::forward<Value>(value))}, 0});
    slot.place = slots_.size() - 1;
    index_.insertNew(slot, hash);
    return {slotIterator(slot), true};
  }
  // The same; entries always go at the end.
  template <class Value>
  iterator emplace_hint(const_iterator, std::string_view path, Value&& value) {
    return emplace(path, std::forward<Value>(value)).first;
  }

  // Erases the entries `drop` is true for; returns how many went.
  template <class Drop>
  friend std::size_t erase_if(TextTable& table, Drop drop) {
    std::size_t erased = 0;
    for (std::size_t place = 0; place < table.slots_.size();) {
      if (drop(std::as_const(table.slots_[place].entry))) {
        table.eraseAt(place);
        ++erased;
      } else {
        ++place;
      }
    }
    table.compactIfWasteful();
    return erased;
  }

  // The same paths with equal values, whatever the order.
  friend bool operator==(const TextTable& a, const TextTable& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [path, value] : a) {
      const auto other = b.find(path);
      if (other == b.end() || !(other->second == value)) return false;
    }
    return true;
  }

 private:
  struct PathOf {
    std::string_view operator()(const Slot& slot) const { return slot.entry.first; }
  };
  using Index = KeyIndex<Slot, PathOf>;
  static constexpr std::size_t kBlock = 64 << 10;

  iterator slotIterator(Slot& slot) {
    return iterator(slots_.begin() + static_cast<std::ptrdiff_t>(slot.place));
  }
  iterator iteratorOf(Slot* slot) { return slot != nullptr ? slotIterator(*slot) : end(); }
  const_iterator iteratorOf(Slot* slot) const {
    return slot != nullptr
               ? const_iterator(slots_.begin() + static_cast<std::ptrdiff_t>(slot->place))
               : end();
  }
  value_type& entryAt(std::string_view path) {
    Slot* slot = index_.find(path);
    if (slot == nullptr) throw std::out_of_range("no entry for the path");
    return slot->entry;
  }

  // A copy of the key `path` in the blocks, where it stays until the table is cleared or
  // compacted.
  std::string_view keep(std::string_view path) {
    pathBytes_ += path.size();
    if (path.empty()) return {};
    if (room_.size() < path.size()) {
      const std::size_t bytes = std::max(kBlock, path.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
      room_ = {blocks_.back().get(), bytes};
    }
    char* at = room_.data();
    std::memcpy(at, path.data(), path.size());
    room_ = room_.subspan(path.size());
    return {at, path.size()};
  }

  void eraseAt(std::size_t place) {
    Slot& erased = slots_[place];
    index_.erase(erased.entry.first);
    erasedBytes_ += erased.entry.first.size();
    pathBytes_ -= erased.entry.first.size();
    const std::size_t last = slots_.size() - 1;
    if (place != last) {
      Slot& moved = slots_[last];
      index_.erase(moved.entry.first);
      erased.entry = std::move(moved.entry);
      index_.insertNew(erased, Index::hashOf(erased.entry.first));
    }
    slots_.pop_back();
  }

  // Once erased keys take more room than the kept ones, the kept ones are copied into new
  // blocks and the old ones let go. The index stays: it finds entries by their place.
  void compactIfWasteful() {
    if (erasedBytes_ <= pathBytes_ || erasedBytes_ < kBlock) return;
    std::vector<std::unique_ptr<char[]>> old = std::move(blocks_);
    blocks_.clear();
    room_ = {};
    pathBytes_ = 0;
    erasedBytes_ = 0;
    for (Slot& slot : slots_) slot.entry.first = keep(slot.entry.first);
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::span<char> room_;  // what is left of the last block
  std::size_t pathBytes_ = 0;
  std::size_t erasedBytes_ = 0;
  Slots slots_;
  Index index_;
};

}  // namespace nimbrel
