/*
 * Three decisions about answering a pending prompt: which way the answer goes, whether a key may
 * be pressed now, and what to report after delivery. Each is a chain of early returns over its
 * arguments, so the order of the checks settles which reason is given when several apply. No state
 * is kept between calls.
 */
#include "NimbrelCore/TerminalSessions/AnswerRouting.hpp"

namespace nimbrel {

KeyGate KeyGate::decide(const MacScreen& screen) {
  if (!screen.accessibility) return {Refuse{DeliveryIssue::noAccessibility}};
  // Checked before sleep: a Mac that is both locked and asleep is refused as macLocked instead of
  // being woken.
  if (screen.locked) return {Refuse{DeliveryIssue::macLocked}};
  if (screen.displayAsleep) return {WakeFirst{}};
  return {Press{}};
}

AnswerVerdict AnswerVerdict::decide(bool listed, std::optional<bool> onScreen, bool terminal,
                                    bool viaSystemEvents, const MacScreen& screen) {
  if (!listed) return {Closed{}};
  if (!terminal) {
    return {Open{screen.blocksKeys() ? DeliveryIssue::desktopUnreachable
                                     : DeliveryIssue::desktopStillOpen}};
  }
  // An unreadable screen (nullopt) is not equal to false, so it falls through to an Open verdict.
  if (onScreen == false) return {Closed{}};
  if (viaSystemEvents && screen.blocksKeys()) return {Open{DeliveryIssue::macLocked}};
  return {Open{DeliveryIssue::keyIgnored}};
}

AnswerRoute AnswerRoute::decide(const PendingPrompt& prompt, bool terminal, bool openInTerminal,
                                PromptDecision decision,
                                const std::optional<PromptAnswers>& answers) {
  if (prompt.source == PendingPrompt::Source::headless) return {Broker{}};
  if (terminal) {
    if (!openInTerminal) return {Refuse{std::string(reason(DeliveryIssue::terminalClosed))}};
    if (auto key = TerminalInjector::keyFor(decision, prompt, answers)) return {TerminalKey{*key}};
    if (decision == PromptDecision::allowAlways) {
      return {Refuse{std::string(reason(DeliveryIssue::alwaysNeedsHook))}};
    }
    return {Refuse{std::string(noKeySentence)}};
  }
  // An ExitPlanMode question takes the button way even when it carries answers.
  const bool questionForm = prompt.kind == PendingPrompt::Kind::question &&
                            prompt.toolName != "ExitPlanMode" && decision != PromptDecision::deny &&
                            answers.has_value() && prompt.questions.has_value();
  return questionForm ? AnswerRoute{DesktopQuestion{}} : AnswerRoute{DesktopButton{}};
}

}  // namespace nimbrel
