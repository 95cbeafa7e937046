/*
 * Adds, checks and removes the permission hook entry in a Claude Code settings file. command()
 * writes the command line and oursAmong() recognises that same shape again, so the two must change
 * together. The other functions rest on that recognition to tell this program's entries from other
 * hooks, and both edits go through SettingsFile::edit.
 */
#include "NimbrelCore/Prompts/PromptHookInstaller.hpp"

#include <cmath>

#include "NimbrelCore/Prompts/PromptHook.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::PromptHookInstaller {
namespace {

constexpr const char* event = "PermissionRequest";

// The cast to int gives " --wait 14400"; to_string on the double would add decimals, and the text
// must match exactly in oursAmong().
std::string waitArgument() {
  return " --wait " + std::to_string(static_cast<int>(PromptHook::holdWait));
}

// The returned test keeps a reference to `programs`, so it must not outlive that argument.
SettingsFile::IsOurs oursAmong(const SettingsFile::Programs& programs) {
  return [&programs](const json::Node& hook) {
    const std::string* command = SettingsFile::commandOf(hook);
    if (!command) return false;
    // A command is ours when a known program is followed by the subcommand, a quoted socket path
    // and exactly the current wait argument. Any socket path will do, but a different wait or
    // extra text at the end makes it foreign.
    auto rest = SettingsFile::afterProgram(*command, programs);
    constexpr std::string_view socket = " prompt-hook --socket ";
    if (!rest || !rest->starts_with(socket)) return false;
    auto afterSocket = SettingsFile::quoted(rest->substr(socket.size()));
    return afterSocket && afterSocket->second == waitArgument();
  };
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
         SettingsFile::shellQuoted(socket) + waitArgument();
}

bool isInstalled(const std::filesystem::path& settings, const SettingsFile::Programs& programs) {
  auto list = permissionList(settings);
  return list && SettingsFile::countOurs(*list, oursAmong(programs), nullptr) > 0;
}

bool isCurrent(const std::filesystem::path& settings, const std::string& command,
               const SettingsFile::Programs& programs) {
  auto list = permissionList(settings);
  if (!list) return false;
  const json::Node* hook = nullptr;
  // Two matching entries count as not current, just like none. `hook` points into `list`, which
  // has to stay alive for the checks below.
  if (SettingsFile::countOurs(*list, oursAmong(programs), &hook) != 1) return false;
  // commandOf can be dereferenced unchecked, because an entry without a command never passes the
  // test in oursAmong().
  if (*SettingsFile::commandOf(*hook) != command) return false;
  auto timeout = hook->find("timeout");
  return timeout != hook->end() && timeout->is_number() &&
         std::trunc(timeout->get<double>()) == PromptHook::settingsTimeout;
}

// Running this again leaves one entry instead of adding another, as strip takes out the earlier
// ones before the new one is appended. `hooks` is a working copy that goes back into the root only
// at the end, so both error returns leave the root untouched.
Status install(const std::filesystem::path& settings, const std::string& command,
               const SettingsFile::Programs& programs, Date now) {
  const auto ours = oursAmong(programs);
  return SettingsFile::edit(
      SettingsFile::realFile(settings),
      [&](json::Node& root) -> Expected<bool> {
        json::Node hooks = json::Node::object();
        if (auto found = root.find("hooks"); found != root.end()) {
          if (!found->is_object()) {
            return Error{SettingsFile::unreadable("\"hooks\" isn't an object")};
          }
          hooks = *found;
        }
        const auto listFound = hooks.find(event);
        if (listFound != hooks.end() && !listFound->is_array()) {
          return Error{SettingsFile::unreadable("\"hooks.PermissionRequest\" isn't a list")};
        }
        // A missing list is passed as null, and the new entry is then appended to whatever strip
        // returns for it. The iterator is still valid, since `hooks` isn't changed until the list
        // is stored.
        json::Node list =
            SettingsFile::strip(listFound != hooks.end() ? &*listFound : nullptr, ours);
        // The timeout of 14430 seconds exceeds the 14400 of the wait argument plus the 5 the hook
        // adds, so the hook gives up by itself before Claude Code ends it.
        json::Node hook = {{"type", "command"},
                           {"command", command},
                           {"timeout", static_cast<std::int64_t>(PromptHook::settingsTimeout)}};
        // The matcher "*" makes the entry apply to every tool.
        list.push_back({{"matcher", "*"}, {"hooks", json::Node::array({std::move(hook)})}});
        hooks[event] = std::move(list);
        root["hooks"] = std::move(hooks);
        return true;
      },
      now);
}

Status remove(const std::filesystem::path& settings, const SettingsFile::Programs& programs,
              Date now) {
  // A file that can't be read counts as holding none of our hooks, and is left alone quietly.
  if (!isInstalled(settings, programs)) return {};
  const auto ours = oursAmong(programs);
  return SettingsFile::edit(
      SettingsFile::realFile(settings),
      [&](json::Node& root) -> Expected<bool> {
        // The braces pass `event` as a list of one name, so only this event's entries are
        // searched.
        return SettingsFile::removeOurs(root, {&event, 1}, ours);
      },
      now);
}

}  // namespace nimbrel::PromptHookInstaller
