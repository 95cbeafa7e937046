#include "NimbrelCore/Prompts/PromptHookInstaller.hpp"

#include <cmath>

#include "NimbrelCore/Prompts/PromptHook.hpp"
#include "NimbrelCore/Prompts/SettingsFile.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::PromptHookInstaller {
namespace {

constexpr const char* event = "PermissionRequest";

bool isOurs(const json::Node& hook) {
  const std::string* command = SettingsFile::commandOf(hook);
  return command && command->find("nimbrel") != std::string::npos &&
         command->find(" prompt-hook") != std::string::npos;
}

// The event's list in a readable file, or nothing.
std::optional<json::Node> permissionList(const std::filesystem::path& settings) {
  auto root = SettingsFile::load(SettingsFile::realFile(settings));
  if (!root) return std::nullopt;
  auto hooks = root->find("hooks");
  if (hooks == root->end() || !hooks->is_object()) return std::nullopt;
  auto list = hooks->find(event);
  if (list == hooks->end() || !list->is_array()) return std::nullopt;
  return *list;
}

}  // namespace

std::string command(const std::string& cli, const std::string& socket) {
  return SettingsFile::shellQuoted(cli) + " prompt-hook --socket " +
         SettingsFile::shellQuoted(socket) + " --wait " +
         std::to_string(static_cast<int>(PromptHook::holdWait));
}

bool isInstalled(const std::filesystem::path& settings) {
  auto list = permissionList(settings);
  return list && SettingsFile::countOurs(*list, isOurs, nullptr) > 0;
}

bool isCurrent(const std::filesystem::path& settings, const std::string& command) {
  auto list = permissionList(settings);
  if (!list) return false;
  const json::Node* hook = nullptr;
  if (SettingsFile::countOurs(*list, isOurs, &hook) != 1) return false;
  if (*SettingsFile::commandOf(*hook) != command) return false;
  auto timeout = hook->find("timeout");
  return timeout != hook->end() && timeout->is_number() &&
         std::trunc(timeout->get<double>()) == PromptHook::settingsTimeout;
}

Status install(const std::filesystem::path& settings, const std::string& command, Date now) {
  const auto real = SettingsFile::realFile(settings);
  auto root = SettingsFile::load(real);
  if (!root) return root.error();
  json::Node hooks = json::Node::object();
  if (auto found = root->find("hooks"); found != root->end()) {
    if (!found->is_object()) return Error{SettingsFile::unreadable("\"hooks\" isn't an object")};
    hooks = *found;
  }
  const auto listFound = hooks.find(event);
  if (listFound != hooks.end() && !listFound->is_array()) {
    return Error{SettingsFile::unreadable("\"hooks.PermissionRequest\" isn't a list")};
  }
  json::Node list = SettingsFile::strip(listFound != hooks.end() ? &*listFound : nullptr, isOurs);
  json::Node hook = {{"type", "command"},
                     {"command", command},
                     {"timeout", static_cast<std::int64_t>(PromptHook::settingsTimeout)}};
  list.push_back({{"matcher", "*"}, {"hooks", json::Node::array({std::move(hook)})}});
  hooks[event] = std::move(list);
  (*root)["hooks"] = std::move(hooks);
  return SettingsFile::save(*root, real, now);
}

Status remove(const std::filesystem::path& settings, Date now) {
  const auto real = SettingsFile::realFile(settings);
  std::error_code error;
  if (!std::filesystem::exists(real, error) || !isInstalled(settings)) return {};
  auto root = SettingsFile::load(real);
  if (!root) return root.error();
  auto hooks = root->find("hooks");
  if (hooks == root->end() || !hooks->is_object()) return {};
  json::Node list = SettingsFile::strip(&(*hooks)[event], isOurs);
  if (list.empty()) {
    hooks->erase(event);
  } else {
    (*hooks)[event] = std::move(list);
  }
  if (hooks->empty()) root->erase("hooks");
  return SettingsFile::save(*root, real, now);
}

}  // namespace nimbrel::PromptHookInstaller
