// Pressing the key that answers a numbered prompt, and reading whether one shows.
#include <deque>

#include "NimbrelCore/TerminalSessions/TerminalInjector.hpp"

namespace nimbrel {
namespace prompt_keys_detail {

constexpr std::string_view kSelectionMarker = "\u276F";
constexpr size_t kOptionWindow = 40;
constexpr size_t kHintWindow = 6;

RetryError keyFailure(std::string message, bool permanent) {
  return RetryError{std::move(message), permanent, false};
}

RetryError issueFailure(DeliveryIssue issue, bool permanent) {
  return keyFailure(std::string(reason(issue)), permanent);
}

std::string trimScreenBlank(std::string_view text, std::string_view blanks) {
  const size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(blanks);
  return std::string(text.substr(begin, end - begin + 1));
}

bool isPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// "1." and white space, optionally after the selection marker and white space.
bool isFirstOptionLine(std::string_view line) {
  if (line.starts_with(kSelectionMarker)) {
    line.remove_prefix(kSelectionMarker.size());
    while (!line.empty() && isPatternSpace(line.front())) line.remove_prefix(1);
  }
  return line.size() >= 3 && line.starts_with("1.") && isPatternSpace(line[2]);
}

bool automationRefusedOutput(std::string_view out) {
  return out.find("-1743") != std::string_view::npos ||
         out.find("not allowed") != std::string_view::npos;
}

}  // namespace prompt_keys_detail

using namespace prompt_keys_detail;

bool TerminalInjector::showsPrompt(std::string_view screen) {
  std::deque<std::string> lines;
  size_t start = 0;
  while (start <= screen.size()) {
    size_t end = screen.find('\n', start);
    if (end == std::string_view::npos) end = screen.size();
    std::string line = trimScreenBlank(screen.substr(start, end - start), " \t");
    if (!line.empty()) {
      lines.push_back(std::move(line));
      if (lines.size() > kOptionWindow) lines.pop_front();
    }
    start = end + 1;
  }
  bool option = false, hint = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    option = option || isFirstOptionLine(lines[i]);
    if (i + kHintWindow >= lines.size()) {
      hint = hint || lines[i].find("Esc to cancel") != std::string::npos;
    }
  }
  return option && hint;
}

bool TerminalInjector::pressedThroughSystemEvents(std::string_view successText) {
  return successText.ends_with("in Terminal");
}

std::optional<DeliveryIssue> TerminalInjector::uiGate() const {
  MacScreen state = screen_();
  if (!state.accessibility) return DeliveryIssue::noAccessibility;
  if (state.locked) return DeliveryIssue::macLocked;
  if (!state.displayAsleep) return std::nullopt;
  wake_();
  for (int reading = 0; reading < 12; ++reading) {
    pause_(0.25);
    state = screen_();
    if (!state.accessibility) return DeliveryIssue::noAccessibility;
    if (state.locked) return DeliveryIssue::macLocked;
    if (!state.displayAsleep) {
      pause_(0.3);
      return std::nullopt;
    }
  }
  return DeliveryIssue::macLocked;
}

RetryResult TerminalInjector::press(PromptKey key, const SessionInfo& session,
                                    const std::filesystem::path& dataDir) const {
  const bool escape = key.kind == PromptKey::Kind::escape;
  if (!escape && (key.number < 1 || key.number > 9)) {
    return keyFailure("That option can't be picked by key", true);
  }
  const auto found = entry(session, dataDir);
  if (!found) return issueFailure(DeliveryIssue::terminalClosed, true);
  const auto device = tty(found->pid);
  if (!device) return keyFailure("Couldn't find that chat's terminal", true);
  const std::string number = std::to_string(key.number);

  if (auto paneId = tmuxPane(*device)) {
    const ExecResult screen = exec_(*tmuxPath_, {"capture-pane", "-p", "-t", *paneId});
    if (screen.status != 0 || !showsPrompt(screen.out)) {
      return issueFailure(DeliveryIssue::promptNotOnScreen, true);
    }
    return keyInTmux(*paneId, escape ? "Escape" : number);
  }

  for (const App& app : runningApps()) {
    const ExecResult screen = exec_(osascriptPath, {"-e", screenScript(app), *device});
    const std::string screenOut = trimScreenBlank(screen.out, " \t\r\n");
    if (screen.status != 0) {
      if (automationRefusedOutput(screenOut)) {
        return keyFailure(automationRefused(app.name), false);
      }
      return keyFailure(app.name + " refused: " + screenOut, false);
    }
    if (screenOut == "none") continue;
    if (!showsPrompt(screen.out)) return issueFailure(DeliveryIssue::promptNotOnScreen, true);
    if (app == terminal) {
      if (auto issue = uiGate()) return issueFailure(*issue, true);
    }
    const ExecResult pressed =
        exec_(osascriptPath, {"-e", keyScript(app), *device, escape ? "esc" : number});
    const std::string out = trimScreenBlank(pressed.out, " \t\r\n");
    if (pressed.status == 0 && out == "ok") {
      return RetryResult::success("Pressed " + (escape ? std::string("Esc") : number) + " in " +
                                  app.name);
    }
    if (pressed.status == 0 && out == "notfront") {
      return issueFailure(DeliveryIssue::terminalNotFront, false);
    }
    if (pressed.status == 0 && out == "none") continue;
    if (out.find("1002") != std::string::npos ||
        out.find("not allowed to send keystrokes") != std::string::npos) {
      return issueFailure(DeliveryIssue::noAccessibility, false);
    }
    return keyFailure(app.name + " refused the key: " + out, false);
  }
  return keyFailure(std::string(unsupportedMessage), true);
}

std::optional<bool> TerminalInjector::promptShowing(const SessionInfo& session,
                                                    const std::filesystem::path& dataDir) const {
  const auto found = entry(session, dataDir);
  if (!found) return std::nullopt;
  const auto device = tty(found->pid);
  if (!device) return std::nullopt;
  if (auto paneId = tmuxPane(*device)) {
    const ExecResult screen = exec_(*tmuxPath_, {"capture-pane", "-p", "-t", *paneId});
    if (screen.status != 0) return std::nullopt;
    return showsPrompt(screen.out);
  }
  for (const App& app : runningApps()) {
    const ExecResult screen = exec_(osascriptPath, {"-e", screenScript(app), *device});
    if (screen.status != 0) return std::nullopt;
    if (trimScreenBlank(screen.out, " \t\r\n") == "none") continue;
    return showsPrompt(screen.out);
  }
  return std::nullopt;
}

}  // namespace nimbrel
