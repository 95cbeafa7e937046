/*
 * Works a desktop chat window through the accessibility tree: pressing the button that answers a
 * permission prompt, picking the options of a question, or stopping a run. Each of these checks
 * that accessibility is available, enters UILock and hands a body to withChat, which brings up the
 * chat's window, runs the body on it and then gives the front back to the app that had it. The
 * bodies collect the window's buttons with a tree walk and choose among them by title, so the
 * title rules decide what gets pressed.
 */
#include "NimbrelCore/Retry/DesktopActions.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include "NimbrelCore/Desktop/SessionIndex.hpp"
#include "NimbrelCore/Base/WorkspaceTrust.hpp"
#include "NimbrelCore/Retry/AXTree.hpp"
#include "NimbrelCore/Retry/DesktopLink.hpp"
#include "NimbrelCore/Retry/UILock.hpp"
#include "NimbrelCore/Retry/UIRetry.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::DesktopActions {
namespace prompt_answer_detail {

// Time for the chat to appear after openSession, as the tree is read without a check that it has
// loaded.
constexpr double afterOpenSeconds = 2.5;
constexpr double afterExposeSeconds = 0.3;
// Lets the last press or key be handled before another app comes to the front.
constexpr double beforeGiveBackSeconds = 0.5;
constexpr double afterPickSeconds = 0.25;

// Lowercased, the right single quotation mark read as an apostrophe, trimmed.
std::string normalisedTitle(const std::string& title) {
  std::string text = unicode::lowercased(title);
  // The mark is 3 bytes in UTF-8, hence the length. Without this step a title with a curly
  // apostrophe would miss the rules below, which are spelled with a plain one.
  for (std::size_t at; (at = text.find("\u2019")) != std::string::npos;) text.replace(at, 3, "'");
  return unicode::trimmed(text);
}

bool isAlways(const std::string& t) {
  return t.find("always") != std::string::npos || t.find("don't ask again") != std::string::npos ||
         t.find("for this session") != std::string::npos || t.starts_with("allow all");
}

bool oneOf(const std::string& t, std::initializer_list<std::string_view> choices) {
  for (auto choice : choices) {
    if (t == choice) return true;
  }
  return false;
}

bool startsWithOneOf(const std::string& t, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes) {
    if (t.starts_with(prefix)) return true;
  }
  return false;
}

bool matches(const std::string& t, PromptDecision decision) {
  switch (decision) {
    case PromptDecision::allow:
      // Lasting grants are ruled out first, because their titles can begin like a single grant:
      // "yes, and don't ask again" starts with "yes," and "allow all edits" with "allow ".
      if (isAlways(t) || t.starts_with("don't")) return false;
      return oneOf(t, {"allow", "allow once", "allow this time", "yes", "approve", "accept", "run",
                       "run once"}) ||
             startsWithOneOf(t, {"allow ", "yes,", "yes "});
    case PromptDecision::deny:
      // The short prefixes end in a space or a comma, so that "no, keep it" counts as a refusal
      // and "notify me" doesn't.
      return oneOf(t,
                   {"deny", "no", "reject", "decline", "don't allow", "keep planning", "skip"}) ||
             startsWithOneOf(t, {"deny ", "no,", "no ", "don't allow"});
    case PromptDecision::allowAlways:
      // A refusal can mention a lasting choice as well, such as "don't allow for this session",
      // and mustn't be taken for a grant.
      return isAlways(t) && !startsWithOneOf(t, {"don't allow", "deny"});
  }
  return false;
}

std::string buttonName(PromptDecision decision) {
  switch (decision) {
    case PromptDecision::allow:
      return "Allow";
    case PromptDecision::allowAlways:
      return "Always allow";
    case PromptDecision::deny:
      return "Deny";
  }
  return "";
}

std::string quotedList(const std::vector<std::string>& titles) {
  std::string out;
  for (const auto& title : titles) {
    if (!out.empty()) out += ", ";
    out += "\u201c" + title + "\u201d";
  }
  return out;
}

std::string trimmedSpaces(const std::string& text) {
  const auto start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// The option button for a pick: its title is the label, or the label followed by a line feed,
// a space, a comma or a full stop and more.
bool pickMatches(const std::string& title, const std::string& pick) {
  const std::string t = unicode::lowercased(unicode::trimmed(title));
  const std::string p = unicode::lowercased(pick);
  if (t == p) return true;
  if (!t.starts_with(p) || t.size() == p.size()) return false;
  const char next = t[p.size()];
  // The pick "Yes" fits "Yes, once" and a "Yes" with a line of detail under it, but not
  // "Yesterday".
  return next == '\n' || next == ' ' || next == ',' || next == '.';
}

RetryError unavailable() {
  return RetryError{std::string(unavailableMessage), true, false};
}

// Splits on a comma plus a space and drops empty parts: "Red, Blue" gives two parts, while
// "Red,Blue" stays one.
std::vector<std::string> splitAnswer(const std::string& answer) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = answer.find(", ", start);
    std::string part =
        answer.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!part.empty()) parts.push_back(std::move(part));
    if (at == std::string::npos) break;
    start = at + 2;
  }
  return parts;
}

}  // namespace prompt_answer_detail

using namespace prompt_answer_detail;

Environment systemEnvironment() {
  Environment environment;
  environment.accessibility = systemAccessibility();
  environment.ensureRunning = [](const Profile& profile, double timeout) {
    return DesktopLink::ensureRunning(profile, timeout);
  };
  environment.openSession = [](const std::string& sessionId, std::int32_t pid) {
    return DesktopLink::openSession(sessionId, pid);
  };
  environment.sendGetURL = [](const std::string& url, std::int32_t pid) {
    return DesktopLink::sendGetURL(url, pid);
  };
  // No session dictionary says so on this system.
  environment.screenLocked = [] { return false; };
  environment.now = [] { return systemClock()->now(); };
  environment.sleep = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(delayNanos(seconds)));
  };
  environment.exists = [](const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
  };
  environment.isTrusted = [](const std::string& folder) {
    return WorkspaceTrust::isTrusted(folder);
  };
  environment.sessions = [](const Profile& profile) { return SessionIndex().sessions(profile); };
  return environment;
}

// Gives the first reason that applies, in this order, or nullopt when none does. It only asks
// whether the permission is there; withChat is what requests it.
std::optional<std::string> uiBlocker(const Environment& environment) {
  Accessibility& ax = *environment.accessibility;
  if (ax.unavailable()) return std::string(unavailableMessage);
  if (environment.screenLocked()) return "the Mac's screen is locked";
  if (!ax.isTrusted()) return "Nimbrel doesn't have Accessibility permission on the Mac";
  return std::nullopt;
}

void typeText(const std::string& text, std::int32_t pid, const Environment& environment) {
  UIRetry::typeText(UIRetry::utf16Of(text), pid, *environment.accessibility, environment.sleep);
}

void postKeyPress(Accessibility& accessibility, std::int32_t pid, int keyCode) {
  accessibility.postKey(pid, keyCode, true, {});
  accessibility.postKey(pid, keyCode, false, {});
}

// Leaves the front alone when the earlier app is unknown, is the one just worked on, or is this
// program itself.
void giveBackFront(Accessibility& accessibility, const std::optional<RunningApp>& previous,
                   std::int32_t pid) {
  if (!previous || previous->pid == pid) return;
  if (previous->bundleId == accessibility.ownBundleId()) return;
  accessibility.activate(previous->pid);
}

RetryResult withChat(const SessionInfo& session, const Profile& profile, const ChatBody& body,
                     const Environment& environment) {
  Accessibility& ax = *environment.accessibility;
  // Tested before an app is started or brought forward, so a missing permission ends here with
  // only the request made.
  if (!ax.isTrusted()) {
    ax.requestTrust();
    return RetryError{"Nimbrel needs Accessibility permission", false, true};
  }
  const auto pid = environment.ensureRunning(profile, DesktopLink::startTimeout);
  if (!pid) return RetryError{"Couldn't start the " + profile.name + " Claude window"};
  // Has to be read before activate, which puts the Claude window in front.
  const auto previous = ax.frontmost();
  ax.activate(*pid);
  if (!environment.openSession(session.id, *pid)) {
    return RetryError{"Waiting for Automation permission (Apple events to Claude)", false, true};
  }
  environment.sleep(afterOpenSeconds);
  AXElementRef app = ax.applicationElement(*pid);
  // Electron apps build their full accessibility tree only once an assistive client asks for it,
  // which this attribute does; the sleep that follows gives them time to build it.
  if (app) app->setAttribute(ax::manualAccessibility, true);
  environment.sleep(afterExposeSeconds);
  AXElementRef window = AXTree::element(app, ax::focusedWindow);
  if (!window) {
    const auto windows = AXTree::elements(app, ax::windows);
    if (!windows.empty()) window = windows.front();
  }
  if (!window) return RetryError{"Couldn't read the " + profile.name + " window"};
  // The result is held while the front is given back, which happens whether the body succeeded or
  // failed.
  RetryResult result = body(*pid, window);
  environment.sleep(beforeGiveBackSeconds);
  giveBackFront(ax, previous, *pid);
  return result;
}

// Buttons come back in breadth-first order, which settles ties in matchButton and which button
// stop meets first. The walk goes on below buttons as well, and the default bounds end it after
// 8000 elements.
std::vector<Button> buttons(const AXElementRef& root) {
  std::vector<Button> found;
  AXTree::walk(root, {}, [&](const AXElementRef& element, int) {
    if (AXTree::role(element) == "AXButton") {
      std::optional<std::string> title;
      // The first attribute with text names the button; one with none of the three is left out,
      // since it has no title to match.
      for (auto name : {"AXTitle", "AXDescription", "AXValue"}) {
        if ((title = AXTree::nonEmptyText(element, name))) break;
      }
      if (title) {
        const auto position = AXTree::point(element, ax::position);
        // An unreadable position counts as y 0, so such a button loses to a match placed lower on
        // the screen.
        found.push_back(Button{element, *title, position ? position->y : 0});
      }
    }
    return AXTree::Visit::expand;
  });
  return found;
}

// Takes the lowest match on the screen, where y grows downwards: of two "Allow" buttons at y 200
// and y 640 the second is chosen, and on a tie the earlier in the list. The index is valid only
// for the vector passed in.
std::optional<std::size_t> matchButton(const std::vector<Button>& buttons,
                                       PromptDecision decision) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (!matches(normalisedTitle(buttons[i].title), decision)) continue;
    if (!best || buttons[i].y > buttons[*best].y) best = i;
  }
  return best;
}

// Turns answers into option labels, in the order of the questions. A question without an answer is
// passed over, but one part that isn't exactly an option's label empties the whole result, so free
// text among the answers stops them all.
std::vector<std::string> questionPicks(const std::map<std::string, std::string>& answers,
                                       const std::vector<PromptQuestion>& questions) {
  std::vector<std::string> picks;
  for (const auto& question : questions) {
    auto found = answers.find(question.question);
    if (found == answers.end()) continue;
    // A single-choice answer isn't split, as its label may itself contain a comma and a space.
    const auto parts =
        question.multiSelect ? splitAnswer(found->second) : std::vector<std::string>{found->second};
    for (const auto& part : parts) {
      bool isOption = false;
      for (const auto& option : question.options) isOption = isOption || option.label == part;
      if (!isOption) return {};
      picks.push_back(part);
    }
  }
  return picks;
}

// Unlike buttons, this keeps every non-empty attribute it reads, so one element can give up to
// four strings, and repeats stay in.
std::vector<std::string> texts(const AXElementRef& root) {
  std::vector<std::string> found;
  AXTree::walk(root, {}, [&](const AXElementRef& element, int) {
    for (auto name : {"AXValue", "AXTitle", "AXHelp", "AXDescription"}) {
      if (auto text = AXTree::nonEmptyText(element, name)) found.push_back(std::move(*text));
    }
    return AXTree::Visit::expand;
  });
  return found;
}

bool isTextField(const AXElementRef& element) {
  const std::string role = AXTree::role(element);
  return role == ax::textField || role == ax::textArea;
}

RetryResult answer(PromptDecision decision, const SessionInfo& session, const Profile& profile,
                   bool dryRun, const Environment& environment) {
  if (environment.accessibility->unavailable()) return unavailable();
  return UILock::run([&] {
    return withChat(
        session, profile,
        [&](std::int32_t, const AXElementRef& window) -> RetryResult {
          const auto found = buttons(window);
          // A dry run still opens the chat and brings its window forward; only the press is left
          // out.
          if (dryRun) {
            std::vector<std::string> titles;
            for (const auto& button : found) titles.push_back(button.title);
            return RetryResult::success("Buttons: " + quotedList(titles));
          }
          const auto index = matchButton(found, decision);
          if (!index) {
            return RetryError{"Couldn't find the " + buttonName(decision) + " button in the " +
                                  profile.name + " window",
                              true, false};
          }
          const Button& chosen = found[*index];
          if (!chosen.el->perform("AXPress")) {
            return RetryError{"Couldn't press \u201c" + chosen.title + "\u201d"};
          }
          return RetryResult::success("Pressed \u201c" + chosen.title + "\u201d");
        },
        environment);
  });
}

RetryResult answerQuestions(const std::map<std::string, std::string>& answers,
                            const std::vector<PromptQuestion>& questions,
                            const SessionInfo& session, const Profile& profile,
                            const Environment& environment) {
  // Worked out before the window is touched. An empty result means that no question was answered
  // or that an answer wasn't one of its options.
  const auto picks = questionPicks(answers, questions);
  if (picks.empty()) {
    return RetryError{
        "Typed answers can't be given in the " + profile.name + " window. Pick one of the options",
        true, false};
  }
  if (environment.accessibility->unavailable()) return unavailable();
  return UILock::run([&] {
    return withChat(
        session, profile,
        [&](std::int32_t, const AXElementRef& window) -> RetryResult {
          const auto found = buttons(window);
          // Every pick is matched before the first press, so a missing or ambiguous label leaves
          // the question untouched. The pointers lead into found, which must stay unchanged while
          // they are in use.
          std::vector<const Button*> chosen;
          for (const auto& pick : picks) {
            const Button* match = nullptr;
            int count = 0;
            for (const auto& button : found) {
              if (pickMatches(button.title, pick)) {
                match = &button;
                ++count;
              }
            }
            if (count == 0) {
              return RetryError{
                  "Couldn't find \u201c" + pick + "\u201d in the " + profile.name + " window", true,
                  false};
            }
            // With buttons "Yes" and "Yes, always", the pick "Yes" matches both titles, and
            // choosing one could give the wrong answer.
            if (count > 1) {
              return RetryError{
                  "\u201c" + pick + "\u201d matches more than one button. Answer it on the Mac",
                  true, false};
            }
            chosen.push_back(match);
          }
          std::vector<std::string> pressed;
          for (const Button* button : chosen) {
            if (!button->el->perform("AXPress")) {
              return RetryError{"Couldn't press \u201c" + button->title + "\u201d"};
            }
            pressed.push_back(button->title);
            environment.sleep(afterPickSeconds);
          }
          // The buttons are read again because picking may have changed the window. Finding no
          // submit button isn't an error, and only the first one found is pressed.
          for (const auto& button : buttons(window)) {
            const std::string t = unicode::lowercased(trimmedSpaces(button.title));
            if (t == "submit" || t == "submit answers") {
              (void)button.el->perform("AXPress");
              break;
            }
          }
          return RetryResult::success("Picked " + quotedList(pressed));
        },
        environment);
  });
}

RetryResult stop(const SessionInfo& session, const Profile& profile,
                 const Environment& environment) {
  if (environment.accessibility->unavailable()) return unavailable();
  return UILock::run([&] {
    return withChat(
        session, profile,
        [&](std::int32_t pid, const AXElementRef& window) -> RetryResult {
          for (const auto& button : buttons(window)) {
            const std::string t = unicode::lowercased(button.title);
            // The whole title must match, so a button such as "Stop sharing" isn't pressed.
            if (t != "stop" && t != "interrupt" && t != "stop generating") continue;
            if (button.el->perform("AXPress")) {
              return RetryResult::success("Pressed \u201c" + button.title + "\u201d");
            }
            // A press that fails ends the search and falls back to Esc, just as finding no button
            // does.
            break;
          }
          postKeyPress(*environment.accessibility, pid, escapeKey);
          return RetryResult::success("Sent Esc");
        },
        environment);
  });
}

}  // namespace nimbrel::DesktopActions
