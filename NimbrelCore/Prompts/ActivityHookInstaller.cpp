#include "NimbrelCore/Prompts/ActivityHookInstaller.hpp"

#include <array>
#include <string_view>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::ActivityHookInstaller {
namespace {

constexpr std::array<const char*, 7> events{"UserPromptSubmit", "Stop",         "StopFailure",
                                            "SubagentStop",     "Notification", "SessionStart",
                                            "SessionEnd"};

SettingsFile::IsOurs oursAmong(const SettingsFile::Programs& programs) {
  return [&programs](const json::Node& hook) {
    const std::string* command = SettingsFile::commandOf(hook);
    if (!command) return false;
    auto rest = SettingsFile::afterProgram(*command, programs);
    return rest && *rest == " hook-event";
  };
}

}  // namespace

std::string command(const std::string& cli) {
  return SettingsFile::shellQuoted(cli) + " hook-event";
}

bool isInstalled(const std::filesystem::path& settings, const SettingsFile::Programs& programs,
                 const std::optional<std::string>& command) {
  auto root = SettingsFile::load(SettingsFile::realFile(settings));
  if (!root) return false;
  auto hooks = root->find("hooks");
  if (hooks == root->end() || !hooks->is_object()) return false;
  const auto ours = oursAmong(programs);
  for (const char* event : events) {
    auto list = hooks->find(event);
    if (list == hooks->end() || !list->is_array()) return false;
    const json::Node* hook = nullptr;
    if (SettingsFile::countOurs(*list, ours, &hook) != 1) return false;
    if (command && *SettingsFile::commandOf(*hook) != *command) return false;
  }
  return true;
}

Status install(const std::filesystem::path& settings, const std::string& command,
               const SettingsFile::Programs& programs, Date now) {
  const auto real = SettingsFile::realFile(settings);
  if (isInstalled(real, programs, command)) return {};
  const auto ours = oursAmong(programs);
  return SettingsFile::edit(
      real,
      [&](json::Node& root) -> Expected<bool> {
        json::Node hooks = json::Node::object();
        if (auto found = root.find("hooks"); found != root.end()) {
          if (!found->is_object()) {
            return Error{SettingsFile::unreadable("\"hooks\" isn't an object")};
          }
          hooks = *found;
        }
        for (const char* event : events) {
          auto list = hooks.find(event);
          if (list != hooks.end() && !list->is_array()) {
            return Error{
                SettingsFile::unreadable("\"hooks." + std::string(event) + "\" isn't a list")};
          }
        }
        for (const char* event : events) {
          auto found = hooks.find(event);
          json::Node list = SettingsFile::strip(found != hooks.end() ? &*found : nullptr, ours);
          json::Node hook = {
              {"type", "command"}, {"command", command}, {"async", true}, {"timeout", timeout}};
          list.push_back({{"hooks", json::Node::array({std::move(hook)})}});
          hooks[event] = std::move(list);
        }
        root["hooks"] = std::move(hooks);
        return true;
      },
      now);
}

Status remove(const std::filesystem::path& settings, const SettingsFile::Programs& programs,
              Date now) {
  const auto ours = oursAmong(programs);
  return SettingsFile::edit(
      SettingsFile::realFile(settings),
      [&](json::Node& root) -> Expected<bool> {
        return SettingsFile::removeOurs(root, events, ours);
      },
      now);
}

std::vector<std::string> sync(bool on, const std::optional<std::string>& cli,
                              const SettingsFile::Programs& programs,
                              const std::vector<CLIConfigDir>& dirs, Date now) {
  std::vector<std::filesystem::path> settings;
  for (const auto& dir : dirs) settings.push_back(dir.settings());
  const auto realFiles = SettingsFile::files(settings);
  if (realFiles.empty()) return {};
  if (on) {
    if (auto unusable = SettingsFile::unusableProgram(cli)) return {*unusable};
  }
  std::vector<std::string> failures;
  for (const auto& file : realFiles) {
    const Status done =
        on ? install(file, command(*cli), programs, now) : remove(file, programs, now);
    if (!done) failures.push_back(file.string() + ": " + done.error().message);
  }
  return failures;
}

}  // namespace nimbrel::ActivityHookInstaller
