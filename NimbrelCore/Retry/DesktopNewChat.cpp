/*
 * Starts a chat in the desktop app by sending it a link with the folder and prompt, then finishing
 * the job in the window. newChat() makes its checks, notes the known chats and the front
 * application, and sends the link; afterURL() confirms the folder prompt, fills the message box if
 * it is empty, presses Return and waits for a chat id not seen before. The order matters, as the
 * notes on chats and front application must predate the link and the activation. newChat() does
 * all but its first check inside UILock::run.
 */
#include <set>

#include "NimbrelCore/Base/WorkspaceTrust.hpp"
#include "NimbrelCore/Retry/AXTree.hpp"
#include "NimbrelCore/Retry/DesktopActions.hpp"
#include "NimbrelCore/Retry/DesktopLink.hpp"
#include "NimbrelCore/Retry/UILock.hpp"
#include "NimbrelCore/Retry/UIRetry.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::DesktopActions {
namespace new_chat_detail {

constexpr std::size_t urlPromptCharacters = 14000;
constexpr std::size_t shownPathCharacters = 120;
constexpr std::size_t promptStartCharacters = 40;
constexpr double trustWatchSeconds = 12;
constexpr double composerCheckAfterSeconds = 8;
constexpr double trustPollSeconds = 0.4;
constexpr double afterConfirmSeconds = 0.9;
constexpr double afterFocusSeconds = 0.2;
constexpr double beforeReturnSeconds = 0.25;
constexpr double chatPollSeconds = 0.75;
constexpr int chatPolls = 20;

// Query encoding that keeps a value inside its item: everything but letters, digits and
// "!$'()*,-./:;?@_~" is percent-encoded, "+", "&", "=" and "#" included.
std::string queryEncoded(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view kept = "!$'()*,-./:;?@_~";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Empty components are kept, so "/a/b" gives "", "a" and "b", and joining them with "/" restores
// the path.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    components.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return components;
}

RetryResult started(const Profile& profile, const std::string& cwd, const std::string& link,
                    const SessionInfo& chat) {
  const std::string folder = WorkspaceTrust::normalize(chat.cwd);
  // Either folder counts as the expected one, since for a worktree the link folder is the
  // enclosing project. Otherwise the message names the folder the chat really landed in.
  if (folder == WorkspaceTrust::normalize(cwd) || folder == WorkspaceTrust::normalize(link)) {
    return RetryResult::success("Started in " + profile.name);
  }
  return RetryResult::success("Started in " + profile.name + ", in " + chat.cwd);
}

// Steps after the URL has been sent; the caller gives the front back whatever they return.
RetryResult afterURL(const Profile& profile, const std::string& cwd, const std::string& prompt,
                     std::int32_t pid, const std::set<std::string>& known,
                     const Environment& environment) {
  Accessibility& ax = *environment.accessibility;
  const AXElementRef app = ax.applicationElement(pid);
  if (app) app->setAttribute(ax::manualAccessibility, true);
  const std::string link = linkFolder(cwd);
  const double start = environment.now();
  // The watch ends when a folder prompt is confirmed, when the box already holds the prompt, or
  // after 12 s. Running out of time is no error; the box is looked for once more below.
  while (environment.now() - start < trustWatchSeconds) {
    environment.sleep(trustPollSeconds);
    if (auto question = trustPrompt(app)) {
      // Pressing the button grants trust, so it is pressed only when the window names the folder
      // of this request.
      if (!promptNames(link, question->texts)) {
        return RetryError{
            "The " + profile.name +
                " window is asking to trust a different folder. Answer it on the Mac.",
            true, false};
      }
      if (!question->button.el->perform("AXPress")) {
        return RetryError{"Couldn't confirm the folder in the " + profile.name + " window"};
      }
      environment.sleep(afterConfirmSeconds);
      // A prompt still showing means the press had no effect, and typing or Return must not go to
      // the window in that state.
      if (trustPrompt(app)) {
        return RetryError{"The folder prompt is still showing in the " + profile.name + " window"};
      }
      break;
    }
    // The box is not consulted in the first 8 s, so that a folder prompt appearing late is still
    // caught. A box filled at 3 s therefore does not end the watch early.
    if (environment.now() - start > composerCheckAfterSeconds) {
      const AXElementRef box = UIRetry::findComposer(app);
      if (box && startsLike(AXTree::text(box, ax::value), prompt)) break;
    }
  }
  const AXElementRef box = UIRetry::findComposer(app);
  if (!box) return RetryError{"Opened a new chat but couldn't find its message box"};
  box->setAttribute(ax::focused, true);
  environment.sleep(afterFocusSeconds);
  // Text already in the box is left alone, so a prompt the link filled in is not typed twice.
  if (unicode::trimmed(AXTree::text(box, ax::value).value_or("")).empty()) {
    typeText(prompt, pid, environment);
  }
  environment.sleep(beforeReturnSeconds);
  postKeyPress(ax, pid, returnKey);
  // Up to 20 polls of 0.75 s, about 15 s in all, plus the time the listings take.
  for (int poll = 0; poll < chatPolls; ++poll) {
    environment.sleep(chatPollSeconds);
    for (const auto& chat : environment.sessions(profile)) {
      if (!known.count(chat.id)) return started(profile, cwd, link, chat);
    }
  }
  // Return has already been sent by now, so a chat that is slow to appear is reported as success
  // with a note.
  return RetryResult::success("Sent to the " + profile.name +
                              " window; the chat hasn't shown up yet");
}

}  // namespace new_chat_detail

using namespace new_chat_detail;

std::string newChatURL(const std::string& cwd, const std::string& prompt) {
  // The prompt is cut before encoding, so the limit counts its characters, not escapes, and no
  // escape is split.
  return "claude://code/new?folder=" + queryEncoded(cwd) +
         "&q=" + queryEncoded(unicode::prefixCharacters(prompt, urlPromptCharacters)) +
         "&source=nimbrel";
}

// Maps a worktree to its project: "/u/p/.claude/worktrees/x" has the components "", "u", "p",
// ".claude", "worktrees", "x", matches at i = 3 and gives "/u/p". The loop bound demands a name
// after "worktrees", so "/u/p/.claude/worktrees" itself comes back unchanged. The first match from
// the left wins.
std::string linkFolder(const std::string& path) {
  const std::string standard = WorkspaceTrust::normalize(path);
  const auto components = splitPath(standard);
  if (components.size() > 3) {
    for (std::size_t i = 1; i + 3 <= components.size(); ++i) {
      if (unicode::lowercased(components[i]) != ".claude" ||
          unicode::lowercased(components[i + 1]) != "worktrees") {
        continue;
      }
      std::string project;
      for (std::size_t k = 0; k < i; ++k) project += (k ? "/" : "") + components[k];
      // For "/.claude/worktrees/x" only the empty first component is joined, which stands for the
      // root.
      return project.empty() ? "/" : project;
    }
  }
  return standard;
}

std::optional<TrustPrompt> trustPrompt(const AXElementRef& application) {
  for (const auto& window : AXTree::elements(application, ax::windows)) {
    for (auto& button : buttons(window)) {
      if (unicode::lowercased(unicode::trimmed(button.title)) == "trust workspace") {
        // The texts come from the same window as the button, so the caller can check which folder
        // that button is about.
        return TrustPrompt{std::move(button), texts(window)};
      }
    }
  }
  return std::nullopt;
}

bool promptNames(const std::string& folder, const std::vector<std::string>& texts) {
  const std::string target = WorkspaceTrust::normalize(folder);
  for (const auto& text : texts) {
    const std::string shown = unicode::trimmed(text);
    if (WorkspaceTrust::normalize(shown) == target) return true;
    // A long path may be shown cut off, so above 120 characters the first 120 are enough: a
    // 150-character folder matches a text holding its first 120 and an ellipsis. Shorter folders
    // must match in full.
    if (unicode::characterCount(target) > shownPathCharacters &&
        unicode::characterCount(shown) >= shownPathCharacters &&
        target.starts_with(unicode::prefixCharacters(shown, shownPathCharacters))) {
      return true;
    }
  }
  return false;
}

bool startsLike(const std::optional<std::string>& value, const std::string& prompt) {
  const std::string held = unicode::trimmed(value.value_or(""));
  // Without this an empty prompt would match an empty box, since every string starts with an empty
  // one.
  if (held.empty()) return false;
  return held.starts_with(
      unicode::prefixCharacters(unicode::trimmed(prompt), promptStartCharacters));
}

RetryResult newChat(const Profile& profile, const std::string& cwd, const std::string& prompt,
                    bool allowTrust, const Environment& environment) {
  Accessibility& ax = *environment.accessibility;
  if (ax.unavailable()) return RetryError{std::string(unavailableMessage), true, false};
  return UILock::run([&]() -> RetryResult {
    if (!ax.isTrusted()) {
      ax.requestTrust();
      return RetryError{"Nimbrel needs Accessibility permission", false, true};
    }
    // The folder checks come before ensureRunning, so a refused request neither starts the app nor
    // changes the front window.
    if (!environment.exists(cwd)) {
      return RetryError{"No such folder on the Mac: " + cwd, true, false};
    }
    if (!allowTrust && !environment.isTrusted(cwd)) {
      return RetryError{std::string(untrustedMessage), true, false};
    }
    const auto pid = environment.ensureRunning(profile, DesktopLink::startTimeout);
    if (!pid) return RetryError{"Couldn't start the " + profile.name + " Claude window"};
    std::set<std::string> known;
    // Taken before the link is sent; otherwise the new chat could be among the known ones and
    // never be recognised.
    for (const auto& chat : environment.sessions(profile)) known.insert(chat.id);
    // Read before activate, after which the instance itself may be in front.
    const auto previous = ax.frontmost();
    ax.activate(*pid);
    if (!environment.sendGetURL(newChatURL(cwd, prompt), *pid)) {
      return RetryError{"Waiting for Automation permission (Apple events to Claude)", false, true};
    }
    // The result is held so that the front is given back whether the steps succeeded or failed.
    RetryResult result = afterURL(profile, cwd, prompt, *pid, known, environment);
    giveBackFront(ax, previous, *pid);
    return result;
  });
}

}  // namespace nimbrel::DesktopActions
