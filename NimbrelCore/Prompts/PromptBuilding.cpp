// The prompt a waiting tool use becomes, and whether the phone may only view it.

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string_view>
#include <vector>

#include "NimbrelCore/Prompts/PromptDetector.hpp"
#include "NimbrelCore/Transcripts/ChatText.hpp"
#include "NimbrelCore/Transcripts/TranscriptJsonAccess.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::PromptDetector {
namespace {

// Applied in prompt() after describe() has built the detail, so commands, paths, plans and field
// lists share this one limit.
constexpr std::size_t detailCharacters = 4096;
constexpr std::size_t bashSummaryCharacters = 120;
constexpr std::size_t bashDescribedCommandCharacters = 100;

using Fields = std::map<std::string, std::string>;

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

// These tools ask the person something instead of seeking permission, so prompt() gives them the
// question kind and no always-allow.
bool isQuestionTool(std::string_view name) {
  return name == "AskUserQuestion" || name == "ExitPlanMode";
}

std::optional<std::string> fieldOf(const Fields& fields, const std::string& key) {
  const auto found = fields.find(key);
  if (found == fields.end()) return std::nullopt;
  return found->second;
}

// The last two pieces of a path ("Sources/main.swift"), or its only one.
std::string shortPath(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    // With no further slash, find returns npos and min turns it into the path's length; the next
    // start then lies one past the end and stops the loop. Empty pieces are skipped: "/a//b/c.txt"
    // yields a, b and c.txt, so the result is "b/c.txt".
    const auto slash = std::min(path.find('/', start), path.size());
    if (slash > start) pieces.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (pieces.empty()) return "";
  if (pieces.size() == 1) return std::string(pieces.back());
  return std::string(pieces[pieces.size() - 2]) + "/" + std::string(pieces.back());
}

// The one-line summary of the chat feed, from the text entries alone.
std::string oneLinerOf(const std::string& tool, const Fields& fields) {
  // oneLiner takes a simdjson object, so the fields are written out as JSON and parsed again. The
  // replace handler substitutes invalid UTF-8, where the strict default would throw.
  json::Node input = json::Node::object();
  for (const auto& [key, value] : fields) input[key] = value;
  const std::string text = input.dump(-1, ' ', false, json::Node::error_handler_t::replace);
  // `object` refers to memory of this parser, which must therefore live until oneLiner has
  // returned.
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(text).get_object().get(object) != simdjson::SUCCESS) {
    return oneLiner(tool, transcriptjson::emptyObject());
  }
  return oneLiner(tool, object);
}

// The map is sorted, so lines come in key order whatever the input's order was: b=2 and a=1 give
// "a: 1", then "b: 2".
std::string fieldLines(const Fields& fields) {
  std::string lines;
  for (const auto& [key, value] : fields) {
    if (!lines.empty()) lines += '\n';
    lines += key + ": " + value;
  }
  return lines;
}

struct Description {
  std::string summary;
  std::optional<std::string> detail;
};

// Picks the wording by tool name; a tool without a branch of its own falls through to the chat
// feed's one-liner, with its text fields as detail. A missing field becomes an empty string or a
// fixed phrase, so a summary can always be built.
Description describe(const OpenToolUse& tool) {
  const Fields& fields = tool.fields;
  const std::string& name = tool.name;
  if (name == "Bash") {
    const std::string command = fieldOf(fields, "command").value_or("");
    // Only the command is shortened here, to 100 characters; the description goes in whole. The
    // detail carries the full command, up to the limit that prompt() sets.
    if (auto description = fieldOf(fields, "description")) {
      return {
          *description + ": " + unicode::prefixCharacters(command, bashDescribedCommandCharacters),
          command};
    }
    return {unicode::prefixCharacters(command, bashSummaryCharacters), command};
  }
  if (isOneOf(name, {"Edit", "MultiEdit", "Write", "Read", "NotebookEdit"})) {
    auto path = fieldOf(fields, "file_path");
    if (!path) path = fieldOf(fields, "notebook_path");
    const std::string fullPath = path.value_or("");
    return {name + " " + shortPath(fullPath), fullPath};
  }
  if (name == "AskUserQuestion") {
    std::string summary = fieldOf(fields, "question").value_or("Claude has a question");
    // The summary shows the first question, so the suffix counts the others: three questions give
    // " (+2 more)", one gives no suffix.
    const std::size_t count = tool.questions ? tool.questions->size() : 0;
    if (count >= 2) summary += " (+" + std::to_string(count - 1) + " more)";
    return {summary, std::nullopt};
  }
  // Without a "plan" field the detail stays absent instead of becoming an empty text.
  if (name == "ExitPlanMode") return {"Claude proposed a plan", fieldOf(fields, "plan")};
  return {oneLinerOf(name, fields), fieldLines(fields)};
}

}  // namespace

PendingPrompt prompt(const SessionInfo& chat, const OpenToolUse& tool,
                     PendingPrompt::Source source) {
  auto [summary, detail] = describe(tool);
  if (detail) detail = unicode::prefixCharacters(*detail, detailCharacters);
  PendingPrompt result;
  // Joins both ids, so equal tool ids in two chats still differ: chat "c1" and tool "t9" give
  // "c1/t9".
  result.id = chat.id + "/" + tool.id;
  result.chatId = chat.id;
  result.profileId = chat.profileId;
  result.chatTitle = chat.title;
  result.toolName = tool.name;
  result.summary = std::move(summary);
  result.detail = std::move(detail);
  result.source = source;
  result.kind =
      isQuestionTool(tool.name) ? PendingPrompt::Kind::question : PendingPrompt::Kind::permission;
  result.at = tool.at;
  result.canAllowAlways = !isQuestionTool(tool.name);
  result.questions = tool.questions;
  return result;
}

// Passes on the tool use alone; the subagent in `tool.agent` is dropped here and is added only by
// foundPrompt.
PendingPrompt prompt(const SessionInfo& chat, const WaitingTool& tool,
                     PendingPrompt::Source source) {
  return prompt(chat, tool.tool, source);
}

// Tests go from the widest bar to the narrowest. A terminal chat not known to be open is view-only
// for every kind of prompt; after that the kind and the number of questions decide.
std::optional<bool> viewOnly(const PendingPrompt& prompt, const SessionInfo& chat) {
  const bool permission = prompt.kind == PendingPrompt::Kind::permission;
  const std::size_t questionCount = prompt.questions ? prompt.questions->size() : 0;
  if (chat.isTerminalChat()) {
    if (chat.openInTerminal != true) return true;
    if (permission) return false;
    if (prompt.isPlan()) return true;
    // In a terminal only a lone single-choice question can be answered. The count is tested first,
    // so front() is reached only when the list exists and has one entry.
    return questionCount != 1 || prompt.questions->front().multiSelect;
  }
  // Outside a terminal, permission prompts are the undecided case. A plan can be answered, and a
  // question can as soon as at least one question was parsed.
  if (permission) return std::nullopt;
  if (prompt.isPlan()) return false;
  return questionCount == 0;
}

// Follows the branches of viewOnly in the same order, so a change to one needs the matching change
// in the other. In an open terminal, what is left after plans is a question prompt with no,
// several or multiple-choice questions.
std::optional<std::string> viewOnlyReason(const PendingPrompt& prompt, const SessionInfo& chat) {
  if (prompt.isAnswerable()) return std::nullopt;
  if (chat.isTerminalChat()) {
    if (chat.openInTerminal != true) return std::string(ViewOnlyReason::terminalClosed);
    if (prompt.isPlan()) return std::string(ViewOnlyReason::terminalPlan);
    return std::string(ViewOnlyReason::terminalKeys);
  }
  // The only reason given outside a terminal is for a question whose list could not be read, which
  // shows as `questions` being absent.
  if (prompt.kind != PendingPrompt::Kind::question || prompt.isPlan() || prompt.questions) {
    return std::nullopt;
  }
  return std::string(ViewOnlyReason::unreadQuestion);
}

// The order matters: prompt() fills in the kind and questions that viewOnly reads, and
// viewOnlyReason explains the flag, so it comes after the flag is set.
PendingPrompt foundPrompt(const SessionInfo& chat, const WaitingTool& waiting) {
  PendingPrompt result = prompt(chat, waiting.tool, PendingPrompt::Source::desktop);
  if (waiting.agent)
    result.agent = Subagents::label(waiting.agent->description, waiting.agent->type);
  result.viewOnly = viewOnly(result, chat);
  result.viewOnlyReason = viewOnlyReason(result, chat);
  if (chat.isTerminalChat()) result.canAllowAlways = false;
  return result;
}

}  // namespace nimbrel::PromptDetector
