/*
 * Lists the terminal choices and gives each two spellings, one for display and one for JSON.
 */
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// The terminal in which the Mac opens terminal chats.
enum class TerminalApp { terminal, iterm2, tmux };

// The size is fixed at 3, so a new terminal must be added here, in the label switch and in the
// JSON table.
inline constexpr std::array<TerminalApp, 3> allTerminalApps{TerminalApp::terminal,
                                                            TerminalApp::iterm2, TerminalApp::tmux};

constexpr std::string_view label(TerminalApp app) {
  switch (app) {
    case TerminalApp::terminal:
      return "Terminal";
    case TerminalApp::iterm2:
      return "iTerm2";
    case TerminalApp::tmux:
      return "tmux";
  }
  // Reached only by a value outside the enumerators, which gets an empty label.
  return {};
}

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<TerminalApp> {
  static constexpr std::pair<TerminalApp, std::string_view> cases[] = {
      {TerminalApp::terminal, "terminal"},
      {TerminalApp::iterm2, "iterm2"},
      {TerminalApp::tmux, "tmux"},
  };
};
}  // namespace nimbrel::json
