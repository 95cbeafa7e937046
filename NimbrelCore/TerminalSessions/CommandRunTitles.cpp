// How a run shows in the chat list: its title and its chat.

#include "NimbrelCore/TerminalSessions/CommandRuns.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::CommandRuns {

namespace run_titles {

// The length of the line break at `at`, 0 when there is none.
std::size_t lineBreakAt(std::string_view text, std::size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f') return 1;
  if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) {
    return 2;  // U+0085
  }
  if (c == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[at + 2]) == 0xA8 ||
       static_cast<unsigned char>(text[at + 2]) == 0xA9)) {
    return 3;  // U+2028, U+2029
  }
  return 0;
}

std::string_view firstLine(std::string_view text) {
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t width = lineBreakAt(text, at);
    if (width == 0) {
      ++at;
      continue;
    }
    if (at > start) return text.substr(start, at - start);
    at += width;
    start = at;
  }
  if (at > start) return text.substr(start);
  return text;
}

std::string lastComponent(const std::string& path) {
  std::string_view view = path;
  while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
  if (view == "/") return "/";
  const auto slash = view.rfind('/');
  std::string component(slash == std::string_view::npos ? view : view.substr(slash + 1));
  return component.empty() ? path : component;
}

}  // namespace run_titles

std::string clip(std::string_view text, std::size_t count) {
  const std::string_view line = run_titles::firstLine(text);
  const std::size_t length = unicode::characterCount(line);
  if (length > count) {
    return unicode::prefixCharacters(line, count == 0 ? 0 : count - 1) + "\u2026";
  }
  if (line.size() < text.size()) {
    return std::string(line) + " \u2026";
  }
  return std::string(line);
}

std::string title(const Run& run) {
  if (!run.command.empty()) return "$ " + clip(run.command, 80);
  return "shell \u00B7 " + run_titles::lastComponent(run.cwd);
}

SessionInfo info(const State& state, const std::string& accountUuid, const std::string& profileId) {
  SessionInfo chat;
  chat.id = state.run.id;
  chat.profileId = profileId;
  chat.accountUuid = accountUuid;
  chat.title = title(state.run);
  chat.cwd = state.run.cwd;
  chat.lastActivityAt = state.lastActivityAt();
  chat.recordModifiedAt = state.lastActivityAt();
  chat.isTerminal = true;
  chat.isCommand = true;
  if (state.isRunning) chat.openInTerminal = true;
  if (state.run.isShell()) chat.isShell = true;
  return chat;
}

bool isWorking(const SessionInfo& chat, Date now) {
  if (!chat.openInTerminal.value_or(false)) return false;
  if (!chat.isShell.value_or(false)) return true;
  return now - chat.lastActivityAt < quietAfter;
}

}  // namespace nimbrel::CommandRuns
