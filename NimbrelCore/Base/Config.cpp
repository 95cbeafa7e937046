#include "NimbrelCore/Base/Config.hpp"

#include <algorithm>

#include "NimbrelCore/Base/ConfigFile.hpp"
#include "NimbrelCore/Base/JSONFile.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {
namespace fs = std::filesystem;

NIMBREL_JSON_DEFINE(ProfileConfig)
NIMBREL_JSON_DEFINE(AutoActConfig)
NIMBREL_JSON_DEFINE(SystemConfig)
NIMBREL_JSON_DEFINE(Config)

void AutoActConfig::dropTrash() {
  std::erase(cleanTargets, "trash");
}

AutoActSummary AutoActConfig::summary() const {
  return AutoActSummary{enabled, afterSeconds, quitApps, closeIdleClaude, cleanTargets};
}

std::int64_t Config::defaultBridgePort() {
  return Paths::isSideBySide() ? 7434 : 7433;
}

Config Config::load() {
  const fs::path file = Paths::config();
  if (auto loaded = load(file)) return *loaded;
  Config defaults;
  ConfigFile::createIfMissing(file, defaults);
  // Another writer may have won the race to create it: its settings count.
  if (auto created = load(file)) return *created;
  return defaults;
}

std::optional<Config> Config::load(const fs::path& file) {
  auto loaded = JSONFile::load<Config>(file);
  if (!loaded) return std::nullopt;
  return std::move(loaded).value();
}

Status Config::save() const {
  return save(Paths::config());
}

Status Config::save(const fs::path& file) const {
  return JSONFile::save(*this, file, json::Style::enginePretty());
}

RetryMode Config::retryMode(std::string_view profileId) const {
  auto entry = profiles.find(std::string(profileId));
  if (entry != profiles.end() && entry->second.retryMode) return *entry->second.retryMode;
  return defaultRetryMode;
}

UsageAccess Config::usageAccessFor(std::string_view cliProfileId) const {
  auto entry = usageAccess.find(std::string(cliProfileId));
  return entry == usageAccess.end() ? UsageAccess::off : entry->second;
}

void Config::setAccount(const std::string& key, bool hidden) {
  std::erase(hiddenAccounts, key);
  if (hidden) hiddenAccounts.push_back(key);
}

void Config::setRetryMode(const std::string& profileId, RetryMode mode) {
  ProfileConfig entry;
  if (auto old = profiles.find(profileId); old != profiles.end()) {
    entry.name = old->second.name;
    entry.hidden = old->second.hidden;
  }
  entry.retryMode = mode;
  profiles[profileId] = std::move(entry);
}

}  // namespace nimbrel
