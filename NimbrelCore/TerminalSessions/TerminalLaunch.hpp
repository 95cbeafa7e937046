#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelCore/Base/RetryError.hpp"
#include "NimbrelCore/TerminalSessions/TerminalInjector.hpp"
#include "NimbrelProtocol/Models/TerminalApp.hpp"

namespace nimbrel {

// Opens `claude` in a new terminal window to continue a chat or start one. On Linux only tmux
// exists of the three terminals: Terminal and iTerm2 keep their names but refuse at once.
namespace TerminalLaunch {

// The value between single quotes, each single quote inside written as '\''.
std::string shellQuote(std::string_view value);

std::string command(const std::string& binary, const std::string& cliSessionId,
                    const std::string& cwd, const std::optional<std::string>& configDir);
std::string newChat(const std::string& binary, const std::string& cwd,
                    const std::optional<std::string>& configDir,
                    const std::optional<std::string>& prompt,
                    const std::vector<std::string>& addDirs);
std::string inFolder(const std::string& folder, const std::string& command);

// The terminal to use without looking at the machine. tmux is this system's default.
TerminalApp pick(std::optional<TerminalApp> preferred, bool itermRunning, bool tmuxRunning);
// The terminal to use for a preference (Config::terminalApp).
TerminalApp app(std::optional<TerminalApp> preferred);

// The AppleScript that opens a window running the command line in Terminal or iTerm2.
std::string openScript(TerminalApp app);

RetryResult open(const std::string& commandLine, TerminalApp app, const ExecFunction& exec,
                 const std::optional<std::string>& tmuxPath);

}  // namespace TerminalLaunch
}  // namespace nimbrel
