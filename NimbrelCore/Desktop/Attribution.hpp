#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "Platform/Expected.hpp"

namespace nimbrel {

// Which desktop profile each desktop chat was last seen running in, kept in attribution.json
// (one JSON object: chat id to profile id). No lock: one owner uses it from one thread.
class Attribution {
 public:
  using CanonicalId = std::function<std::string(const std::string&)>;

  // attribution.json in the support folder.
  static std::filesystem::path defaultLocation();

  // Loads the file. A missing file is an empty map; one that cannot be read or is not an
  // object of texts is set aside and the map starts empty. Profile ids that name a profile
  // folder now linked to another are replaced by that one's id, to be written at next save.
  Attribution();
  explicit Attribution(std::filesystem::path file, CanonicalId canonicalId = defaultCanonicalId());

  void record(const std::string& chatId, const std::string& profileId);
  const std::map<std::string, std::string>& map() const { return map_; }
  bool dirty() const { return dirty_; }
  const std::filesystem::path& url() const { return url_; }

  // Writes the file atomically when the map changed since the last load or save. A write that
  // fails leaves the store dirty, so the next save tries again.
  Status save();

 private:
  static CanonicalId defaultCanonicalId();
  void load(const CanonicalId& canonicalId);

  std::map<std::string, std::string> map_;
  bool dirty_ = false;
  std::filesystem::path url_;
};

}  // namespace nimbrel
