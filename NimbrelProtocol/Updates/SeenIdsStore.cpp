/*
 * Builds stores for dismissed ids, either as a JSON file or in memory, and turns a key into a file
 * name. A store is two closures: the file kind reads or rewrites the whole set on each call and
 * caches nothing in between, while the memory kind keeps one set that both closures share.
 */
#include "NimbrelProtocol/Updates/SeenIdsStore.hpp"

#include <memory>
#include <vector>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel {
namespace {

constexpr std::uint64_t kSeenFileLimit = 4 << 20;

std::set<std::string> loadSeenIds(const std::filesystem::path& file) {
  const auto bytes = readOutsideFile(file, kSeenFileLimit);
  if (!bytes) return {};
  const auto node = json::parse(*bytes);
  if (!node || !node->is_array()) return {};
  std::set<std::string> ids;
  for (const auto& item : *node) {
    // One item of another type discards the whole list, including the ids already collected.
    if (!item.is_string()) return {};
    ids.insert(item.get<std::string>());
  }
  return ids;
}

void saveSeenIds(const std::filesystem::path& file, const std::set<std::string>& ids) {
  json::Node array = json::Node::array();
  for (const auto& id : ids) array.push_back(id);  // a set iterates in ascending order
  auto bytes = json::write(array, json::Style::wire());
  if (!bytes) return;
  (void)ensureFolder(file.parent_path());
  (void)writeFileAtomically(file, *bytes);
}

}  // namespace

// Escaping "%" as well keeps different keys from sharing a name: "a/b" becomes "a%2Fb.json", while
// the key "a%2Fb" becomes "a%252Fb.json".
std::string seenIdsFileName(const std::string& key) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string name;
  for (size_t i = 0; i < key.size(); ++i) {
    // Where plain char is signed, a byte above 127 would be negative and could not index `hex`.
    const auto c = static_cast<unsigned char>(key[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || (c == '.' && i > 0);
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += hex[c >> 4];
      name += hex[c & 15];
    }
  }
  return name + ".json";
}

SeenIdsStore SeenIdsStore::file(const std::filesystem::path& file) {
  return SeenIdsStore{[file] { return loadSeenIds(file); },
                      [file](const std::set<std::string>& ids) { saveSeenIds(file, ids); }};
}

SeenIdsStore SeenIdsStore::defaults(const std::filesystem::path& folder, const std::string& key) {
  return file(folder / seenIdsFileName(key));
}

SeenIdsStore SeenIdsStore::memory() {
  // Both closures own this set, so it lives as long as either of them or a copy does.
  auto ids = std::make_shared<std::set<std::string>>();
  return SeenIdsStore{[ids] { return *ids; },
                      [ids](const std::set<std::string>& saved) { *ids = saved; }};
}

}  // namespace nimbrel
