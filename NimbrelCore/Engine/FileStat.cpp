/*
 * Looks up size, modification time and kind of a path, and while a Memo is alive on the calling
 * thread remembers what it found, failures included. Lookups go through getIn, which asks the
 * thread's innermost memo first and the file system only for a path not yet in it. The memo is an
 * open-addressed hash table whose slots point at entries placed in memory_, with the path's bytes
 * stored right behind the entry.
 */
#include "NimbrelCore/Engine/FileStat.hpp"

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <new>

#include "NimbrelProtocol/Numeric.hpp"

namespace nimbrel {
namespace {

// One per thread: a worker thread does not see the memo of the thread that gave it work.
thread_local FileStat::Memo* currentMemo = nullptr;

FileStat fromStat(const struct stat& info) {
  FileStat result;
  // st_size is signed, so a negative size must become 0 here; cast as it is, -1 would turn into
  // the largest 64-bit number.
  result.size = info.st_size < 1 ? 0 : static_cast<std::uint64_t>(info.st_size);
  // A time no calendar here can show reads as no time at all.
  result.mtime = dateInRange(static_cast<double>(info.st_mtim.tv_sec) +
                             static_cast<double>(info.st_mtim.tv_nsec) / 1e9)
                     .value_or(Date::distantPast());
  result.isDir = S_ISDIR(info.st_mode);
  return result;
}

std::optional<FileStat> examine(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return fromStat(info);
}

std::optional<FileStat> examineIn(int folder, const char* name, const std::string& path) {
  if (folder < 0) return examine(path);
  struct stat info {};
  // With flags 0 a symbolic link is followed, just as stat does in examine, so both ways give the
  // same answer.
  if (::fstatat(folder, name, &info, 0) != 0) return std::nullopt;
  return fromStat(info);
}

}  // namespace

// Memos nest: the new one hides the outer one until its destructor puts it back. They must
// therefore end in reverse order, on the thread that made them.
FileStat::Memo::Memo() : outer_(currentMemo) {
  currentMemo = this;
}

FileStat::Memo::~Memo() {
  currentMemo = outer_;
}

std::optional<FileStat> FileStat::get(const std::string& path) {
  return getIn(-1, path.c_str(), path);
}

// The path's bytes start directly after the struct, without a terminating zero, so path() is valid
// only for an entry that keep has laid out.
struct FileStat::Memo::Entry {
  std::optional<FileStat> found;
  std::size_t length;
  std::string_view path() const { return {reinterpret_cast<const char*>(this + 1), length}; }
};

const FileStat::Memo::Entry* FileStat::Memo::find(std::string_view path, std::size_t hash) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  // The mask stands in for a remainder, which needs a power-of-two table: with 64 slots, hash 130
  // starts at 130 & 63 = 2. The loop ends because reserve leaves empty slots.
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.entry == nullptr) return nullptr;
    if (slot.hash == hash && slot.entry->path() == path) return slot.entry;
  }
}

void FileStat::Memo::place(std::vector<Slot>& slots, Slot slot) {
  const std::size_t mask = slots.size() - 1;
  std::size_t at = slot.hash & mask;
  while (slots[at].entry != nullptr) at = (at + 1) & mask;
  slots[at] = slot;
}

void FileStat::Memo::reserve(std::size_t count) {
  // At most half full, so that a lookup mostly ends at its first or second slot.
  std::size_t size = slots_.empty() ? 64 : slots_.size();
  while (size < 2 * count) size *= 2;
  if (size == slots_.size()) return;
  std::vector<Slot> grown(size);
  // Just the slots move; the entries stay where they are, so pointers to them hold across growth.
  for (const Slot& slot : slots_) {
    if (slot.entry != nullptr) place(grown, slot);
  }
  slots_ = std::move(grown);
}

std::optional<FileStat> FileStat::Memo::keep(std::string_view path, std::size_t hash,
                                             std::optional<FileStat> found) {
  // Comes before place, which needs a table that exists and has an empty slot. The 33rd path asks
  // for 66 slots, so 64 grows to 128.
  reserve(count_ + 1);
  void* room = memory_.allocate(sizeof(Entry) + path.size(), alignof(Entry));
  auto* entry = new (room) Entry{found, path.size()};
  std::memcpy(entry + 1, path.data(), path.size());
  place(slots_, Slot{hash, entry});
  ++count_;
  return found;
}

std::optional<FileStat> FileStat::getIn(int folder, const char* name, const std::string& path) {
  if (!currentMemo) return examineIn(folder, name, path);
  const std::size_t hash = std::hash<std::string_view>{}(path);
  // The key is path alone, so folder and name must lead to the same file. A remembered failure is
  // also returned here, without a new look.
  if (const auto* known = currentMemo->find(path, hash)) return known->found;
  return currentMemo->keep(path, hash, examineIn(folder, name, path));
}

std::optional<FileStat> FileStat::remember(const std::string& path, std::optional<FileStat> found) {
  if (!currentMemo) return found;
  const std::size_t hash = std::hash<std::string_view>{}(path);
  // The first answer for a path wins; a different one handed in later is dropped.
  if (const auto* known = currentMemo->find(path, hash)) return known->found;
  return currentMemo->keep(path, hash, found);
}

void FileStat::expect(std::size_t paths) {
  if (currentMemo) currentMemo->reserve(currentMemo->count_ + paths);
}

}  // namespace nimbrel
