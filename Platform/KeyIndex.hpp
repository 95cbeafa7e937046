#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace nimbrel {

// The key of a map's entry.
struct MapEntryKey {
  template <class Entry>
  std::string_view operator()(const Entry& entry) const {
    return entry.first;
  }
};

struct NoMark {};

// An index by key of records kept elsewhere that each hold their key, such as the entries of a
// std::map, which stay where they are while they are in it: an open table of each key's hash and
// a pointer to its record, at most half full, probed linearly. A lookup mostly reads one slot
// and the record it points to, and no node is made per record. `KeyOf` gives a record's key;
// `Mark`, a value kept beside each record's slot, starts as Mark{}.
template <class Record, class KeyOf = MapEntryKey, class Mark = NoMark>
class KeyIndex {
 public:
  std::size_t size() const { return count_; }

  void clear() {
    slots_.clear();
    count_ = 0;
  }

  // Room for `count` records in all without growing.
  void reserve(std::size_t count) {
    std::size_t size = slots_.empty() ? 16 : slots_.size();
    while (size < 2 * count) size *= 2;
    if (size == slots_.size()) return;
    std::vector<Slot> grown(size);
    for (Slot& slot : slots_) {
      if (slot.record != nullptr) grown[freeFrom(grown, slot.hash)] = slot;
    }
    slots_ = std::move(grown);
  }

  static std::size_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // Indexes `record` under its key, unless a record is indexed under that key already; returns
  // the record indexed under it.
  Record* insert(Record& record) {
    const std::string_view key = KeyOf{}(record);
    const std::size_t hash = hashOf(key);
    if (const std::size_t at = placeOf(key, hash); at != none) return slots_[at].record;
    insertNew(record, hash);
    return &record;
  }
  // Indexes `record`, whose key hashes to `hash` and has no record indexed under it yet, with
  // `mark` beside it.
  void insertNew(Record& record, std::size_t hash, Mark mark = Mark{}) {
    reserve(count_ + 1);
    slots_[freeFrom(slots_, hash)] = Slot{&record, static_cast<std::uint32_t>(hash), mark};
    ++count_;
  }

  Record* find(std::string_view key) const { return find(key, hashOf(key)); }
  // The same for a key whose hash is known.
  Record* find(std::string_view key, std::size_t hash) const {
    const std::size_t at = placeOf(key, hash);
    return at == none ? nullptr : slots_[at].record;
  }

  // Starts bringing into the cache what finds of keys with these hashes read first: each key's
  // first slot, then the record it holds, then that record's key, each step for all the keys
  // before the next. The finds that follow then wait on memory about once for the batch rather
  // than once for each key: for keys spread over a table far larger than the cache.
  void fetchAhead(std::span<const std::size_t> hashes) const {
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    for (const std::size_t hash : hashes) __builtin_prefetch(&slots_[hash & mask]);
    for (const std::size_t hash : hashes) {
      if (const Record* record = slots_[hash & mask].record) __builtin_prefetch(record);
    }
    for (const std::size_t hash : hashes) {
      const Slot& slot = slots_[hash & mask];
      if (slot.record != nullptr && slot.hash == static_cast<std::uint32_t>(hash)) {
        __builtin_prefetch(KeyOf{}(*slot.record).data());
      }
    }
  }

  // The mark beside the record indexed under `key`; null when none is.
  Mark* markOf(std::string_view key) { return markOf(key, hashOf(key)); }
  Mark* markOf(std::string_view key, std::size_t hash) {
    const std::size_t at = placeOf(key, hash);
    return at == none ? nullptr : &slots_[at].mark;
  }
  const Mark* markOf(std::string_view key, std::size_t hash) const {
    const std::size_t at = placeOf(key, hash);
    return at == none ? nullptr : &slots_[at].mark;
  }

  // Drops the record indexed under `key`, when one is. The slots after it that it kept from
  // their first choice move back, so that every lookup still meets its record before a free
  // slot.
  void erase(std::string_view key) {
    std::size_t hole = placeOf(key, hashOf(key));
    if (hole == none) return;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = (hole + 1) & mask; slots_[at].record != nullptr; at = (at + 1) & mask) {
      const std::size_t home = slots_[at].hash & mask;
      // The slot may fill the hole unless its first choice lies after the hole, up to itself.
      const bool homeAfterHole =
          hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
      if (homeAfterHole) continue;
      slots_[hole] = slots_[at];
      hole = at;
    }
    slots_[hole] = Slot{};
    --count_;
  }

 private:
  // The low 32 bits of the key's hash are kept: a table never has more slots than they choose
  // from, and a slot with a 32-bit mark beside them takes 16 bytes.
  struct Slot {
    Record* record = nullptr;
    std::uint32_t hash = 0;
    [[no_unique_address]] Mark mark{};
  };

  static std::size_t freeFrom(const std::vector<Slot>& slots, std::size_t hash) {
    const std::size_t mask = slots.size() - 1;
    std::size_t at = hash & mask;
    while (slots[at].record != nullptr) at = (at + 1) & mask;
    return at;
  }

  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  // Where the record indexed under `key` is; none when no record is.
  std::size_t placeOf(std::string_view key, std::size_t hash) const {
    if (slots_.empty()) return none;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.record == nullptr) return none;
      if (slot.hash == static_cast<std::uint32_t>(hash) && KeyOf{}(*slot.record) == key) {
        return at;
      }
    }
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

}  // namespace nimbrel
