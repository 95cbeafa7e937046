/*
 * Renames, archives, unarchives or deletes a chat by working the desktop app's own window through
 * its accessibility elements. manageInWindow checks the preconditions, takes the UI lock and has
 * withChat supply the process and window that inWindow acts on. From there the order is fixed:
 * find the chat's sidebar row by title, open its menu, press the item, finish the dialog or text
 * field, then poll the caller's verify. Success rests on verify, not on a press that seemed to
 * work. A row or menu item that can't be told from another ends the action with an error.
 */
#include <set>

#include "NimbrelCore/Retry/AXTree.hpp"
#include "NimbrelCore/Retry/DesktopActions.hpp"
#include "NimbrelCore/Retry/UILock.hpp"
#include "NimbrelProtocol/Models/ChatManage.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::DesktopActions {
namespace window_action_detail {

constexpr double menuTrySeconds = 0.2;
// findItem sleeps before each look, so it waits up to 6 x 0.2 = 1.2 seconds, and openRowMenu may
// call it twice.
constexpr int menuTries = 6;
constexpr double afterItemSeconds = 0.6;
constexpr double afterSelectAllSeconds = 0.15;
constexpr double beforeReturnSeconds = 0.25;
constexpr double verifySeconds = 0.4;
// With 0.4 seconds before each check, verify gets about 6.4 seconds to see the change.
constexpr int verifyTries = 16;
// For a window at x 100 that is 1000 wide, a match counts as a sidebar row when it starts left of
// 550.
constexpr double sidebarShare = 0.45;
// An element at this depth still gives its own texts, but its children are not read.
constexpr int ownTextsDepth = 4;

const std::set<std::string> rowRoles = {"AXButton", "AXCell",     "AXLink",
                                        "AXRow",    "AXTreeItem", "AXMenuItem"};

// The word of a sidebar menu item; empty for actions the window has no menu item for.
std::string menuWord(ChatAction action) {
  const bool inMenu = action == ChatAction::rename || action == ChatAction::archive ||
                      action == ChatAction::unarchive || action == ChatAction::delete_;
  return inMenu ? std::string(label(action)) : std::string();
}

std::string capitalised(std::string word) {
  if (!word.empty()) word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

// Trimming after the cut turns "rename …" into "rename"; text without the suffix comes back
// untouched.
std::string dropSuffix(std::string text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return text;
  text.resize(text.size() - suffix.size());
  return unicode::trimmed(text);
}

// The one enabled menu item for the word, looked for a few times while the menu opens. An
// element that both walks meet (the application's reaches its windows) counts once.
AXElementRef findItem(const AXElementRef& app, const AXElementRef& window, const std::string& word,
                      const Environment& environment) {
  for (int attempt = 0; attempt < menuTries; ++attempt) {
    environment.sleep(menuTrySeconds);
    std::vector<AXElementRef> found;
    for (const auto& root : {app, window}) {
      for (const auto& item : menuItems(root)) {
        if (!menuItemMatches(item, word)) continue;
        if (std::find(found.begin(), found.end(), item.el) == found.end()) found.push_back(item.el);
      }
    }
    if (found.size() == 1) return found.front();
    // Waiting longer would not tell two fitting items apart, so the search stops here instead of
    // picking one.
    if (found.size() > 1) return nullptr;
  }
  return nullptr;
}

AXElementRef openRowMenu(const AXElementRef& row, const AXElementRef& app,
                         const AXElementRef& window, const std::string& word,
                         const Environment& environment) {
  // The row's context menu comes first; when it doesn't open or lacks the item, a "more" button is
  // tried.
  if (row->perform("AXShowMenu")) {
    if (auto item = findItem(app, window, word, environment)) return item;
  }
  auto more = moreButtons(row);
  if (more.empty()) {
    // The button may sit beside the row instead of inside it, so the parent is searched when the
    // row has none.
    if (auto parent = AXTree::element(row, "AXParent")) more = moreButtons(parent);
  }
  // Several buttons under the parent could belong to other rows, so one is pressed only when it is
  // the sole match.
  if (more.size() == 1 && more.front().el->perform("AXPress")) {
    return findItem(app, window, word, environment);
  }
  return nullptr;
}

RetryResult inWindow(ChatAction action, const std::optional<std::string>& title,
                     const SessionInfo& session, const Profile& profile,
                     const std::function<bool()>& verify, const Environment& environment,
                     std::int32_t pid, const AXElementRef& window) {
  Accessibility& ax = *environment.accessibility;
  const auto rows = sidebarRows(window, session.title);
  const std::string quoted = "\u201c" + session.title + "\u201d";
  if (rows.empty()) {
    return RetryError{"couldn't find " + quoted + " in the window's sidebar", true, false};
  }
  // The title is all that links the session to a row here, so with two equal titles the wrong chat
  // could be changed.
  if (rows.size() > 1) {
    return RetryError{std::to_string(rows.size()) + " chats in the sidebar are called " + quoted,
                      true, false};
  }
  const std::string word = menuWord(action);
  const std::string Word = "\u201c" + capitalised(word) + "\u201d";
  const AXElementRef app = ax.applicationElement(pid);
  const AXElementRef item = openRowMenu(rows.front(), app, window, word, environment);
  if (!item) {
    // openRowMenu may have left a menu open without finding the item; Escape closes it before the
    // error goes back.
    postKeyPress(ax, pid, escapeKey);
    return RetryError{"the chat's menu in the window has no " + Word, true, false};
  }
  if (!item->perform("AXPress")) {
    postKeyPress(ax, pid, escapeKey);
    return RetryError{"couldn't press " + Word + " in the window"};
  }
  environment.sleep(afterItemSeconds);
  if (action == ChatAction::delete_) {
    std::vector<Button> confirm;
    // Finding no such button is not an error, as the verify loop below settles whether the chat is
    // gone. Finding several is, since pressing one would be a guess.
    for (auto& button : buttons(window)) {
      if (unicode::lowercased(unicode::trimmed(button.title)) == "delete")
        confirm.push_back(button);
    }
    if (confirm.size() > 1) {
      postKeyPress(ax, pid, escapeKey);
      return RetryError{"the window's delete dialog wasn't clear; nothing was deleted", true,
                        false};
    }
    if (confirm.size() == 1) (void)confirm.front().el->perform("AXPress");
  } else if (action == ChatAction::rename) {
    // Key presses go wherever the focus is, so typing needs a new title, this process in front and
    // a focused text field. Otherwise the text could land in some other control.
    const auto front = ax.frontmost();
    const bool ready = title && front && front->pid == pid &&
                       isTextField(AXTree::element(app, "AXFocusedUIElement"));
    if (!ready) {
      postKeyPress(ax, pid, escapeKey);
      return RetryError{"the rename field didn't open in the window"};
    }
    // Selecting everything first makes the typed title replace the old one instead of being added
    // to it.
    ax.postCommandKey(pid, selectAllKey, true);
    ax.postCommandKey(pid, selectAllKey, false);
    environment.sleep(afterSelectAllSeconds);
    typeText(*title, pid, environment);
    environment.sleep(beforeReturnSeconds);
    postKeyPress(ax, pid, returnKey);
  }
  for (int attempt = 0; attempt < verifyTries; ++attempt) {
    environment.sleep(verifySeconds);
    if (verify())
      return RetryResult::success(std::string(done(action)) + " in the " + profile.name +
                                  " window");
  }
  return RetryError{"the window didn't save the change"};
}

}  // namespace window_action_detail

using namespace window_action_detail;

// An element's own texts come before those of its descendants, which is why menuItems can take the
// first entry as the item's title.
std::vector<std::string> ownTexts(const AXElementRef& element, int depth) {
  std::vector<std::string> found;
  for (auto name : {"AXTitle", "AXDescription", "AXValue"}) {
    if (auto text = AXTree::nonEmptyText(element, name)) found.push_back(std::move(*text));
  }
  if (depth >= ownTextsDepth) return found;
  for (const auto& child : AXTree::elements(element, ax::children)) {
    auto inner = ownTexts(child, depth + 1);
    found.insert(found.end(), inner.begin(), inner.end());
  }
  return found;
}

bool rowMatches(const std::vector<std::string>& texts, const std::string& title) {
  const std::string t = unicode::trimmed(title);
  if (t.empty()) return false;
  for (const auto& text : texts) {
    if (unicode::trimmed(text) == t) return true;
  }
  return false;
}

std::vector<AXElementRef> sidebarRows(const AXElementRef& window, const std::string& title) {
  const double windowX = AXTree::point(window, ax::position).value_or(AXPoint{}).x;
  const double width = AXTree::size(window, "AXSize").value_or(AXSize{}).width;
  std::vector<AXElementRef> rows;
  AXTree::walk(window, {}, [&](const AXElementRef& element, int) {
    if (!rowRoles.count(AXTree::role(element)) || !rowMatches(ownTexts(element), title)) {
      return AXTree::Visit::expand;
    }
    const double x = AXTree::point(element, ax::position).value_or(AXPoint{}).x;
    // Without a usable width the position test is dropped and a match counts wherever it lies.
    if (width <= 0 || x - windowX < sidebarShare * width) rows.push_back(element);
    // Not going below a match keeps a cell inside a matching row from counting as a second row,
    // which inWindow would refuse.
    return AXTree::Visit::leaf;
  });
  return rows;
}

std::vector<Button> menuItems(const AXElementRef& root) {
  std::vector<Button> items;
  AXTree::walk(root, {}, [&](const AXElementRef& element, int) {
    const std::string role = AXTree::role(element);
    // Items of the menu bar could carry the same words as the chat's menu and make findItem see
    // two.
    if (role == "AXMenuBar") return AXTree::Visit::skip;
    if (role != "AXMenuItem") return AXTree::Visit::expand;
    std::optional<std::string> title;
    for (auto name : {"AXTitle", "AXDescription", "AXValue"}) {
      if ((title = AXTree::nonEmptyText(element, name))) break;
    }
    if (!title) {
      const auto texts = ownTexts(element);
      if (!texts.empty()) title = texts.front();
    }
    // An item that doesn't state AXEnabled is taken as enabled.
    if (title && AXTree::flag(element, "AXEnabled").value_or(true)) {
      items.push_back(Button{element, *title, 0});
    }
    return AXTree::Visit::leaf;
  });
  return items;
}

bool menuItemMatches(const Button& item, const std::string& word) {
  // "Rename Chat…" becomes "rename chat…", then "rename chat", which equals the word "rename" plus
  // " chat". The word passed in must already be lowercase.
  std::string t = unicode::trimmed(unicode::lowercased(item.title));
  t = dropSuffix(std::move(t), "\u2026");
  t = dropSuffix(std::move(t), "...");
  if (t == word) return true;
  for (auto noun : {"chat", "session", "conversation"}) {
    if (t == word + " " + noun) return true;
  }
  return false;
}

std::vector<Button> moreButtons(const AXElementRef& element) {
  std::vector<Button> found;
  for (auto& button : buttons(element)) {
    const std::string t = unicode::trimmed(unicode::lowercased(button.title));
    // The match is broad, so "More options" fits as well as a bare "…"; openRowMenu makes up for
    // this by insisting on a single result.
    if (t.find("more") != std::string::npos || t.find("option") != std::string::npos ||
        t.find("menu") != std::string::npos || t == "\u2026" || t == "...") {
      found.push_back(std::move(button));
    }
  }
  return found;
}

RetryResult manageInWindow(ChatAction action, const std::optional<std::string>& title,
                           const SessionInfo& session, const Profile& profile,
                           const std::function<bool()>& verify, const Environment& environment) {
  Accessibility& ax = *environment.accessibility;
  if (ax.unavailable()) return RetryError{std::string(unavailableMessage), true, false};
  if (environment.screenLocked()) return RetryError{"the Mac's screen is locked", false, true};
  if (!ax.isTrusted()) {
    return RetryError{"Nimbrel doesn't have Accessibility permission on the Mac", false, true};
  }
  // This also ensures that inWindow has a word to look for in the menu.
  if (menuWord(action).empty()) return RetryError{"not a window action", true, false};
  // An empty result means the lock was taken, so a busy window is reported at once instead of
  // waited for.
  auto result = UILock::tryRun([&] {
    return withChat(
        session, profile,
        [&](std::int32_t pid, const AXElementRef& window) {
          return inWindow(action, title, session, profile, verify, environment, pid, window);
        },
        environment);
  });
  if (!result) {
    return RetryError{"another remote action is using a Claude window right now", false, true};
  }
  return std::move(*result);
}

}  // namespace nimbrel::DesktopActions
