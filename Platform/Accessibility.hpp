#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Expected.hpp"

// Reading and driving other programs' windows: their element trees, which program is in front,
// and synthetic key events. Linux has no such service; the system implementation says so and
// tests drive a scriptable fake tree instead (FakeAccessibility).
namespace nimbrel {

struct AXPoint {
  double x = 0;
  double y = 0;
  bool operator==(const AXPoint&) const = default;
};

struct AXSize {
  double width = 0;
  double height = 0;
  bool operator==(const AXSize&) const = default;
};

class AXElement;
using AXElementRef = std::shared_ptr<AXElement>;

// An attribute's value: text, a flag, a point, one element, a list of elements or a size.
using AXValue =
    std::variant<std::string, bool, AXPoint, AXElementRef, std::vector<AXElementRef>, AXSize>;

// Attribute and role names as the accessibility service spells them.
namespace ax {
inline constexpr std::string_view manualAccessibility = "AXManualAccessibility";
inline constexpr std::string_view focusedWindow = "AXFocusedWindow";
inline constexpr std::string_view windows = "AXWindows";
inline constexpr std::string_view role = "AXRole";
inline constexpr std::string_view children = "AXChildren";
inline constexpr std::string_view position = "AXPosition";
inline constexpr std::string_view value = "AXValue";
inline constexpr std::string_view focused = "AXFocused";
inline constexpr std::string_view textArea = "AXTextArea";
inline constexpr std::string_view textField = "AXTextField";
}  // namespace ax

// One element of a program's window tree.
class AXElement {
 public:
  virtual ~AXElement() = default;
  // The attribute's value; nothing when it cannot be read.
  virtual std::optional<AXValue> attribute(std::string_view name) const = 0;
  // False when the element refuses the change.
  virtual bool setAttribute(std::string_view name, const AXValue& value) = 0;
  // Performs an action such as "AXPress" or "AXShowMenu"; false when it reports an error.
  virtual bool perform(std::string_view action) {
    (void)action;
    return false;
  }
};

// A running application as the window system knows it.
struct RunningApp {
  pid_t pid = 0;
  std::optional<std::string> bundleId;
  bool operator==(const RunningApp&) const = default;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Nothing when the service works here; otherwise one sentence saying it does not.
  virtual std::optional<std::string> unavailable() const = 0;
  // This process may read and drive other programs' windows now.
  virtual bool isTrusted() const = 0;
  // Asks the person to grant the access (the system shows its prompt).
  virtual void requestTrust() = 0;
  // Whether this process may send Apple events of any kind to the process, asking the person
  // first when `ask` is set and the grant is missing; an error sentence where Apple events
  // don't exist.
  virtual Expected<bool> mayAutomate(pid_t pid, bool ask) = 0;

  virtual std::optional<RunningApp> frontmost() const = 0;
  virtual std::optional<RunningApp> application(pid_t pid) const = 0;
  virtual void activate(pid_t pid) = 0;
  // This program's own identifier among applications, when it has one.
  virtual std::optional<std::string> ownBundleId() const = 0;

  // The root element of an application's window tree.
  virtual AXElementRef applicationElement(pid_t pid) = 0;
  // Posts one key event (down or up) of the virtual key `keyCode` to the process, carrying
  // `text` as its Unicode string when not empty.
  virtual void postKey(pid_t pid, int keyCode, bool down, std::u16string_view text) = 0;
  // The same key event with the Command modifier held.
  virtual void postCommandKey(pid_t pid, int keyCode, bool down) {
    postKey(pid, keyCode, down, {});
  }
};

// This system's service: on Linux it reports itself unavailable and does nothing.
std::shared_ptr<Accessibility> systemAccessibility();

}  // namespace nimbrel
