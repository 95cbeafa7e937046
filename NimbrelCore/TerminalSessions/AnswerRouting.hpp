#pragma once

#include <optional>
#include <string>
#include <variant>

#include "NimbrelCore/TerminalSessions/TerminalInjector.hpp"
#include "NimbrelProtocol/Models/DeliveryIssue.hpp"
#include "Platform/ScreenState.hpp"

namespace nimbrel {

// Whether a key may be pressed now.
struct KeyGate {
  struct Refuse {
    DeliveryIssue issue;
    bool operator==(const Refuse&) const = default;
  };
  struct Press {
    bool operator==(const Press&) const = default;
  };
  // Wake the display, then ask again.
  struct WakeFirst {
    bool operator==(const WakeFirst&) const = default;
  };
  std::variant<Refuse, Press, WakeFirst> value;

  static KeyGate decide(const MacScreen& screen);
  bool operator==(const KeyGate&) const = default;
};

// After an answer was delivered: did the prompt close, and if not, why.
struct AnswerVerdict {
  struct Open {
    DeliveryIssue issue;
    bool operator==(const Open&) const = default;
  };
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  std::variant<Open, Closed> value;

  // `onScreen` is nothing when the terminal's screen could not be read.
  static AnswerVerdict decide(bool listed, std::optional<bool> onScreen, bool terminal,
                              bool viaSystemEvents, const MacScreen& screen);
  bool operator==(const AnswerVerdict&) const = default;
};

// Which way an answer from the phone takes.
struct AnswerRoute {
  struct TerminalKey {
    TerminalInjector::PromptKey key;
    bool operator==(const TerminalKey&) const = default;
  };
  struct Refuse {
    std::string sentence;
    bool operator==(const Refuse&) const = default;
  };
  struct Broker {
    bool operator==(const Broker&) const = default;
  };
  struct DesktopButton {
    bool operator==(const DesktopButton&) const = default;
  };
  struct DesktopQuestion {
    bool operator==(const DesktopQuestion&) const = default;
  };
  std::variant<TerminalKey, Refuse, Broker, DesktopButton, DesktopQuestion> value;

  static constexpr std::string_view noKeySentence =
      "This prompt can't be answered by a key. Continue in background, or answer it in the "
      "terminal on the Mac";

  static AnswerRoute decide(const PendingPrompt& prompt, bool terminal, bool openInTerminal,
                            PromptDecision decision, const std::optional<PromptAnswers>& answers);
  bool operator==(const AnswerRoute&) const = default;
};

}  // namespace nimbrel
