#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::bridge {

// The file behind one of the bridge's small stores (queued replies, drafts, scheduled
// continues), or none for a store kept in memory only. A file that exists but cannot be read or
// decoded is set aside before the first save replaces it, so its content is never lost.
// Not thread-safe: the store's own lock covers it.
class StoreFile {
 public:
  explicit StoreFile(std::optional<std::filesystem::path> file);

  // The file's bytes; nothing when there is no file or it cannot be read (then kept aside).
  std::optional<std::string> load();
  // The bytes loaded could not be decoded: keep the file for setting aside.
  void markUnreadable() { unreadable_ = true; }
  // Writes the bytes atomically, 0600 from creation, in a 0700 folder made when missing.
  // Failures are ignored: the store keeps its change in memory.
  void save(std::string_view bytes);

  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  std::optional<std::filesystem::path> file_;
  bool unreadable_ = false;
};

}  // namespace nimbrel::bridge
