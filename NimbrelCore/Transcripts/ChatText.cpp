/*
 * Turns raw transcript content into the short texts a chat shows. userText trims what was typed,
 * drops injected texts by how they begin and rewrites a tagged slash command. oneLiner picks a
 * phrase by tool name and fills it from the call's input, where a missing or empty field gives way
 * to a second field or a fallback. The helpers mostly pass views into the caller's text or the
 * parsed input, and the two entry points return strings of their own.
 */
#include "NimbrelCore/Transcripts/ChatText.hpp"

#include <vector>

#include "NimbrelCore/Transcripts/TranscriptJsonAccess.hpp"
#include "NimbrelCore/Transcripts/WorkTracker.hpp"
#include "NimbrelProtocol/Url.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {
namespace {

// Compared with the start of the trimmed text. "<local-command-" is left open so that it matches
// every tag beginning that way.
constexpr std::string_view kHiddenStarts[] = {"<system-reminder>", "<local-command-",
                                              "[Request interrupted", "<task-notification>"};

// Takes the first open and the first close tag, each searched from the start. Nothing when either
// is missing, an empty view when the close tag comes before the open one ends.
std::optional<std::string_view> between(std::string_view text, std::string_view open,
                                        std::string_view close) {
  const auto start = text.find(open);
  const auto end = text.find(close);
  if (start == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  if (end < from) return std::string_view();
  return text.substr(from, end - from);
}

std::optional<std::string_view> slashCommand(std::string_view text) {
  constexpr std::string_view open = "<command-name>";
  constexpr std::string_view close = "</command-name>";
  // Only a text that begins with the tag is a command; one that mentions it later stays ordinary
  // text.
  if (!text.starts_with(open)) return std::nullopt;
  const auto end = text.find(close);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(open.size(), end - open.size());
}

// The input's value for a key when it is a non-empty text.
std::optional<std::string_view> textOf(const simdjson::dom::object& input, std::string_view key) {
  return transcriptjson::nonEmptyStringAt(input, key);
}

std::string_view textOr(const simdjson::dom::object& input, std::string_view key,
                        std::string_view fallback) {
  return textOf(input, key).value_or(fallback);
}

std::string fileOf(std::optional<std::string_view> path) {
  if (!path) return "a file";
  const auto slash = path->find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? *path : path->substr(slash + 1);
  // A path ending in a slash leaves an empty name. "a/b/" is trimmed to "a/b" and gives "b"; "/"
  // alone is kept as it is.
  if (name.empty()) {
    // "dir/" names its last folder, as a path's last component does.
    std::string_view trimmed = *path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const auto cut = trimmed.find_last_of('/');
    name = cut == std::string_view::npos || trimmed == "/" ? trimmed : trimmed.substr(cut + 1);
  }
  return std::string(name);
}

std::string clip(std::string_view text, std::size_t n) {
  return WorkTracker::clip(text, n);
}

// The host of an absolute URL with an authority ("scheme://[user@]host[:port]/..."), or nothing.
std::optional<std::string> hostOf(std::string_view text) {
  // The parse only checks the text; the host is cut out by hand below. An authority of "u@h:80"
  // becomes "h:80" and then "h".
  if (!Url::parse(text)) return std::nullopt;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") return std::nullopt;
  std::string_view authority = text.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last @ ends the user part, so a user part that holds an @ itself is removed whole.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  // Colons inside brackets belong to the host, so the port cut must not see them: "[a:b]:80" gives
  // "a:b". An unclosed bracket gives nothing.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

// The name must start with "mcp__", whose 5 characters are dropped. "mcp__files__read_dir" splits
// into "files" and "read_dir" and gives "files · read dir". Parts after the second are ignored,
// and a name with fewer than two is returned unchanged.
std::string mcpSummary(std::string_view tool) {
  std::string_view rest = tool.substr(5);
  std::vector<std::string_view> parts;
  while (true) {
    const auto cut = rest.find("__");
    parts.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
  if (parts.size() < 2) return std::string(tool);
  std::string action(parts[1]);
  for (char& c : action) {
    if (c == '_') c = ' ';
  }
  return std::string(parts[0]) + " · " + action;
}

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> userText(std::string_view text) {
  const std::string trimmed = unicode::trimmed(text);
  if (trimmed.empty()) return std::nullopt;
  for (auto start : kHiddenStarts) {
    if (trimmed.starts_with(start)) return std::nullopt;
  }
  // The name and arguments are views into the local trimmed text, so they are copied into the
  // result before it goes. A command whose name tag is never closed falls through and is shown as
  // typed.
  if (auto name = slashCommand(trimmed)) {
    const auto args = between(trimmed, "<command-args>", "</command-args>").value_or("");
    std::string result(*name);
    // Without arguments the name stands alone, with no trailing space.
    if (!args.empty()) result.append(" ").append(args);
    return result;
  }
  return trimmed;
}

// Names are matched exactly, case included.
std::string oneLiner(std::string_view tool, const simdjson::dom::object& input) {
  if (tool == "Bash") return "Ran " + clip(textOr(input, "command", "a command"), 80);
  if (isOneOf(tool, {"Edit", "MultiEdit", "NotebookEdit"})) {
    auto path = textOf(input, "file_path");
    // A notebook edit may name its file under the second key; with neither key the line reads
    // "Edited a file".
    return "Edited " + fileOf(path ? path : textOf(input, "notebook_path"));
  }
  if (tool == "Write") return "Wrote " + fileOf(textOf(input, "file_path"));
  if (tool == "Read") return "Read " + fileOf(textOf(input, "file_path"));
  if (tool == "Grep") return "Searched “" + clip(textOr(input, "pattern", ""), 60) + "”";
  if (tool == "Glob") return "Listed " + clip(textOr(input, "pattern", "files"), 60);
  if (tool == "WebFetch") {
    auto url = textOf(input, "url");
    // Both a missing url and one without a host end up as "a page".
    auto host = url ? hostOf(*url) : std::nullopt;
    return "Fetched " + host.value_or("a page");
  }
  if (tool == "WebSearch") return "Searched the web: " + clip(textOr(input, "query", ""), 60);
  if (isOneOf(tool, {"Agent", "Task"})) {
    auto what = textOf(input, "description");
    if (!what) what = textOf(input, "prompt");
    return "Agent: " + clip(what.value_or("subtask"), 60);
  }
  if (isOneOf(tool, {"TodoWrite", "TaskCreate", "TaskUpdate"})) return "Updated tasks";
  if (tool == "Skill") {
    auto skill = textOf(input, "skill");
    if (!skill) skill = textOf(input, "command");
    return "Skill: " + std::string(skill.value_or(""));
  }
  if (tool == "AskUserQuestion") return "Asked you a question";
  if (tool == "ExitPlanMode") return "Proposed a plan";
  // This test guarantees the prefix that mcpSummary cuts off without checking.
  if (tool.starts_with("mcp__")) return mcpSummary(tool);
  // An unknown tool is shown by its own name.
  return std::string(tool);
}

}  // namespace nimbrel
