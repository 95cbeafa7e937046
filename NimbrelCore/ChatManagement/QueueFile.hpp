#pragma once

// A queue kept as one JSON file holding a single list, which several processes change under
// one lock file. The chat-move and chat-edit queues are both kept this way.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/FileLock.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/SetAside.hpp"

namespace nimbrel::queue_file {

// The list as stored, or none when the file is missing, unreadable or undecodable.
template <class File, class Item>
std::vector<Item> read(const std::filesystem::path& url, std::vector<Item> File::*list) {
  auto bytes = readWholeFile(url);
  if (!bytes) return {};
  auto decoded = json::decode<File>(*bytes);
  return decoded ? std::move((*decoded).*list) : std::vector<Item>{};
}

// Drops the oldest finished items beyond `kept`, by position: an unfinished item is never
// dropped, even one that shares an id with a finished one.
template <class Item, class IsFinished>
void pruneFinished(std::vector<Item>& items, std::size_t kept, IsFinished isFinished) {
  const auto finished =
      static_cast<std::size_t>(std::count_if(items.begin(), items.end(), isFinished));
  if (finished <= kept) return;
  std::size_t excess = finished - kept;
  std::vector<Item> left;
  left.reserve(items.size() - excess);
  for (auto& item : items) {
    if (excess > 0 && isFinished(item)) {
      --excess;
      continue;
    }
    left.push_back(std::move(item));
  }
  items = std::move(left);
}

// Reads the list under the lock, lets `change` edit it, prunes finished items and writes it
// back atomically (0600). A file that cannot be read is never replaced; one that does not
// decode is set aside first. False when nothing was saved; `change` runs either way.
template <class File, class Item, class Change, class IsFinished>
bool update(const std::filesystem::path& url, std::vector<Item> File::*list, std::size_t kept,
            IsFinished isFinished, Change&& change) {
  auto lock = FileLock::acquire(lockPathFor(url));  // without it, go on unlocked
  std::vector<Item> items;
  bool writable = true;
  std::error_code error;
  if (std::filesystem::exists(std::filesystem::symlink_status(url, error))) {
    auto bytes = readWholeFile(url);
    if (!bytes) {
      writable = false;  // unreadable: never replaced
    } else if (auto decoded = json::decode<File>(*bytes)) {
      items = std::move((*decoded).*list);
    } else if (!setAside(url)) {
      writable = false;
    }
  }
  change(items);
  if (!writable) return false;
  pruneFinished(items, kept, isFinished);
  File file;
  file.*list = std::move(items);
  auto text = json::encode(file, json::Style::enginePretty());
  if (!text) return false;
  return writeFileAtomically(url, *text, 0600).ok();
}

// Runs `run(item, items)` on each item that `due` picks, in list order, one item per call of
// `update` (the locked read-modify-write), so the list is saved after each. An item is tried once
// (known by its id), even when its new state could not be saved.
template <class Item, class Update, class Due, class Run>
void runEach(Update&& update, Due&& due, Run&& run) {
  std::set<std::string> tried;
  for (bool more = true; more;) {
    more = false;
    (void)update([&](std::vector<Item>& items) {
      for (auto& item : items) {
        if (!due(item) || !tried.insert(item.id).second) continue;
        more = true;
        run(item, items);
        return;
      }
    });
  }
}

}  // namespace nimbrel::queue_file
