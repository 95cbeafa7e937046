#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "NimbrelCore/Base/RetryError.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "NimbrelProtocol/Models/RetryItem.hpp"
#include "NimbrelProtocol/Models/SessionInfo.hpp"
#include "Platform/Accessibility.hpp"

// Delivers a message into a chat of the desktop app the way a person would: open the chat,
// find its message box, refuse one that holds a draft, type, press Return, give the keyboard
// back. Also the message-box search and the typing the other desktop actions share.
namespace nimbrel::UIRetry {

// What the send touches, passed in so tests can script the window tree, time and the app.
struct Environment {
  std::shared_ptr<Accessibility> accessibility;
  std::function<std::optional<std::int32_t>(const Profile&, double timeout)> ensureRunning;
  std::function<bool(const std::string& sessionId, std::int32_t pid)> openSession;
  std::function<void(double seconds)> sleep;
};

Environment systemEnvironment();

constexpr std::size_t searchLimit = 6000;
constexpr int childDepthLimit = 39;
constexpr std::size_t chunkUnits = 16;
constexpr int returnKey = 36;

// The sentence every send and probe gives where the window cannot be driven. For a profile
// whose retry mode is cli already it says that this mode is the one that retries.
std::string unavailableMessage(const Profile& profile, RetryMode mode = RetryMode::ui);

// The send, waiting for the UI lock around it.
RetryResult type(const std::string& message, const SessionInfo& session, const Profile& profile,
                 const Environment& environment = systemEnvironment());
// The same send for a caller that already holds the UI lock.
RetryResult sendLocked(const std::string& message, const SessionInfo& session,
                       const Profile& profile,
                       const Environment& environment = systemEnvironment());

// The lowest text area or text field of a window (breadth first, 6000 elements, children read
// down to depth 39); nothing when there is none.
AXElementRef composer(const AXElementRef& window);
// The message box of the application's focused window, else of its first window.
AXElementRef findComposer(const AXElementRef& application);
// The text as UTF-16 code units, invalid UTF-8 replaced first.
std::u16string utf16Of(std::string_view text);
// Types the text into the process as key events of 16 UTF-16 code units each.
void typeText(std::u16string_view text, std::int32_t pid, Accessibility& accessibility,
              const std::function<void(double)>& sleep);

// The two grants the send needs: Accessibility, and Apple events to the process.
struct Grants {
  bool accessibility = false;
  bool automation = false;
  bool operator==(const Grants&) const = default;
};
// Reads both grants; with `ask`, a missing one is asked for (the system shows its prompts).
// Without a process, Apple events count as not granted. Takes no lock.
Grants preflight(std::optional<std::int32_t> pid, bool ask,
                 const Environment& environment = systemEnvironment());

// One line saying whether the send would work for this chat; takes no lock, types nothing.
// `mode` is the profile's retry mode, which the sentence for an unavailable window names.
std::string probe(const SessionInfo& session, const Profile& profile,
                  const Environment& environment = systemEnvironment(),
                  RetryMode mode = RetryMode::ui);

}  // namespace nimbrel::UIRetry
