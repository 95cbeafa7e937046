#include "NimbrelCore/TerminalSessions/TerminalLaunch.hpp"

#include "Platform/Unicode.hpp"

namespace nimbrel::TerminalLaunch {
namespace {

std::string claudeLine(const std::string& cwd, const std::optional<std::string>& configDir,
                       const std::string& binary, const std::vector<std::string>& arguments) {
  std::vector<std::string> parts;
  if (!cwd.empty()) parts.push_back("cd " + shellQuote(cwd) + " &&");
  if (configDir) parts.push_back("CLAUDE_CONFIG_DIR=" + shellQuote(*configDir));
  parts.push_back(shellQuote(binary));
  parts.insert(parts.end(), arguments.begin(), arguments.end());
  std::string line;
  for (const auto& part : parts) {
    if (!line.empty()) line += ' ';
    line += part;
  }
  return line;
}

std::string trimLaunchOutput(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1));
}

RetryError launchFailure(std::string message) {
  return RetryError{std::move(message), false, false};
}

}  // namespace

std::string shellQuote(std::string_view value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string command(const std::string& binary, const std::string& cliSessionId,
                    const std::string& cwd, const std::optional<std::string>& configDir) {
  return claudeLine(cwd, configDir, binary, {"--resume", shellQuote(cliSessionId)});
}

std::string newChat(const std::string& binary, const std::string& cwd,
                    const std::optional<std::string>& configDir,
                    const std::optional<std::string>& prompt,
                    const std::vector<std::string>& addDirs) {
  std::vector<std::string> arguments;
  if (!addDirs.empty()) {
    arguments.push_back("--add-dir");
    for (const auto& folder : addDirs) arguments.push_back(shellQuote(folder));
  }
  const std::string text = prompt ? unicode::trimmed(*prompt) : std::string();
  if (!text.empty()) {
    arguments.push_back("--");
    arguments.push_back(shellQuote(text));
  }
  return claudeLine(cwd, configDir, binary, arguments);
}

std::string inFolder(const std::string& folder, const std::string& command) {
  const std::string line = unicode::trimmed(command);
  if (folder.empty()) return line;
  return "cd " + shellQuote(folder) + " && " + line;
}

TerminalApp pick(std::optional<TerminalApp> preferred, bool /*itermRunning*/,
                 bool /*tmuxRunning*/) {
  if (preferred == TerminalApp::terminal || preferred == TerminalApp::iterm2) return *preferred;
  return TerminalApp::tmux;
}

TerminalApp app(std::optional<TerminalApp> preferred) {
  return pick(preferred, false, true);
}

std::string openScript(TerminalApp app) {
  if (app == TerminalApp::iterm2) {
    return "on run argv\n"
           "  tell application \"iTerm2\"\n"
           "    activate\n"
           "    set w to (create window with default profile)\n"
           "    tell current session of w to write text (item 1 of argv)\n"
           "  end tell\n"
           "  return \"ok\"\n"
           "end run";
  }
  return "on run argv\n"
         "  tell application \"Terminal\"\n"
         "    activate\n"
         "    do script (item 1 of argv)\n"
         "  end tell\n"
         "  return \"ok\"\n"
         "end run";
}

RetryResult open(const std::string& commandLine, TerminalApp app, const ExecFunction& exec,
                 const std::optional<std::string>& tmuxPath) {
  if (app != TerminalApp::tmux) {
    return launchFailure(std::string(label(app)) +
                         " isn't available on this system; tmux is (set \"terminalApp\" to "
                         "\"tmux\" in config.json)");
  }
  if (!tmuxPath) return launchFailure("tmux isn't installed on the Mac");
  const ExecResult window = exec(*tmuxPath, {"new-window", "-P", "-F", "#{pane_id}"});
  const std::string pane = trimLaunchOutput(window.out);
  if (window.status != 0 || pane.empty()) {
    return launchFailure("tmux couldn't open a window (is a tmux session running?)");
  }
  // After "--" the command line can never be read as one of tmux's options.
  const ExecResult typed = exec(*tmuxPath, {"send-keys", "-t", pane, "-l", "--", commandLine});
  if (typed.status != 0) return launchFailure("tmux refused the command: " + typed.out);
  const ExecResult enter = exec(*tmuxPath, {"send-keys", "-t", pane, "Enter"});
  if (enter.status != 0) return launchFailure("tmux refused the command: " + enter.out);
  return RetryResult::success("Opened in a new tmux window");
}

}  // namespace nimbrel::TerminalLaunch
