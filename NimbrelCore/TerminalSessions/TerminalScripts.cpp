// The AppleScript texts the injector runs through osascript where Terminal or iTerm2 exist.
#include "NimbrelCore/TerminalSessions/TerminalInjector.hpp"

namespace nimbrel {
namespace terminal_scripts {

constexpr std::string_view kReplyHead =
    "on run argv\n"
    "  set theTTY to item 1 of argv\n"
    "  set body to item 2 of argv\n"
    "  ";

constexpr std::string_view kPlainPayload = "set payload to body";
constexpr std::string_view kBracketedPayload =
    "set esc to ASCII character 27\n"
    "set payload to esc & \"[200~\" & body & esc & \"[201~\"";

constexpr std::string_view kTerminalReply = R"(
  tell application "Terminal"
    repeat with w in windows
      repeat with t in tabs of w
        if tty of t is theTTY then
          do script payload in t
          return "ok"
        end if
      end repeat
    end repeat
  end tell
  return "none"
end run)";

constexpr std::string_view kITermReplyStart = R"(
  tell application "iTerm2"
    repeat with w in windows
      repeat with t in tabs of w
        repeat with s in sessions of t
          if tty of s is theTTY then
            tell s to write text payload)";

constexpr std::string_view kITermReplyEnd = R"(
            return "ok"
          end if
        end repeat
      end repeat
    end repeat
  end tell
  return "none"
end run)";

constexpr std::string_view kTerminalKey = R"(on run argv
  set theTTY to item 1 of argv
  set k to item 2 of argv
  set found to false
  tell application "Terminal"
    repeat with w in windows
      repeat with t in tabs of w
        if tty of t is theTTY then
          set selected tab of w to t
          set index of w to 1
          set found to true
          exit repeat
        end if
      end repeat
      if found then exit repeat
    end repeat
    if not found then return "none"
    activate
  end tell
  set frontApp to ""
  set frontTTY to ""
  repeat 10 times
    delay 0.2
    tell application "System Events" to set frontApp to name of first application process whose frontmost is true
    if frontApp is "Terminal" then
      tell application "Terminal" to set frontTTY to tty of selected tab of front window
      if frontTTY is theTTY then exit repeat
    end if
  end repeat
  if frontApp is not "Terminal" or frontTTY is not theTTY then return "notfront"
  tell application "System Events"
    if k is "esc" then
      key code 53
    else
      keystroke k
    end if
  end tell
  return "ok"
end run)";

constexpr std::string_view kITermKey = R"(on run argv
  set theTTY to item 1 of argv
  set k to item 2 of argv
  if k is "esc" then set k to (ASCII character 27)
  tell application "iTerm2"
    repeat with w in windows
      repeat with t in tabs of w
        repeat with s in sessions of t
          if tty of s is theTTY then
            tell s to write text k newline NO
            return "ok"
          end if
        end repeat
      end repeat
    end repeat
  end tell
  return "none"
end run)";

constexpr std::string_view kTerminalScreen = R"(on run argv
  set theTTY to item 1 of argv
  tell application "Terminal"
    repeat with w in windows
      repeat with i from 1 to (count tabs of w)
        if tty of tab i of w is theTTY then return contents of tab i of w
      end repeat
    end repeat
  end tell
  return "none"
end run)";

constexpr std::string_view kITermScreen = R"(on run argv
  set theTTY to item 1 of argv
  tell application "iTerm2"
    repeat with w in windows
      repeat with i from 1 to (count tabs of w)
        repeat with j from 1 to (count sessions of tab i of w)
          if tty of session j of tab i of w is theTTY then return contents of session j of tab i of w
        end repeat
      end repeat
    end repeat
  end tell
  return "none"
end run)";

bool isITerm(const TerminalInjector::App& app) {
  return app.name == "iTerm2" && app.process == "iTerm2";
}

}  // namespace terminal_scripts

std::string TerminalInjector::script(const App& app, bool bracketed, std::optional<bool> newline) {
  using namespace terminal_scripts;
  std::string text(kReplyHead);
  text += bracketed ? kBracketedPayload : kPlainPayload;
  if (!isITerm(app)) return text + std::string(kTerminalReply);
  text += kITermReplyStart;
  if (!newline.value_or(bracketed)) text += " newline NO";
  return text + std::string(kITermReplyEnd);
}

std::string TerminalInjector::keyScript(const App& app) {
  using namespace terminal_scripts;
  return std::string(isITerm(app) ? kITermKey : kTerminalKey);
}

std::string TerminalInjector::screenScript(const App& app) {
  using namespace terminal_scripts;
  return std::string(isITerm(app) ? kITermScreen : kTerminalScreen);
}

}  // namespace nimbrel
