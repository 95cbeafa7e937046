#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>

namespace nimbrel {

// Where the ids of dismissed announcements and update notices are kept. A plain pair of
// functions: copies share whatever the functions share. Never fails: unreadable data loads as
// the empty set, and a failed save keeps the old stored set.
struct SeenIdsStore {
  std::function<std::set<std::string>()> load;
  std::function<void(const std::set<std::string>&)> save;

  // A JSON array of the ids, sorted, compact, in the file at `file`.
  static SeenIdsStore file(const std::filesystem::path& file);
  // The same array in a file named after `key` inside `folder` (a folder the host chooses,
  // which takes the place of a per-user defaults database).
  static SeenIdsStore defaults(const std::filesystem::path& folder, const std::string& key);
  // A fresh in-memory set for each call; nothing is persisted.
  static SeenIdsStore memory();
};

// The file name that keeps `key` inside its folder: letters, digits, "-" and "_" as they
// are, every other byte (and a leading ".") percent-encoded, then ".json".
std::string seenIdsFileName(const std::string& key);

}  // namespace nimbrel
