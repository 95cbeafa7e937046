#include "NimbrelCore/TerminalSessions/TerminalInjector.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "NimbrelCore/TerminalSessions/TerminalSessionIndex.hpp"
#include "Platform/SecureRandom.hpp"
#include "Platform/Subprocess.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {
namespace terminal_injector_detail {

constexpr char kEscapeByte = '\x1b';

std::string trimInjectorOutput(std::string_view text) {
  size_t begin = 0, end = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

RetryError injectorFailure(std::string message, bool permanent) {
  return RetryError{std::move(message), permanent, false};
}

bool mentionsAutomationRefusal(std::string_view out) {
  return out.find("-1743") != std::string_view::npos ||
         out.find("not allowed") != std::string_view::npos;
}

}  // namespace terminal_injector_detail

using namespace terminal_injector_detail;

const TerminalInjector::App TerminalInjector::iTerm2{"iTerm2", "iTerm2"};
const TerminalInjector::App TerminalInjector::terminal{"Terminal", "Terminal"};

std::string TerminalInjector::automationRefused(const std::string& app) {
  return app +
         " can't be driven on this system. Run claude in tmux for chats you want to reply "
         "to from the phone";
}

RetryError TerminalInjector::stopInTerminal() {
  return injectorFailure("Stop this chat in the terminal on the Mac", true);
}

TerminalInjector::TerminalInjector(ExecFunction exec, std::optional<std::string> tmuxPath,
                                   std::function<bool(const std::string&)> appRunning,
                                   std::function<MacScreen()> screen, std::function<void()> wake,
                                   std::function<void(double)> pause)
    : exec_(std::move(exec)),
      tmuxPath_(std::move(tmuxPath)),
      appRunning_(std::move(appRunning)),
      screen_(std::move(screen)),
      wake_(std::move(wake)),
      pause_(std::move(pause)) {}

ExecResult TerminalInjector::run(const std::string& executable,
                                 const std::vector<std::string>& args) {
  return runWithin(runTimeout, executable, args);
}

ExecResult TerminalInjector::runWithin(double timeout, const std::string& executable,
                                       const std::vector<std::string>& args) {
  SubprocessOptions options;
  options.timeout = timeout;
  options.graceSeconds = 1;
  options.errorsToOutput = true;
  auto result = runSubprocess(executable, args, options);
  if (!result) return {-1, result.error().message};
  ExecResult done{-1, unicode::sanitizeUtf8(result->output)};
  if (result->timedOut) {
    done.out =
        fmt::format("{} didn't finish within {} seconds and was stopped.", executable, timeout);
  } else if (result->exitCode) {
    done.status = *result->exitCode;
  }
  return done;
}

bool TerminalInjector::isRunning(const std::string& processName) {
  return run("/usr/bin/pgrep", {"-x", processName}).status == 0;
}

std::optional<std::string> TerminalInjector::findTmux() {
  for (const char* path : {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux"}) {
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error) && ::access(path, X_OK) == 0) return path;
  }
  return std::nullopt;
}

std::string TerminalInjector::cleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == kEscapeByte) continue;
    if (c == '\r') {
      out += '\n';
      // A CR LF pair (Escapes between them already gone) is one line feed.
      size_t next = i + 1;
      while (next < text.size() && text[next] == kEscapeByte) ++next;
      if (next < text.size() && text[next] == '\n') i = next;
      continue;
    }
    out += c;
  }
  return out;
}

std::optional<std::string> TerminalInjector::tty(std::int32_t pid) const {
  const ExecResult result = exec_("/bin/ps", {"-o", "tty=", "-p", std::to_string(pid)});
  if (result.status != 0) return std::nullopt;
  const std::string name = trimInjectorOutput(result.out);
  // "??" where the system prints that, "?" on Linux: no terminal.
  if (name.empty() || name == "??" || name == "?") return std::nullopt;
  if (name.starts_with("/dev/")) return name;
  return "/dev/" + name;
}

std::optional<std::string> TerminalInjector::pane(std::string_view listing, std::string_view tty) {
  size_t start = 0;
  while (start <= listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(start, end - start);
    std::vector<std::string_view> parts;
    size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && line[at] == ' ') ++at;
      size_t from = at;
      while (at < line.size() && line[at] != ' ') ++at;
      if (at > from) parts.push_back(line.substr(from, at - from));
    }
    if (parts.size() == 2 && parts[0] == tty) return std::string(parts[1]);
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> TerminalInjector::tmuxPane(const std::string& tty) const {
  if (!tmuxPath_) return std::nullopt;
  const ExecResult listing =
      exec_(*tmuxPath_, {"list-panes", "-a", "-F", "#{pane_tty} #{pane_id}"});
  if (listing.status != 0) return std::nullopt;
  return pane(listing.out, tty);
}

std::vector<TerminalInjector::App> TerminalInjector::runningApps() const {
  std::vector<App> apps;
  for (const App* app : {&iTerm2, &terminal}) {
    if (appRunning_(app->process)) apps.push_back(*app);
  }
  return apps;
}

std::optional<RegistryEntry> TerminalInjector::entry(const SessionInfo& session,
                                                     const std::filesystem::path& dataDir) {
  return entry(session, dataDir, &TerminalSessionIndex::processAlive);
}

std::optional<RegistryEntry> TerminalInjector::entry(
    const SessionInfo& session, const std::filesystem::path& dataDir,
    const std::function<bool(const RegistryEntry&)>& isAlive) {
  std::vector<std::string> ids;
  if (session.cliSessionId) ids.push_back(*session.cliSessionId);
  ids.push_back(session.id);
  TerminalSessionIndex index(dataDir / "sessions", dataDir / "projects", isAlive);
  std::optional<RegistryEntry> best;
  for (auto& candidate : index.registry()) {
    if (std::find(ids.begin(), ids.end(), candidate.sessionId) == ids.end()) continue;
    if (candidate.entrypoint == "claude-desktop") continue;
    if (candidate.hostSessionId && !candidate.hostSessionId->empty()) continue;
    if (candidate.kind && *candidate.kind != "interactive") continue;
    if (candidate.entrypoint.value_or("").starts_with("sdk")) continue;
    if (!isAlive(candidate)) continue;
    const Date when = candidate.updatedAt.value_or(Date::distantPast());
    if (!best || when > best->updatedAt.value_or(Date::distantPast())) best = std::move(candidate);
  }
  return best;
}

RetryResult TerminalInjector::typeLine(const std::string& text, const std::string& tty) const {
  const std::string line = cleanText(text);
  if (auto paneId = tmuxPane(tty)) {
    if (!line.empty()) {
      // After "--" the line can never be read as one of tmux's options.
      const ExecResult typed = exec_(*tmuxPath_, {"send-keys", "-t", *paneId, "-l", "--", line});
      if (typed.status != 0) return injectorFailure("tmux refused it: " + typed.out, false);
    }
    const ExecResult enter = exec_(*tmuxPath_, {"send-keys", "-t", *paneId, "Enter"});
    if (enter.status != 0) return injectorFailure("tmux refused it: " + enter.out, false);
    return RetryResult::success("Typed into tmux");
  }
  for (const App& app : runningApps()) {
    const ExecResult result = exec_(osascriptPath, {"-e", script(app, false, true), tty, line});
    const std::string out = trimInjectorOutput(result.out);
    if (result.status != 0) {
      if (mentionsAutomationRefusal(out))
        return injectorFailure(automationRefused(app.name), false);
      return injectorFailure(app.name + " refused the reply: " + out, false);
    }
    if (out == "ok") return RetryResult::success("Typed into " + app.name);
  }
  return injectorFailure("Its terminal window was closed", true);
}

RetryResult TerminalInjector::send(const std::string& text, const SessionInfo& session,
                                   const std::filesystem::path& dataDir) const {
  return deliver(unicode::trimmed(cleanText(text)), true, "", session, dataDir);
}

RetryResult TerminalInjector::interrupt(const SessionInfo& session,
                                        const std::filesystem::path& dataDir) const {
  return deliver(std::string(1, kEscapeByte), false, "Escape", session, dataDir);
}

RetryResult TerminalInjector::deliver(const std::string& text, bool bracketed,
                                      const std::string& tmuxKey, const SessionInfo& session,
                                      const std::filesystem::path& dataDir) const {
  const auto found = entry(session, dataDir);
  if (!found) return injectorFailure("That terminal chat isn't running any more. Try again", false);
  const auto device = tty(found->pid);
  if (!device) return injectorFailure("Couldn't find that chat's terminal", true);
  if (auto paneId = tmuxPane(*device)) {
    return bracketed ? pasteInTmux(*paneId, text) : keyInTmux(*paneId, tmuxKey);
  }
  for (const App& app : runningApps()) {
    const ExecResult result =
        exec_(osascriptPath, {"-e", script(app, bracketed, std::nullopt), *device, text});
    const std::string out = trimInjectorOutput(result.out);
    if (result.status != 0) {
      if (mentionsAutomationRefusal(out))
        return injectorFailure(automationRefused(app.name), false);
      return injectorFailure(app.name + " refused the reply: " + out, false);
    }
    if (out == "ok") return RetryResult::success("Typed into " + app.name);
  }
  return injectorFailure(std::string(unsupportedMessage), true);
}

RetryResult TerminalInjector::pasteInTmux(const std::string& pane, const std::string& text) const {
  if (!tmuxPath_) return injectorFailure(std::string(unsupportedMessage), true);
  const std::string buffer = "nimbrel-" + randomUuidOrAbort().substr(0, 8);
  const std::vector<std::vector<std::string>> steps = {
      {"set-buffer", "-b", buffer, "--", text},
      {"paste-buffer", "-p", "-d", "-b", buffer, "-t", pane},
      {"send-keys", "-t", pane, "Enter"},
  };
  for (const auto& step : steps) {
    const ExecResult result = exec_(*tmuxPath_, step);
    if (result.status != 0) return injectorFailure("tmux refused the reply: " + result.out, false);
  }
  return RetryResult::success("Typed into tmux");
}

RetryResult TerminalInjector::keyInTmux(const std::string& pane, const std::string& keyName) const {
  if (!tmuxPath_) return injectorFailure(std::string(unsupportedMessage), true);
  const ExecResult result = exec_(*tmuxPath_, {"send-keys", "-t", pane, keyName});
  if (result.status != 0) return injectorFailure("tmux refused: " + result.out, false);
  return RetryResult::success("Pressed " + (keyName == "Escape" ? std::string("Esc") : keyName) +
                              " in tmux");
}

std::optional<TerminalInjector::PromptKey> TerminalInjector::keyFor(
    PromptDecision decision, const PendingPrompt& prompt,
    const std::optional<PromptAnswers>& answers) {
  if (decision == PromptDecision::deny) return PromptKey::escape();
  if (prompt.kind != PendingPrompt::Kind::question) {
    if (decision == PromptDecision::allow) return PromptKey::option(1);
    return std::nullopt;
  }
  if (prompt.toolName == "ExitPlanMode") return std::nullopt;
  if (!prompt.questions || prompt.questions->size() != 1) return std::nullopt;
  const PromptQuestion& question = prompt.questions->front();
  if (question.multiSelect || !answers || answers->empty()) return std::nullopt;
  const auto answer = answers->find(question.question);
  if (answer == answers->end()) return std::nullopt;
  for (size_t i = 0; i < question.options.size(); ++i) {
    if (question.options[i].label == answer->second) {
      return PromptKey::option(static_cast<int>(i + 1));
    }
  }
  return std::nullopt;
}

}  // namespace nimbrel
