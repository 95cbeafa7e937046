#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelCore/Base/RetryError.hpp"
#include "NimbrelCore/TerminalSessions/RegistryEntry.hpp"
#include "NimbrelProtocol/Api/ChatBodies.hpp"
#include "NimbrelProtocol/Models/DeliveryIssue.hpp"
#include "NimbrelProtocol/Models/PendingPrompt.hpp"
#include "NimbrelProtocol/Models/SessionInfo.hpp"
#include "NimbrelProtocol/Models/TakeOver.hpp"
#include "Platform/ScreenState.hpp"

namespace nimbrel {

// What a program run to its end gave: its exit status (-1 when it could not be started or was
// stopped) and its standard output and standard error together.
struct ExecResult {
  std::int32_t status = -1;
  std::string out;
  bool operator==(const ExecResult&) const = default;
};
using ExecFunction =
    std::function<ExecResult(const std::string& executable, const std::vector<std::string>& args)>;

// Types into, presses keys in and reads the screen of the terminal that holds a `claude`
// process: a tmux pane first, then iTerm2, then Terminal (those two only where they run).
// Every outside effect is one of the functions given at construction; nothing is remembered
// between calls, and every call locates the terminal afresh.
class TerminalInjector {
 public:
  struct App {
    std::string name;
    std::string process;
    bool operator==(const App&) const = default;
  };
  static const App iTerm2;
  static const App terminal;

  // A key that answers a numbered prompt: an option number (1-based) or Escape.
  struct PromptKey {
    enum class Kind { option, escape };
    Kind kind = Kind::escape;
    int number = 0;  // only for option

    static PromptKey option(int number) { return {Kind::option, number}; }
    static PromptKey escape() { return {Kind::escape, 0}; }
    bool operator==(const PromptKey& other) const {
      return kind == other.kind && (kind == Kind::escape || number == other.number);
    }
  };

  static constexpr std::string_view unsupportedMessage =
      "Can't type into this terminal. Run claude in tmux for chats you want to reply to from the "
      "phone";
  // What a terminal app that refuses to be driven answers: on this system only tmux takes keys.
  static std::string automationRefused(const std::string& app);
  static constexpr std::string_view waitingMessage =
      "Claude is waiting on a prompt in the terminal. Answer it there first";
  static RetryError stopInTerminal();

  static constexpr const char* osascriptPath = "/usr/bin/osascript";
  // Seconds a child program may take before it is stopped and the call fails.
  static constexpr double runTimeout = 10;

  TerminalInjector(ExecFunction exec, std::optional<std::string> tmuxPath,
                   std::function<bool(const std::string&)> appRunning,
                   std::function<MacScreen()> screen, std::function<void()> wake,
                   std::function<void(double)> pause);

  // A reply, cleaned and trimmed, pasted with bracketed paste and then Enter.
  RetryResult send(const std::string& text, const SessionInfo& session,
                   const std::filesystem::path& dataDir) const;
  // Escape.
  RetryResult interrupt(const SessionInfo& session, const std::filesystem::path& dataDir) const;
  // A line typed literally into the terminal with this device, then Enter.
  RetryResult typeLine(const std::string& text, const std::string& tty) const;
  // The terminal device of a process, such as /dev/pts/3.
  std::optional<std::string> tty(std::int32_t pid) const;
  // Presses a named key (as tmux names keys) in a pane.
  RetryResult keyInTmux(const std::string& pane, const std::string& keyName) const;

  // Presses the key that answers the numbered prompt showing in the chat's terminal.
  RetryResult press(PromptKey key, const SessionInfo& session,
                    const std::filesystem::path& dataDir) const;
  // Whether a numbered prompt shows in the chat's terminal; nothing when it can't be read.
  std::optional<bool> promptShowing(const SessionInfo& session,
                                    const std::filesystem::path& dataDir) const;
  // Why keys can't be pressed now (waking a sleeping display first); nothing when they can.
  std::optional<DeliveryIssue> uiGate() const;

  // The key that gives `decision` to `prompt`; nothing when no single key does.
  static std::optional<PromptKey> keyFor(PromptDecision decision, const PendingPrompt& prompt,
                                         const std::optional<PromptAnswers>& answers);
  // The live, interactive terminal run of the chat, the one updated last.
  static std::optional<RegistryEntry> entry(const SessionInfo& session,
                                            const std::filesystem::path& dataDir);
  static std::optional<RegistryEntry> entry(
      const SessionInfo& session, const std::filesystem::path& dataDir,
      const std::function<bool(const RegistryEntry&)>& isAlive);
  // The pane id of the device in a "#{pane_tty} #{pane_id}" listing.
  static std::optional<std::string> pane(std::string_view listing, std::string_view tty);
  static std::string script(const App& app, bool bracketed, std::optional<bool> newline);
  static std::string keyScript(const App& app);
  static std::string screenScript(const App& app);
  static bool showsPrompt(std::string_view screen);
  static bool pressedThroughSystemEvents(std::string_view successText);

  // Runs a program to its end (at most `runTimeout` seconds, then it is killed and reaped).
  static ExecResult run(const std::string& executable, const std::vector<std::string>& args);
  static ExecResult runWithin(double timeout, const std::string& executable,
                              const std::vector<std::string>& args);
  static bool isRunning(const std::string& processName);
  static std::optional<std::string> findTmux();

  // Escape removed, CR LF and lone CR turned into line feeds; nothing trimmed.
  static std::string cleanText(std::string_view text);

 private:
  RetryResult deliver(const std::string& text, bool bracketed, const std::string& tmuxKey,
                      const SessionInfo& session, const std::filesystem::path& dataDir) const;
  RetryResult pasteInTmux(const std::string& pane, const std::string& text) const;
  std::optional<std::string> tmuxPane(const std::string& tty) const;
  std::vector<App> runningApps() const;

  ExecFunction exec_;
  std::optional<std::string> tmuxPath_;
  std::function<bool(const std::string&)> appRunning_;
  std::function<MacScreen()> screen_;
  std::function<void()> wake_;
  std::function<void(double)> pause_;
};

}  // namespace nimbrel
