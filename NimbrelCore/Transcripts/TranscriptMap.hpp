#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// Claude Code session id to the paths of its transcript files: the main transcript first, then
// the transcripts of its subagents. A map holds an entry per session of every project, so its
// paths are kept one after another in one block of text and an id is a piece of one of its
// paths: beside its text, an entry costs a few numbers and no allocation of its own.
class TranscriptMap {
  struct Piece {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  struct Record {
    Piece id;
    std::uint32_t first = 0;  // its first file in paths_
    std::uint32_t count = 0;
  };

 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The files of one id, in order; views of the map's text, valid while the map is where it
  // was and unchanged.
  class Files {
   public:
    class Iterator {
     public:
      using difference_type = std::ptrdiff_t;
      using value_type = std::string_view;
      Iterator() = default;
      std::string_view operator*() const { return map_->path(at_); }
      Iterator& operator++() {
        ++at_;
        return *this;
      }
      Iterator operator++(int) {
        Iterator before = *this;
        ++at_;
        return before;
      }
      bool operator==(const Iterator& other) const { return at_ == other.at_; }

     private:
      friend class Files;
      Iterator(const TranscriptMap* map, std::size_t at) : map_(map), at_(at) {}
      const TranscriptMap* map_ = nullptr;
      std::size_t at_ = 0;  // in the map's paths
    };

    Files() = default;
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::string_view operator[](std::size_t at) const { return map_->path(first_ + at); }
    Iterator begin() const { return Iterator(map_, first_); }
    Iterator end() const { return Iterator(map_, first_ + count_); }

   private:
    friend class TranscriptMap;
    Files(const TranscriptMap* map, std::uint32_t first, std::uint32_t count)
        : map_(map), first_(first), count_(count) {}
    const TranscriptMap* map_ = nullptr;
    std::uint32_t first_ = 0;
    std::uint32_t count_ = 0;
  };

  struct Entry {
    std::string_view id;
    Files files;
  };

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  // Where the entry of `id` is, npos when the id is not located.
  std::size_t indexOf(std::string_view id) const { return indexOf(id, hashOf(id)); }
  // The same for an id whose hash is known.
  std::size_t indexOf(std::string_view id, std::size_t hash) const;
  static std::size_t hashOf(std::string_view id);
  // Starts bringing into the cache what lookups of ids with these hashes read first, step by
  // step for all of them (see KeyIndex::fetchAhead).
  void fetchAhead(std::span<const std::size_t> hashes) const;
  bool contains(std::string_view id) const { return indexOf(id) != npos; }
  // The entry at `index` (below size()).
  Entry entry(std::size_t index) const;
  // The files of `id`; none when it is not located.
  Files filesOf(std::string_view id) const;

  // The same ids with the same files in the same order, whatever order the entries are in.
  bool operator==(const TranscriptMap& other) const;

  // Makes a map one file at a time.
  class Builder;

 private:
  // An open table of the records by id, at most half full, probed linearly: the record's
  // place plus one (0 for a free slot) and the low bits of its id's hash.
  struct Slot {
    std::uint32_t record = 0;
    std::uint32_t hash = 0;
  };

  std::string_view text(Piece piece) const {
    return std::string_view(text_).substr(piece.at, piece.size);
  }
  std::string_view path(std::size_t at) const { return text(paths_[at]); }
  // The slot that holds `id`, or the free slot where it would go.
  std::size_t slotOf(std::string_view id, std::size_t hash) const;
  void growSlots(std::size_t records);

  std::string text_;
  std::vector<Piece> paths_;
  std::vector<Record> records_;
  std::vector<Slot> slots_;
};

class TranscriptMap::Builder {
 public:
  // Room for `files` files whose paths take `bytes` in all.
  void reserve(std::size_t files, std::size_t bytes);
  // Adds a file to the files of `id`; its path is `pieces` one after another. An id's files
  // come in the order they were added, except those added as `leading`, which come first,
  // the last added first.
  void add(std::string_view id, std::initializer_list<std::string_view> pieces,
           bool leading = false);
  // Adds `files` to those of `id`, in order.
  void add(std::string_view id, const Files& files);
  TranscriptMap finish();

 private:
  struct Added {
    Piece path;
    std::uint32_t record;
    bool leading;
  };
  std::uint32_t recordOf(std::string_view id, Piece path);

  TranscriptMap map_;  // its text and records as they are added
  std::vector<Added> added_;
  std::vector<std::uint32_t> leading_;  // per record
};

}  // namespace nimbrel
