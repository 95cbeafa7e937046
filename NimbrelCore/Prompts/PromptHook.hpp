#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "NimbrelProtocol/Json/Json.hpp"

// Claude Code's PermissionRequest hook: asks the host over the prompt socket whether a tool
// may run and turns its answer into the hook's output. It prints nothing whenever it must
// stay out of the way, so that Claude Code asks in the terminal as usual.
namespace nimbrel::PromptHook {

inline constexpr std::string_view subcommand = "prompt-hook";
inline constexpr double defaultWait = 300;
inline constexpr double holdWait = 14400;
inline constexpr double settingsTimeout = 14430;
inline constexpr double minWait = 1;
inline constexpr double maxWait = 18000;

struct Allow {
  bool operator==(const Allow&) const = default;
};
struct AllowWith {
  std::optional<json::Value> updatedInput;        // an object
  std::optional<json::Value> updatedPermissions;  // an array
  bool operator==(const AllowWith&) const = default;
};
struct Deny {
  std::optional<std::string> message;
  bool operator==(const Deny&) const = default;
};
struct NoDecision {
  bool operator==(const NoDecision&) const = default;
};
using Decision = std::variant<Allow, AllowWith, Deny, NoDecision>;

using Environment = std::map<std::string, std::string>;

// The bytes to print for one hook input, or nothing.
std::optional<std::string> run(std::string_view stdinBytes, const std::string& socketPath,
                               double wait, const Environment& env);
bool shouldSkip(const json::Node& input, const Environment& env);
json::Node request(const json::Node& input, double wait);
std::optional<std::string> agentLabel(const json::Node& input);
Decision decision(const json::Node* fromBroker);
std::optional<std::string> output(const Decision& decision);

// The "--wait" option's text as seconds: clamped to 1...18000, NaN as 1, the default when
// absent or not a number.
double waitOption(const std::optional<std::string>& text);

}  // namespace nimbrel::PromptHook
