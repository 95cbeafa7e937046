/*
 * Tells whether the hooks are present in a settings file. Both checks take the same path:
 * `realFile` resolves the links, `hooksObject` reads and parses the file, and `countHooks` applies
 * a test to the command strings listed under an event. A missing or wrongly typed piece on the way
 * ends as false or is skipped, never as an error for the caller.
 */
#include "nimbrel/HookCheck.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel::cli::HookCheck {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t settingsLimit = 16 * 1024 * 1024;
// Keys looked up under "hooks"; `activityHooksInstalled` needs all of them.
constexpr std::array<std::string_view, 7> lifecycleEvents{
    "UserPromptSubmit", "Stop",         "StopFailure", "SubagentStop",
    "Notification",     "SessionStart", "SessionEnd"};

// The "hooks" object of the real settings file, when the file reads as a JSON object with one.
std::optional<json::Node> hooksObject(const fs::path& settings) {
  auto text = readOutsideFile(realFile(settings), settingsLimit);
  if (!text) return std::nullopt;
  auto root = json::parse(*text);
  if (!root || !root->is_object()) return std::nullopt;
  auto hooks = root->find("hooks");
  if (hooks == root->end() || !hooks->is_object()) return std::nullopt;
  // Copied out, because `root` ends with this function.
  return *hooks;
}

std::optional<std::string> commandOf(const json::Node& hook) {
  if (!hook.is_object()) return std::nullopt;
  auto command = hook.find("command");
  if (command == hook.end() || !command->is_string()) return std::nullopt;
  return command->get<std::string>();
}

// The word may stand anywhere, so options can follow it: `nimbrel prompt-hook --wait 5` passes.
bool isPromptHook(const json::Node& hook) {
  auto command = commandOf(hook);
  return command && command->find("nimbrel") != std::string::npos &&
         command->find(" prompt-hook") != std::string::npos;
}

bool isActivityHook(const json::Node& hook) {
  auto command = commandOf(hook);
  constexpr std::string_view ending = " hook-event";
  // Here the command must end in the word, so `nimbrel hook-event --x` fails. The size test comes
  // before the subtraction, which would wrap for a shorter command.
  return command && command->find("nimbrel") != std::string::npos &&
         command->size() >= ending.size() &&
         command->compare(command->size() - ending.size(), ending.size(), ending) == 0;
}

// How many hooks of the event's entries pass the test.
template <class Test>
size_t countHooks(const json::Node& list, Test ours) {
  // Hooks sit two levels down: each entry of the event's list has its own "hooks" array. Malformed
  // entries are passed over, so they don't hide good ones.
  size_t count = 0;
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    auto hooks = entry.find("hooks");
    if (hooks == entry.end() || !hooks->is_array()) continue;
    for (const auto& hook : *hooks) {
      if (ours(hook)) ++count;
    }
  }
  return count;
}

}  // namespace

fs::path realFile(const fs::path& settings) {
  fs::path path = settings.lexically_normal();
  // The bound ends the walk when links form a circle.
  for (int hop = 0; hop < 16; ++hop) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(path, error))) break;
    const fs::path target = fs::read_symlink(path, error);
    if (error) break;
    // A relative target counts from the link's own folder: /a/s.json pointing to ../b/s.json gives
    // /b/s.json.
    path = (target.is_absolute() ? target : path.parent_path() / target).lexically_normal();
  }
  std::error_code error;
  const fs::path folder = fs::weakly_canonical(path.parent_path(), error);
  return error ? path : folder / path.filename();
}

bool promptHookInstalled(const fs::path& settings) {
  auto hooks = hooksObject(settings);
  if (!hooks) return false;
  auto list = hooks->find("PermissionRequest");
  if (list == hooks->end() || !list->is_array()) return false;
  return countHooks(*list, isPromptHook) > 0;
}

bool activityHooksInstalled(const fs::path& settings) {
  auto hooks = hooksObject(settings);
  if (!hooks) return false;
  for (const auto event : lifecycleEvents) {
    auto list = hooks->find(std::string(event));
    if (list == hooks->end() || !list->is_array()) return false;
    // A count is needed, not mere presence: an event with the hook listed twice fails as one
    // without it does.
    if (countHooks(*list, isActivityHook) != 1) return false;
  }
  return true;
}

}  // namespace nimbrel::cli::HookCheck
