/*
 * Drives the desktop app through accessibility calls to put a message into a chat. type() takes
 * the UI lock and hands over to sendLocked(), which starts the app, opens the chat, looks for the
 * message box, types and presses Return. probe() follows the same path up to the message box and
 * reports the first step that fails. The order matters, since each step relies on the window state
 * left by the one before, with fixed pauses in between. App, clock and accessibility are reached
 * through the Environment.
 */
#include "NimbrelCore/Retry/UIRetry.hpp"

#include <chrono>
#include <deque>
#include <thread>

#include "NimbrelCore/Retry/DesktopLink.hpp"
#include "NimbrelCore/Retry/UILock.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::UIRetry {
namespace {

// Fixed waits in seconds. Nothing polls for the window to be ready, so a shorter one can let the
// next step read or type too early.
constexpr double afterOpenSeconds = 3;
constexpr double afterTreeSeconds = 0.3;
constexpr double afterFocusSeconds = 0.2;
constexpr double afterChunkSeconds = 0.03;
constexpr double beforeReturnSeconds = 0.25;
constexpr double afterReturnSeconds = 0.8;

// A missing attribute and one of another type both give nothing, so callers have one case to
// handle.
std::optional<std::string> textOf(const std::optional<AXValue>& value) {
  if (!value) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&*value)) return *text;
  return std::nullopt;
}

AXElementRef elementOf(const std::optional<AXValue>& value) {
  if (!value) return nullptr;
  if (const auto* element = std::get_if<AXElementRef>(&*value)) return *element;
  return nullptr;
}

// The message box's text; an unreadable or non-text value counts as empty.
std::string draftOf(const AXElementRef& box) {
  return textOf(box->attribute(ax::value)).value_or("");
}

}  // namespace

// Decodes by lead byte, then splits codes above U+FFFF into a surrogate pair. For U+1F600 the rest
// after subtracting 0x10000 is 0xF600, which gives 0xD83D and 0xDE00.
std::u16string utf16Of(std::string_view text) {
  // The loop trusts each lead byte for the length, which holds only for valid UTF-8.
  const std::string valid = unicode::sanitizeUtf8(text);
  std::u16string out;
  for (size_t i = 0; i < valid.size();) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    char32_t code = byte;
    size_t length = 1;
    if (byte >= 0xF0) {
      code = byte & 0x07;
      length = 4;
    } else if (byte >= 0xE0) {
      code = byte & 0x0F;
      length = 3;
    } else if (byte >= 0xC0) {
      code = byte & 0x1F;
      length = 2;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 0xE9.
    for (size_t k = 1; k < length && i + k < valid.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    }
    i += length;
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
  return out;
}

Environment systemEnvironment() {
  Environment environment;
  environment.accessibility = systemAccessibility();
  environment.ensureRunning = [](const Profile& profile, double timeout) {
    return DesktopLink::ensureRunning(profile, timeout);
  };
  environment.openSession = [](const std::string& sessionId, std::int32_t pid) {
    return DesktopLink::openSession(sessionId, pid);
  };
  environment.sleep = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(delayNanos(seconds)));
  };
  return environment;
}

std::string unavailableMessage(const Profile& profile, RetryMode mode) {
  if (mode == RetryMode::cli) {
    return "Typing into the Claude desktop app isn't available on this system; this profile's "
           "retry mode is cli, which is what retries its chats here (through `claude`).";
  }
  return "Typing into the Claude desktop app isn't available on this system; switch this "
         "profile to the cli retry mode (nimbrel mode " +
         profile.id + " cli).";
}

// The lock is held through the pauses too: a completed send that finds its box keeps it for at
// least 4.55 seconds (3 + 0.3 + 0.2 + 0.25 + 0.8), plus 0.03 for each chunk typed.
RetryResult type(const std::string& message, const SessionInfo& session, const Profile& profile,
                 const Environment& environment) {
  return UILock::run([&] { return sendLocked(message, session, profile, environment); });
}

RetryResult sendLocked(const std::string& message, const SessionInfo& session,
                       const Profile& profile, const Environment& environment) {
  Accessibility& ax = *environment.accessibility;
  // Comes before the trust check, so a system that can't drive the window gets this explanation
  // and no permission prompt.
  if (ax.unavailable()) return RetryError{unavailableMessage(profile), true, false};
  if (!ax.isTrusted()) {
    // The send doesn't wait for the answer to the prompt; a later one finds the permission if it
    // was given.
    ax.requestTrust();
    return RetryError{"Waiting for Accessibility permission", false, true};
  }
  const auto pid = environment.ensureRunning(profile, DesktopLink::startTimeout);
  if (!pid) return RetryError{"Couldn't start the " + profile.name + " Claude window"};
  // Read before activate(), which changes what is frontmost.
  const auto previous = ax.frontmost();
  if (!ax.application(*pid)) {
    return RetryError{"Claude process " + std::to_string(*pid) + " went away"};
  }
  ax.activate(*pid);
  if (!environment.openSession(session.id, *pid)) {
    return RetryError{"Waiting for Automation permission (Apple events to Claude)", false, true};
  }
  environment.sleep(afterOpenSeconds);
  AXElementRef app = ax.applicationElement(*pid);
  if (app) app->setAttribute(ax::manualAccessibility, true);
  environment.sleep(afterTreeSeconds);
  if (AXElementRef box = findComposer(app)) {
    // Typing after a draft would send the person's unfinished words along with the message. A
    // draft of white space alone counts as empty.
    if (!unicode::trimmed(draftOf(box)).empty()) {
      return RetryError{"The chat has an unsent draft; left it alone", true, false};
    }
    box->setAttribute(ax::focused, true);
    environment.sleep(afterFocusSeconds);
  }
  // Checked after the pauses and right before typing, because another app may have come to the
  // front meanwhile. Nothing has been typed yet if this fails.
  const auto front = ax.frontmost();
  if (!front || front->pid != *pid) {
    return RetryError{"Couldn't bring the " + profile.name + " window to the front"};
  }
  typeText(utf16Of(message), *pid, ax, environment.sleep);
  environment.sleep(beforeReturnSeconds);
  // Return is a key press of its own, without text, sent after a pause that lets the app take in
  // the typed message.
  ax.postKey(*pid, returnKey, true, {});
  ax.postKey(*pid, returnKey, false, {});
  environment.sleep(afterReturnSeconds);
  // The keyboard goes back only to another app: not when the target was in front already, nor when
  // this program was.
  if (previous && previous->pid != *pid && previous->bundleId != ax.ownBundleId()) {
    ax.activate(previous->pid);
  }
  return RetryResult::success("pid " + std::to_string(*pid));
}

// `height` is the y of the element's position, which grows downwards, not its size. With a search
// field at y 80 and a message box at y 700, the box wins.
AXElementRef composer(const AXElementRef& window) {
  if (!window) return nullptr;
  std::deque<std::pair<AXElementRef, int>> queue{{window, 0}};
  AXElementRef candidate;
  double bestHeight = 0;
  std::size_t taken = 0;
  // The limit also ends the walk if the tree leads back to itself. Empty references count towards
  // it.
  while (!queue.empty() && taken < searchLimit) {
    auto [element, depth] = std::move(queue.front());
    queue.pop_front();
    ++taken;
    if (!element) continue;
    const auto role = textOf(element->attribute(ax::role));
    if (role && (*role == ax::textArea || *role == ax::textField)) {
      double height = 0;
      if (auto position = element->attribute(ax::position)) {
        if (const auto* point = std::get_if<AXPoint>(&*position)) height = point->y;
      }
      // The first field found is taken whatever its y, even 0 for a position that can't be read;
      // after that only a strictly lower one replaces it.
      if (!candidate || height > bestHeight) {
        candidate = element;
        bestHeight = height;
      }
    }
    // Children of an element at depth 39 are still queued and examined at depth 40, but theirs are
    // not read.
    if (depth <= childDepthLimit) {
      if (auto children = element->attribute(ax::children)) {
        if (const auto* list = std::get_if<std::vector<AXElementRef>>(&*children)) {
          for (const auto& child : *list) queue.emplace_back(child, depth + 1);
        }
      }
    }
  }
  return candidate;
}

AXElementRef findComposer(const AXElementRef& application) {
  if (!application) return nullptr;
  // A focused window settles the search: if it has no text field the result is empty, and the
  // other windows aren't tried.
  if (AXElementRef window = elementOf(application->attribute(ax::focusedWindow))) {
    return composer(window);
  }
  if (auto windows = application->attribute(ax::windows)) {
    if (const auto* list = std::get_if<std::vector<AXElementRef>>(&*windows)) {
      if (!list->empty()) return composer(list->front());
    }
  }
  return nullptr;
}

// A text of 40 units goes out as chunks of 16, 16 and 8, with a pause after each.
void typeText(std::u16string_view text, std::int32_t pid, Accessibility& accessibility,
              const std::function<void(double)>& sleep) {
  for (std::size_t start = 0; start < text.size(); start += chunkUnits) {
    const std::u16string_view chunk = text.substr(start, chunkUnits);
    // Key down and key up carry the same text.
    accessibility.postKey(pid, 0, true, chunk);
    accessibility.postKey(pid, 0, false, chunk);
    sleep(afterChunkSeconds);
  }
}

Grants preflight(std::optional<std::int32_t> pid, bool ask, const Environment& environment) {
  Accessibility& accessibility = *environment.accessibility;
  if (ask && !accessibility.isTrusted()) accessibility.requestTrust();
  if (!pid) return {accessibility.isTrusted(), false};
  const auto automation = accessibility.mayAutomate(*pid, ask);
  // Trust is read again here, so a permission given since the request shows. ok() must come before
  // the value is read.
  return {accessibility.isTrusted(), automation.ok() && *automation};
}

// The app is really started and the chat really opened, so the visible window changes.
std::string probe(const SessionInfo& session, const Profile& profile,
                  const Environment& environment, RetryMode mode) {
  Accessibility& ax = *environment.accessibility;
  if (ax.unavailable()) return unavailableMessage(profile, mode);
  const auto pid = environment.ensureRunning(profile, DesktopLink::startTimeout);
  if (!pid) return "Couldn't start the " + profile.name + " window";
  // Asks for what is missing, so a probe can bring up the system's prompts.
  const Grants grants = preflight(*pid, true, environment);
  if (!grants.accessibility) return "Accessibility not granted for this app yet";
  if (!grants.automation) return "Automation (Apple events to Claude) not granted yet";
  ax.activate(*pid);
  if (!environment.openSession(session.id, *pid)) return "Claude refused the open-session event";
  environment.sleep(afterOpenSeconds);
  AXElementRef app = ax.applicationElement(*pid);
  if (app) app->setAttribute(ax::manualAccessibility, true);
  environment.sleep(afterTreeSeconds);
  AXElementRef box = findComposer(app);
  if (!box) return "Opened the chat, but couldn't find the message box";
  return "OK: opened \u201c" + session.title + "\u201d in pid " + std::to_string(*pid) +
         "; message box found (" + (draftOf(box).empty() ? "empty" : "has a draft") + ")";
}

}  // namespace nimbrel::UIRetry
