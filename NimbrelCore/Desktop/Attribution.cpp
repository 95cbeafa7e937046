/*
 * Keeps a map from chat id to profile id in memory and mirrors it in a JSON file. Construction
 * loads the file and brings old profile ids up to date, record changes the map, and save writes it
 * back. A dirty flag ties them together: load and record raise it when something really changed,
 * and save does nothing while it is down.
 */
#include "NimbrelCore/Desktop/Attribution.hpp"

#include <sys/stat.h>

#include "NimbrelCore/Desktop/ProfileDiscovery.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/SetAside.hpp"

namespace nimbrel {
namespace {

// The map in the file, or nothing when it is not one JSON object of texts.
std::optional<std::map<std::string, std::string>> decode(const std::string& bytes) {
  auto tree = json::parse(bytes);
  if (!tree || !tree->is_object()) return std::nullopt;
  std::map<std::string, std::string> result;
  for (auto it = tree->begin(); it != tree->end(); ++it) {
    // One value that is not a text rejects the whole file, so load never takes over part of a map.
    if (!it.value().is_string()) return std::nullopt;
    result.emplace(it.key(), it.value().get<std::string>());
  }
  return result;
}

}  // namespace

std::filesystem::path Attribution::defaultLocation() {
  return Paths::support() / "attribution.json";
}

Attribution::CanonicalId Attribution::defaultCanonicalId() {
  return [](const std::string& id) { return ProfileDiscovery::canonicalId(id); };
}

Attribution::Attribution() : Attribution(defaultLocation()) {}

Attribution::Attribution(std::filesystem::path file, CanonicalId canonicalId)
    : url_(std::move(file)) {
  load(canonicalId);
}

void Attribution::load(const CanonicalId& canonicalId) {
  struct stat info {};
  // lstat sees a link even when its destination is gone, so such a link goes on to be set aside
  // instead of passing for a missing file.
  if (::lstat(url_.c_str(), &info) != 0) return;
  auto bytes = readWholeFile(url_);
  auto stored = bytes ? decode(*bytes) : std::nullopt;
  if (!stored) {
    (void)setAside(url_);
    return;
  }
  for (auto& [chat, profile] : *stored) {
    std::string canonical = canonicalId(profile);
    if (canonical != profile) {
      profile = std::move(canonical);
      // Only a changed id marks the map dirty, so loading a file that is already up to date causes
      // no write.
      dirty_ = true;
    }
  }
  map_ = std::move(*stored);
}

void Attribution::record(const std::string& chatId, const std::string& profileId) {
  auto found = map_.find(chatId);
  // Recording the same pair again leaves the flag alone, which lets callers report every sighting
  // without making save write each time.
  if (found != map_.end() && found->second == profileId) return;
  map_[chatId] = profileId;
  dirty_ = true;
}

Status Attribution::save() {
  if (!dirty_) return Status::success();
  json::Node tree = json::Node::object();
  for (const auto& [chat, profile] : map_) tree[chat] = profile;
  auto bytes = json::write(tree, json::Style::engineCompact());
  if (!bytes) return Error{"Couldn't save " + url_.string() + ": " + bytes.error().message};
  Status written = writeFileAtomically(url_, *bytes, 0600);
  if (!written) return written;
  // Cleared only after the write succeeded; both error returns above leave it set.
  dirty_ = false;
  return Status::success();
}

}  // namespace nimbrel
