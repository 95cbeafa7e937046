/*
 * Keeps ids and paths as offsets into one block of text and finds an id through an open hash table
 * over the records. While building, add appends a path's text, recordOf finds or makes the id's
 * record and slot, and finish turns the order of adding into one run of paths per id. A lookup
 * hashes the id, probes with slotOf and follows the slot to its record, and fetchAhead touches the
 * same memory early for a batch.
 */
#include "NimbrelCore/Transcripts/TranscriptMap.hpp"

#include <functional>

#include "Platform/Prefault.hpp"

namespace nimbrel {

std::size_t TranscriptMap::hashOf(std::string_view id) {
  return std::hash<std::string_view>{}(id);
}

// Needs a table with a free slot, or the probe for an unknown id would not end; growSlots sees to
// that. With 16 slots a hash of 35 starts at slot 3, goes on to 4 if another id holds it, and
// wraps from 15 to 0.
std::size_t TranscriptMap::slotOf(std::string_view id, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const auto shortHash = static_cast<std::uint32_t>(hash);
  std::size_t at = hash & mask;
  while (slots_[at].record != 0) {
    // The short hash spares most reads of the text, but the text decides, as two ids can share
    // these bits.
    if (slots_[at].hash == shortHash && text(records_[slots_[at].record - 1].id) == id) return at;
    at = (at + 1) & mask;
  }
  return at;
}

void TranscriptMap::growSlots(std::size_t records) {
  // Sizes stay powers of two, which the masks rely on: 8 records fit in 16 slots, a ninth makes it
  // 32.
  std::size_t size = slots_.empty() ? 16 : slots_.size();
  while (size < 2 * records) size *= 2;
  if (size == slots_.size()) return;
  // The low bits of a hash are all a table of this size looks at.
  std::vector<Slot> grown(size);
  const std::size_t mask = size - 1;
  for (const Slot& slot : slots_) {
    if (slot.record == 0) continue;
    std::size_t at = slot.hash & mask;
    while (grown[at].record != 0) at = (at + 1) & mask;
    grown[at] = slot;
  }
  slots_ = std::move(grown);
}

std::size_t TranscriptMap::indexOf(std::string_view id, std::size_t hash) const {
  if (slots_.empty()) return npos;
  const Slot& slot = slots_[slotOf(id, hash)];
  return slot.record == 0 ? npos : slot.record - 1;
}

// Looks at the first slot of each hash only. An id that probing moved further on is still found by
// its lookup, just without the head start.
void TranscriptMap::fetchAhead(std::span<const std::size_t> hashes) const {
  if (slots_.empty()) return;
  const std::size_t mask = slots_.size() - 1;
  for (const std::size_t hash : hashes) __builtin_prefetch(&slots_[hash & mask]);
  for (const std::size_t hash : hashes) {
    if (const std::uint32_t record = slots_[hash & mask].record) {
      __builtin_prefetch(&records_[record - 1]);
    }
  }
  for (const std::size_t hash : hashes) {
    const Slot& slot = slots_[hash & mask];
    if (slot.record != 0 && slot.hash == static_cast<std::uint32_t>(hash)) {
      __builtin_prefetch(text_.data() + records_[slot.record - 1].id.at);
    }
  }
}

TranscriptMap::Entry TranscriptMap::entry(std::size_t index) const {
  const Record& record = records_[index];
  return Entry{text(record.id), Files(this, record.first, record.count)};
}

TranscriptMap::Files TranscriptMap::filesOf(std::string_view id) const {
  const std::size_t index = indexOf(id);
  return index == npos ? Files() : entry(index).files;
}

// Ids are unique within a map, so equal sizes and each id found in `other` mean the same set of
// ids.
bool TranscriptMap::operator==(const TranscriptMap& other) const {
  if (size() != other.size()) return false;
  for (std::size_t index = 0; index < size(); ++index) {
    const Entry mine = entry(index);
    const std::size_t theirs = other.indexOf(mine.id);
    if (theirs == npos) return false;
    const Files files = other.entry(theirs).files;
    if (files.size() != mine.files.size()) return false;
    for (std::size_t at = 0; at < files.size(); ++at) {
      if (files[at] != mine.files[at]) return false;
    }
  }
  return true;
}

void TranscriptMap::Builder::reserve(std::size_t files, std::size_t bytes) {
  // Filled whole at once: the room is mapped in one call rather than a page at a time.
  map_.text_.reserve(map_.text_.size() + bytes);
  prefault(map_.text_.data() + map_.text_.size(), map_.text_.capacity() - map_.text_.size());
  reserveMapped(added_, added_.size() + files);
  reserveMapped(map_.records_, map_.records_.size() + files);
  reserveMapped(leading_, leading_.size() + files);
  map_.growSlots(map_.records_.size() + files);
}

std::uint32_t TranscriptMap::Builder::recordOf(std::string_view id, Piece path) {
  // Grows before the slot is referenced below, as growing replaces the whole table.
  map_.growSlots(map_.records_.size() + 1);
  const std::size_t hash = hashOf(id);
  Slot& slot = map_.slots_[map_.slotOf(id, hash)];
  if (slot.record != 0) return slot.record - 1;
  // The id is nearly always a piece of its first file's path (its name, or its folder's).
  Piece idPiece{0, static_cast<std::uint32_t>(id.size())};
  // For "ab" in "/p/ab.jsonl" the id becomes the two characters at path.at + 3, with no text of
  // its own.
  if (const auto found = map_.text(path).rfind(id); found != std::string_view::npos) {
    idPiece.at = path.at + static_cast<std::uint32_t>(found);
  } else {
    idPiece.at = static_cast<std::uint32_t>(map_.text_.size());
    map_.text_.append(id);
  }
  map_.records_.push_back(Record{idPiece, 0, 0});
  leading_.push_back(0);
  // The size after the push_back is the new record's place plus one, as slots store it.
  slot = Slot{static_cast<std::uint32_t>(map_.records_.size()), static_cast<std::uint32_t>(hash)};
  return slot.record - 1;
}

void TranscriptMap::Builder::add(std::string_view id,
                                 std::initializer_list<std::string_view> pieces, bool leading) {
  const std::size_t at = map_.text_.size();
  for (const std::string_view piece : pieces) map_.text_.append(piece);
  const Piece path{static_cast<std::uint32_t>(at),
                   static_cast<std::uint32_t>(map_.text_.size() - at)};
  const std::uint32_t record = recordOf(id, path);
  added_.push_back(Added{path, record, leading});
  ++map_.records_[record].count;
  if (leading) ++leading_[record];
}

void TranscriptMap::Builder::add(std::string_view id, const Files& files) {
  for (const std::string_view file : files) add(id, {file});
}

// Offsets into the text survive the move, so only the paths need placing. If one id got a, M1, b,
// M2 with M1 and M2 leading, its leading count is 2: M1 goes to place 1, M2 to 0, a to 2 and b to
// 3, giving M2, M1, a, b.
TranscriptMap TranscriptMap::Builder::finish() {
  TranscriptMap map = std::move(map_);
  std::uint32_t next = 0;
  for (Record& record : map.records_) {
    record.first = next;
    next += record.count;
  }
  // Each id's files are laid out side by side: the leading ones from the last added, then the
  // others in order.
  std::vector<std::uint32_t> rest(leading_);
  map.paths_.resize(added_.size());
  for (const Added& file : added_) {
    const std::uint32_t first = map.records_[file.record].first;
    const std::uint32_t at =
        file.leading ? first + --leading_[file.record] : first + rest[file.record]++;
    map.paths_[at] = file.path;
  }
  added_ = {};
  leading_ = {};
  return map;
}

}  // namespace nimbrel
