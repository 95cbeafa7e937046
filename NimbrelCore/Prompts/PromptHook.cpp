/*
 * Carries one permission request from Claude Code to the host and brings the answer back as hook
 * output. run() parses the input, lets shouldSkip bow out, sends what request() builds over the
 * socket, then feeds the reply through decision() and output(). Each step that fails ends in no
 * output, either directly or by way of NoDecision. Only an explicit "allow" or "deny" from the
 * host produces text.
 */
#include "NimbrelCore/Prompts/PromptHook.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "NimbrelCore/Prompts/PromptDetector.hpp"
#include "NimbrelCore/Prompts/PromptSocket.hpp"
#include "NimbrelCore/Transcripts/Subagents.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/Clock.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/SecureRandom.hpp"

namespace nimbrel::PromptHook {
namespace {

constexpr std::uint64_t agentMetaLimit = 1024 * 1024;
// Added to the wait when asking over the socket, so a reply sent right at the end of the wait can
// still arrive: a wait of 300 asks with 305.
constexpr double replyGrace = 5;

std::optional<std::string> stringAt(const json::Node& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

const json::Node* objectAt(const json::Node& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_object()) return nullptr;
  return &*found;
}

bool isPassedWhole(const std::string& tool) {
  return tool == "AskUserQuestion" || tool == "ExitPlanMode";
}

// Finds the subagent's meta file beside the transcripts. For "/p/abc.jsonl" and agent "7" it is
// "/p/abc/subagents/agent-7.meta.json"; a transcript already inside "subagents" uses its own
// folder. Any failure gives nothing, and the label is then made from the agent type alone.
std::optional<std::string> agentDescription(const json::Node& input, const std::string& agentId) {
  auto transcript = stringAt(input, "transcript_path");
  if (!transcript || transcript->empty()) return std::nullopt;
  const std::filesystem::path path(*transcript);
  std::filesystem::path folder = path.parent_path();
  if (folder.filename() != "subagents") {
    folder = std::filesystem::path(path).replace_extension("") / "subagents";
  }
  auto text = readOutsideFile(folder / ("agent-" + agentId + ".meta.json"), agentMetaLimit);
  if (!text) return std::nullopt;
  auto meta = json::parse(*text);
  if (!meta || !meta->is_object()) return std::nullopt;
  return stringAt(*meta, "description");
}

}  // namespace

// An absent event name is accepted, but a different one is not; a session id is required.
bool shouldSkip(const json::Node& input, const Environment& env) {
  if (auto event = stringAt(input, "hook_event_name"); event && *event != "PermissionRequest") {
    return true;
  }
  auto session = stringAt(input, "session_id");
  if (!session || session->empty()) return true;
  // Being set is enough here, even to an empty value, while the host session id below counts only
  // when it has text.
  if (env.count("NIMBREL_HEADLESS")) return true;
  if (auto host = env.find("CLAUDE_CODE_HOST_SESSION_ID");
      host != env.end() && !host->second.empty()) {
    return true;
  }
  if (auto entry = env.find("CLAUDE_CODE_ENTRYPOINT"); entry != env.end()) {
    if (entry->second == "claude-desktop" || entry->second.starts_with("sdk")) return true;
  }
  return false;
}

std::optional<std::string> agentLabel(const json::Node& input) {
  auto agentId = stringAt(input, "agent_id");
  if (!agentId || agentId->empty()) return std::nullopt;
  return Subagents::label(agentDescription(input, *agentId), stringAt(input, "agent_type"));
}

// Fills a temporary chat and tool use so that PromptDetector::prompt words the summary and detail,
// which keeps them the same as for prompts found in transcripts. Nothing else of that prompt is
// sent.
json::Node request(const json::Node& input, double wait) {
  const std::string tool = stringAt(input, "tool_name").value_or("tool");
  const json::Node* given = objectAt(input, "tool_input");
  const json::Node toolInput = given ? *given : json::Node::object();
  const std::string session = stringAt(input, "session_id").value_or("");
  const auto toolUseId = stringAt(input, "tool_use_id");
  const std::string cwd = stringAt(input, "cwd").value_or("");

  const Date now{systemClock()->now()};
  // The random id only fills the temporary tool use. When the input has no id, the message sends
  // an empty "toolUseId" instead of the invented one.
  const OpenToolUse open =
      OpenToolUse::fromInput(toolUseId.value_or(randomUuidOrAbort()), tool, toolInput, now);
  SessionInfo chat;
  chat.id = session;
  chat.cliSessionId = session;
  chat.cwd = cwd;
  chat.lastActivityAt = now;
  chat.hasPendingPermission = true;
  const PendingPrompt prompt = PromptDetector::prompt(chat, open, PendingPrompt::Source::headless);

  json::Node out = json::Node::object();
  out["sessionId"] = session;
  out["toolName"] = tool;
  out["toolUseId"] = toolUseId.value_or("");
  out["summary"] = prompt.summary;
  out["detail"] = prompt.detail.value_or("");
  out["hook"] = true;
  // Fractions are cut off, so 2.9 is sent as 2, while the socket call in run() still uses the
  // unrounded wait.
  out["wait"] = static_cast<std::int64_t>(std::trunc(wait));
  out["cwd"] = cwd;
  // Summary and detail are shortened text, too little to rebuild questions or a plan from, so for
  // these two tools the whole input goes along.
  if (isPassedWhole(tool)) out["input"] = toolInput;
  if (auto found = input.find("permission_suggestions");
      found != input.end() && found->is_array() && !found->empty()) {
    out["suggestions"] = *found;
  }
  if (auto label = agentLabel(input)) out["agent"] = *label;
  return out;
}

// Turns the host's reply into a Decision, with NoDecision for a missing reply, a missing verdict
// or an unknown word. Under "allow", an `updatedInput` that isn't an object or an
// `updatedPermissions` that isn't an array is ignored; if neither remains, the result is a plain
// Allow.
Decision decision(const json::Node* fromBroker) {
  if (!fromBroker || !fromBroker->is_object()) return NoDecision{};
  auto said = stringAt(*fromBroker, "decision");
  if (!said) return NoDecision{};
  if (*said == "allow") {
    AllowWith with;
    if (const json::Node* input = objectAt(*fromBroker, "updatedInput")) {
      with.updatedInput = json::Value(*input);
    }
    if (auto found = fromBroker->find("updatedPermissions");
        found != fromBroker->end() && found->is_array()) {
      with.updatedPermissions = json::Value(*found);
    }
    if (!with.updatedInput && !with.updatedPermissions) return Allow{};
    return with;
  }
  if (*said == "deny") return Deny{stringAt(*fromBroker, "message")};
  return NoDecision{};
}

// Wraps the verdict in the shape Claude Code reads: "hookSpecificOutput" holds the event name and
// a "decision" whose "behavior" is "allow" or "deny". A denial without a message gets a fixed one.
std::optional<std::string> output(const Decision& decision) {
  json::Node verdict = json::Node::object();
  if (std::holds_alternative<NoDecision>(decision)) return std::nullopt;
  if (std::holds_alternative<Allow>(decision)) {
    verdict["behavior"] = "allow";
  } else if (const auto* with = std::get_if<AllowWith>(&decision)) {
    verdict["behavior"] = "allow";
    if (with->updatedInput) verdict["updatedInput"] = with->updatedInput->node();
    if (with->updatedPermissions) verdict["updatedPermissions"] = with->updatedPermissions->node();
  } else if (const auto* deny = std::get_if<Deny>(&decision)) {
    verdict["behavior"] = "deny";
    verdict["message"] = deny->message.value_or("Denied from the phone");
  }
  json::Node specific = json::Node::object();
  specific["hookEventName"] = "PermissionRequest";
  specific["decision"] = std::move(verdict);
  json::Node out = json::Node::object();
  out["hookSpecificOutput"] = std::move(specific);
  auto text = json::write(out, json::Style::outside());
  if (!text) return std::nullopt;
  return *text;
}

std::optional<std::string> run(std::string_view stdinBytes, const std::string& socketPath,
                               double wait, const Environment& env) {
  auto input = json::parse(stdinBytes);
  if (!input || !input->is_object()) return std::nullopt;
  if (shouldSkip(*input, env)) return std::nullopt;
  struct stat info {};
  // With nothing at the socket path the hook ends at once, before building a request. lstat only
  // shows that an entry exists, not that anybody is listening.
  if (::lstat(socketPath.c_str(), &info) != 0) return std::nullopt;
  auto line = json::write(request(*input, wait), json::Style::outside());
  if (!line) return std::nullopt;
  auto reply = UnixSocket::request(socketPath, *line, wait + replyGrace);
  // Stays empty for no reply, bad JSON or a reply that isn't an object; decision() then gets a
  // null pointer and output() prints nothing.
  std::optional<json::Node> parsed;
  if (reply) {
    if (auto node = json::parse(*reply); node && node->is_object()) parsed = std::move(*node);
  }
  return output(decision(parsed ? &*parsed : nullptr));
}

double waitOption(const std::optional<std::string>& text) {
  // strtod would skip leading white space, so " 30" has to be turned away here.
  if (!text || text->empty() || std::isspace(static_cast<unsigned char>(text->front()))) {
    return defaultWait;
  }
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  // The whole text must be consumed: "30s" stops at the "s" and gives the default 300, while "0.2"
  // passes and is raised to 1, and "inf" is lowered to 18000.
  if (end != text->c_str() + text->size()) return defaultWait;
  // Tested before the clamp, because comparisons with NaN are false and clamp would hand it back
  // unchanged.
  if (std::isnan(value)) return minWait;
  return std::clamp(value, minWait, maxWait);
}

}  // namespace nimbrel::PromptHook
