#include "NimbrelProtocol/Models/DeliveryIssue.hpp"

#include <algorithm>

#include "Platform/Unicode.hpp"

namespace nimbrel {
namespace {

struct IssueText {
  std::string_view reason;
  std::string_view advice;
  std::vector<DeliveryFallback> fallbacks;
};

const IssueText& issueText(DeliveryIssue issue) {
  using F = DeliveryFallback;
  static const IssueText table[] = {
      {"The Mac's screen is locked or asleep, so Nimbrel couldn't press the key in Terminal. "
       "Nothing was typed.",
       "Continue in background to carry on from here now. Next time: keep the prompt hook on "
       "(\"answerTerminalPrompts\": true in Nimbrel's config.json) so answers skip the "
       "keyboard, or run claude in tmux, which takes keys while the Mac is locked.",
       {F::takeOver, F::retry}},
      {"Terminal didn't come to the front with this chat's tab, so no key was pressed (nothing "
       "was typed anywhere else).",
       "Try again. If it keeps happening (another full-screen app or Space in the way), "
       "continue in background.",
       {F::retry, F::takeOver}},
      {"Nimbrel has no Accessibility permission on the Mac, so it can't press keys in Terminal.",
       "Keys go only into tmux on this system: run claude in tmux for chats you answer from "
       "the phone. Until then, continue in background.",
       {F::takeOver, F::retry}},
      {"The key was pressed in the terminal, but the prompt is still on its screen.",
       "The Mac may have been asleep or busy. Try again, or continue in background.",
       {F::retry, F::takeOver}},
      {"The prompt isn't showing in the terminal any more.",
       "It was likely answered already, or another prompt is in front of it. Check the chat; if "
       "it still waits, continue in background.",
       {F::takeOver}},
      {"This chat's claude isn't running in a terminal any more.",
       "Continue in background to pick the chat up from here.",
       {F::takeOver, F::retry}},
      {"The button was pressed in the Claude window, but the prompt is still showing on the Mac.",
       "It may still close: watch the chat. If not, try again; a locked or sleeping Mac can't be "
       "clicked, so open it on the Mac when you can.",
       {F::retry, F::openOnMac}},
      {"Nimbrel couldn't reach the prompt in the Claude window.",
       "A locked or sleeping Mac can't be clicked. Try again in a moment, or open the chat on "
       "the Mac when you can.",
       {F::retry, F::openOnMac}},
      {"Opened a new chat but couldn't find its message box",
       "The Claude window may be locked or still loading. Start it in background instead: no "
       "window needed.",
       {F::startInBackground, F::retry}},
      {"Already answered: on the Mac, in the terminal or by an earlier tap.", "Nothing to do.", {}},
      {"The Mac took the answer but hasn't confirmed the question closed.",
       "It may still go through: watch the chat. If the question stays, try again or continue "
       "in background.",
       {F::retry, F::takeOver}},
      {"Couldn't press Esc in this chat's terminal.",
       "Try again, or end claude in the terminal (a hard stop; the chat stays and can be "
       "continued).",
       {F::retry, F::endInTerminal}},
      {"That prompt is gone, and the chat is waiting on a different one now. This answer wasn't "
       "used.",
       "Answer the prompt that is showing now.",
       {}},
      {"“Always” can't be given to this terminal prompt: the prompt hook isn't holding it.",
       "Allow once instead. For “always” from the phone, keep the prompt hook on "
       "(\"answerTerminalPrompts\": true in Nimbrel's config.json on the Mac).",
       {F::takeOver}},
  };
  return table[static_cast<size_t>(issue)];
}

constexpr std::string_view kNothingToDo = "Nothing to do.";

}  // namespace

std::string_view label(DeliveryFallback fallback) {
  switch (fallback) {
    case DeliveryFallback::retry:
      return "try again";
    case DeliveryFallback::takeOver:
      return "continue in background";
    case DeliveryFallback::startInBackground:
      return "start in background";
    case DeliveryFallback::openOnMac:
      return "open on mac";
    case DeliveryFallback::endInTerminal:
      return "end claude in the terminal";
  }
  return {};
}

std::string_view explanation(DeliveryFallback fallback) {
  switch (fallback) {
    case DeliveryFallback::retry:
      return "Sends the same answer again. The Mac does it at most once.";
    case DeliveryFallback::takeOver:
      return "Ends the claude running in the Mac's terminal (the window stays open, at its "
             "shell) and continues this chat as a background run you drive from the phone. Its "
             "next prompts come here and need no keys or windows, also with the Mac locked. "
             "Resume it in a terminal later with claude --resume.";
    case DeliveryFallback::startInBackground:
      return "Starts the chat as a background run on the Mac. No Claude window is needed.";
    case DeliveryFallback::openOnMac:
      return "Opens the chat on the Mac's screen, for when someone is at the Mac.";
    case DeliveryFallback::endInTerminal:
      return "Ends the claude running in the Mac's terminal: whatever it was doing stops. "
             "Nothing is lost; continue the chat later from the phone (it runs in the "
             "background) or with claude --resume.";
  }
  return {};
}

std::string_view reason(DeliveryIssue issue) {
  return issueText(issue).reason;
}
std::string_view advice(DeliveryIssue issue) {
  return issueText(issue).advice;
}

std::string fullText(DeliveryIssue issue) {
  std::string text(reason(issue));
  if (advice(issue) != kNothingToDo) text.append(" ").append(advice(issue));
  return text;
}

std::string reason(DeliveryIssue issue, const std::optional<std::string>& detail) {
  std::string text(reason(issue));
  if (detail && !detail->empty()) text.append(" · ").append(*detail);
  return text;
}

bool isBenign(DeliveryIssue issue) {
  return issue == DeliveryIssue::alreadyAnswered;
}

std::vector<DeliveryFallback> fallbacks(DeliveryIssue issue, bool terminal) {
  std::vector<DeliveryFallback> list = issueText(issue).fallbacks;
  if (!terminal) {
    std::erase_if(list, [](DeliveryFallback f) {
      return f == DeliveryFallback::takeOver || f == DeliveryFallback::endInTerminal;
    });
  }
  return list;
}

std::optional<DeliveryIssue> issueFromReason(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  static const std::vector<DeliveryIssue> longestFirst = [] {
    std::vector<DeliveryIssue> order(allDeliveryIssues.begin(), allDeliveryIssues.end());
    std::stable_sort(order.begin(), order.end(), [](DeliveryIssue a, DeliveryIssue b) {
      return unicode::characterCount(reason(a)) > unicode::characterCount(reason(b));
    });
    return order;
  }();
  for (DeliveryIssue issue : longestFirst) {
    if (text->starts_with(reason(issue))) return issue;
  }
  return std::nullopt;
}

}  // namespace nimbrel
