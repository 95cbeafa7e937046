/*
 * Checks how DesktopActions renames, archives and deletes a chat by working the app's own window:
 * find the chat's sidebar row, open its menu, press the matching item, then wait until a callback
 * says the record changed. The fixture scripts that window on top of FakeDesktop, and manage()
 * runs one action through it. The menu is rebuilt at each opening, and tests hook its items
 * through applyItemScript before calling manage(). Results are judged by the error and its flags,
 * the actions each element received, the sleeps and the Escape keystrokes. The plain TESTs call
 * the row and menu searches directly.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "DesktopTestSupport.hpp"
#include "NimbrelCore/Retry/DesktopActions.hpp"
#include "NimbrelCore/Retry/UILock.hpp"

namespace nimbrel::desktop_window_actions_test {
namespace {

using namespace desktop_test;
using DesktopActions::Button;

// The title goes into a static text child rather than AXTitle, so finding the element by title
// means reading the text inside it. Here x decides whether it lies in the sidebar; y is the same
// for each.
std::shared_ptr<FakeAXElement> titled(const std::shared_ptr<FakeAXElement>& parent,
                                      const std::string& role, const std::string& title, double x) {
  auto element = parent->add(role);
  element->add("AXStaticText")->set("AXValue", title);
  element->set("AXPosition", AXPoint{x, 40});
  return element;
}

// The chat's window: a sidebar row on the left, the same title in the header on the right, and
// a row menu that opens inside the window when asked.
class WindowActions : public ::testing::Test, protected FakeDesktop {
 protected:
  // The window spans x 100 to 1100, so the sidebar limit is 100 + 0.45 * 1000 = 550. The row at
  // 120 is inside it and the header at 700 is outside, though both carry the same title.
  WindowActions() {
    window->set("AXPosition", AXPoint{100, 0});
    window->set("AXSize", AXSize{1000, 800});
    sidebar = window->add("AXGroup");
    row = titled(sidebar, "AXRow", "Fix the build", 120);
    titled(window, "AXButton", "Fix the build", 700);  // the open chat's header
    row->onAction("AXShowMenu", [this] {
      openMenu();
      return true;
    });
    ax->setFrontmost(claudePid);
  }

  // One menu at a time, as the app closes the last one first.
  void openMenu() {
    if (menu) window->removeChild(menu);
    // Drops the last menu's items, so a lookup gives the newest item, whose list of received
    // actions starts empty.
    items.clear();
    menu = window->add("AXMenu");
    for (const auto& title : menuTitles) {
      items[title] = menu->add("AXMenuItem");
      items[title]->set("AXTitle", title);
    }
    // Scripts run once the whole menu exists, so a script may look up any other item by title.
    for (const auto& [title, item] : items) applyItemScript(title, item);
  }

  // Tests replace this to disable an item or script its press. It runs again at each opening,
  // because the items are new each time.
  std::function<void(const std::string&, const std::shared_ptr<FakeAXElement>&)> applyItemScript =
      [](const std::string&, const std::shared_ptr<FakeAXElement>&) {};

  // The callback turns true at call number verifiedAfter. The count carries over between manage()
  // calls in one test, so with the default of 1 every check passes, in later calls too.
  RetryResult manage(ChatAction action, std::optional<std::string> title = std::nullopt) {
    return DesktopActions::manageInWindow(
        action, title, session, profile, [this] { return ++verifyCalls >= verifiedAfter; },
        environment());
  }
  // Halved because a keystroke posts a key down and a key up.
  std::size_t escapes() const { return keysWithCode(DesktopActions::escapeKey).size() / 2; }

  // "Delete all chats" sits beside the single delete, so a search that took any title starting
  // with the word would find two items.
  std::vector<std::string> menuTitles = {"Rename...", "Archive", "Delete chat\u2026",
                                         "Delete all chats"};
  std::shared_ptr<FakeAXElement> sidebar, row, menu;
  std::map<std::string, std::shared_ptr<FakeAXElement>> items;
  int verifyCalls = 0;
  int verifiedAfter = 1;
};

TEST_F(WindowActions, FindsRowsOnlyInTheLeftPartOfTheWindow) {
  EXPECT_EQ(DesktopActions::sidebarRows(window, "Fix the build"), std::vector<AXElementRef>{row});
  // Space around the wanted title is trimmed, but case has to match, and a title that is blank
  // after trimming finds nothing rather than every untitled row.
  EXPECT_EQ(DesktopActions::sidebarRows(window, "  Fix the build\n"),
            std::vector<AXElementRef>{row});
  EXPECT_TRUE(DesktopActions::sidebarRows(window, "fix the build").empty());
  EXPECT_TRUE(DesktopActions::sidebarRows(window, "   ").empty());
  // 0.45 of the width from the window's left edge is the limit.
  titled(sidebar, "AXCell", "Edge", 100 + 449);
  // The limit itself is outside: x 549 counts and x 550 doesn't. Once the window has no size there
  // is no limit to work out, so both cells count.
  titled(sidebar, "AXCell", "Edge", 100 + 450);
  EXPECT_EQ(DesktopActions::sidebarRows(window, "Edge").size(), 1u);
  window->forget("AXSize");
  EXPECT_EQ(DesktopActions::sidebarRows(window, "Edge").size(), 2u);
}

// A title is all that ties a chat to a row, so two matches can't be told apart and the action
// stops before opening a menu. The second part shows that no match also ends it. Both errors set
// the first flag, which RetryEngine treats as final.
TEST_F(WindowActions, RefusesTwoRowsWithTheTitleAndPressesNothing) {
  titled(sidebar, "AXLink", "Fix the build", 130);
  EXPECT_EQ(
      failure(manage(ChatAction::archive)),
      (RetryError{"2 chats in the sidebar are called \u201cFix the build\u201d", true, false}));
  EXPECT_TRUE(row->actions().empty());
  session.title = "Nothing like it";
  EXPECT_EQ(failure(manage(ChatAction::archive)),
            (RetryError{"couldn't find \u201cNothing like it\u201d in the window's sidebar", true,
                        false}));
}

// After trimming, the title must be the word itself, in any case, with at most a singular noun
// such as "chat" or "conversation" and any run of ellipses. "Archive chats" and "Delete all chats"
// fail because they act on more than one chat, and "Unarchive session" because the word isn't at
// its start.
TEST(WindowMenuItems, MatchTheWordWithItsNounsAndEllipses) {
  struct Case {
    const char* title;
    const char* word;
    bool matches;
  } cases[] = {
      {"Delete chat\u2026", "delete", true},    {"Rename...", "rename", true},
      {"Delete all chats", "delete", false},    {"  ARCHIVE conversation ", "archive", true},
      {"Unarchive session", "archive", false},  {"Rename \u2026", "rename", true},
      {"Delete chat...\u2026", "delete", true}, {"Archive chats", "archive", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DesktopActions::menuItemMatches(Button{nullptr, c.title, 0}, c.word), c.matches)
        << c.title;
  }
}

// Four things are left out: an item under the menu bar, a disabled one, one with no title, and one
// inside another item. What remains takes its title from its text child, since it has no AXTitle.
TEST(WindowMenuItems, LeaveOutMenuBarsDisabledAndUntitledItems) {
  auto root = FakeAXElement::make("AXApplication");
  auto bar = root->add("AXMenuBar");
  bar->add("AXMenuItem")->set("AXTitle", std::string("Archive"));
  auto menu = root->add("AXMenu");
  auto disabled = menu->add("AXMenuItem");
  disabled->set("AXTitle", std::string("Delete"));
  disabled->set("AXEnabled", false);
  menu->add("AXMenuItem");
  auto nested = menu->add("AXMenuItem");
  nested->add("AXStaticText")->set("AXValue", std::string("Rename"));
  nested->add("AXMenuItem")->set("AXTitle", std::string("Hidden"));
  const auto items = DesktopActions::menuItems(root);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].title, "Rename");
}

TEST_F(WindowActions, ArchivesThroughTheRowMenuAndWaitsForTheRecord) {
  // The callback says no twice and yes on the third call, so success has to come from the record
  // and not from the press alone.
  verifiedAfter = 3;
  const auto result = manage(ChatAction::archive);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.text(), "Archived in the Work window");
  EXPECT_EQ(row->actions(), std::vector<std::string>{"AXShowMenu"});
  // The menu sits in the window, so both walks meet the item: it still counts once.
  EXPECT_EQ(items["Archive"]->actions(), std::vector<std::string>{"AXPress"});
  EXPECT_EQ(verifyCalls, 3);
  EXPECT_EQ(escapes(), 0u);
}

// A row that refuses AXShowMenu leads to the button described as "More options". The first try
// opens the menu but finds no "Unarchive", and "Archive" must not be taken for it, so one Escape
// closes the menu again.
TEST_F(WindowActions, FallsBackToTheRowsMoreButton) {
  row->onAction("AXShowMenu", [] { return false; });
  auto more = sidebar->add("AXButton");
  more->set("AXDescription", std::string("More options"));
  more->onAction("AXPress", [this] {
    openMenu();
    return true;
  });
  ASSERT_TRUE(manage(ChatAction::unarchive).ok() == false);  // no such item in this menu
  EXPECT_EQ(more->actions(), std::vector<std::string>{"AXPress"});
  EXPECT_EQ(escapes(), 1u);
  menuTitles.push_back("Unarchive");
  EXPECT_EQ(manage(ChatAction::unarchive).text(), "Unarchived in the Work window");
}

// Two ways to fail once the menu is open, and each has to close it. A disabled "Archive" is
// treated as absent, which is final; a press that returns false gives an error with no flags,
// which RetryEngine would try again.
TEST_F(WindowActions, PostsEscapeWhenTheItemIsMissingOrCannotBePressed) {
  applyItemScript = [](const std::string& title, const std::shared_ptr<FakeAXElement>& item) {
    if (title == "Archive") item->set("AXEnabled", false);
    if (title == "Rename...") item->onAction("AXPress", [] { return false; });
  };
  EXPECT_EQ(failure(manage(ChatAction::archive)),
            (RetryError{"the chat's menu in the window has no \u201cArchive\u201d", true, false}));
  EXPECT_EQ(escapes(), 1u);
  // Six looks, 0.2 s apart, then the fallback finds no "more" button.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 0.2), 6);
  EXPECT_EQ(failure(manage(ChatAction::rename, "New")),
            (RetryError{"couldn't press \u201cRename\u201d in the window"}));
  EXPECT_EQ(escapes(), 2u);
}

TEST_F(WindowActions, DeleteConfirmsAClearDialogOnly) {
  // Filled across both halves of the test: entry 0 is the button of the first dialog, entries 1
  // and 2 those of the second.
  std::vector<std::shared_ptr<FakeAXElement>> confirms;
  int dialogButtons = 1;
  applyItemScript = [&](const std::string& title, const std::shared_ptr<FakeAXElement>& item) {
    if (title != "Delete chat\u2026") return;
    item->onAction("AXPress", [&] {
      auto dialog = window->add("AXSheet");
      // The spaces around the label check that it is trimmed before it is compared.
      for (int i = 0; i < dialogButtons; ++i) confirms.push_back(button(dialog, " Delete "));
      button(dialog, "Cancel");
      return true;
    });
  };
  EXPECT_EQ(manage(ChatAction::delete_).text(), "Deleted in the Work window");
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0]->actions(), std::vector<std::string>{"AXPress"});

  // A fresh window is needed because the first dialog stays in the old one after its button is
  // pressed, and its "Delete" would add to the count. The new window has no size, so its row at x
  // 0 is accepted without a sidebar limit.
  FakeDesktop::app->removeChild(window);
  window = FakeAXElement::make("AXWindow");
  app->adopt(window);
  app->set("AXFocusedWindow", AXElementRef(window));
  titled(window, "AXRow", "Fix the build", 0)->onAction("AXShowMenu", [this] {
    openMenu();
    return true;
  });
  // With two buttons called "Delete" there is no telling which one confirms, so neither is pressed
  // and Escape is sent.
  dialogButtons = 2;
  EXPECT_EQ(
      failure(manage(ChatAction::delete_)),
      (RetryError{"the window's delete dialog wasn't clear; nothing was deleted", true, false}));
  EXPECT_TRUE(confirms[1]->actions().empty() && confirms[2]->actions().empty());
  EXPECT_EQ(escapes(), 1u);
}

// With no dialog after the press, the action goes on to the record. It asks 16 times with 0.4 s
// sleeps, about 6.4 s on the fake clock, then reports that nothing was saved.
TEST_F(WindowActions, DeleteWithoutDialogDependsOnTheRecordAlone) {
  verifiedAfter = 100;
  EXPECT_EQ(failure(manage(ChatAction::delete_)),
            (RetryError{"the window didn't save the change"}));
  EXPECT_EQ(verifyCalls, 16);
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 0.4), 16);
  EXPECT_EQ(escapes(), 0u);
}

// Makes pressing "Rename..." move the focus to field, as an inline editor would. The press reads
// field when it happens, so a test can swap in another element between two renames.
class WindowRename : public WindowActions {
 protected:
  WindowRename() {
    field = FakeAXElement::make("AXTextField");
    applyItemScript = [this](const std::string& title, const std::shared_ptr<FakeAXElement>& item) {
      if (title != "Rename...") return;
      item->onAction("AXPress", [this] {
        app->set("AXFocusedUIElement", AXElementRef(field));
        return true;
      });
    };
  }
  std::shared_ptr<FakeAXElement> field;
};

TEST_F(WindowRename, SelectsAllTypesTheTitleAndPressesReturn) {
  const auto result = manage(ChatAction::rename, "Ship it");
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.text(), "Renamed in the Work window");
  const auto keys = ax->keys();
  // Three keystrokes of two events each: select all, the title, Return. The even indexes are the
  // key downs. Key code 0 is the A key on macOS, and selecting everything first makes the new
  // title replace the old one instead of joining it.
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_EQ(keys[0], (FakeAccessibility::KeyEvent{claudePid, 0, true, {}, true}));
  EXPECT_EQ(keys[2].text, u"Ship it");
  EXPECT_EQ(keys[4].keyCode, DesktopActions::returnKey);
}

// Keys go to whatever has the focus, so nothing may be typed unless all is in place. Three cases
// end in the same error and one Escape each: another app stays in front, no title was given, and
// the focused element isn't a text field.
TEST_F(WindowRename, RefusesWhenTheFieldIsNotReady) {
  ax->keepInFront(otherPid);
  EXPECT_EQ(failure(manage(ChatAction::rename, "Ship it")),
            (RetryError{"the rename field didn't open in the window"}));
  EXPECT_EQ(escapes(), 1u);
  EXPECT_EQ(keysWithCode(0).size(), 0u);
  ax->keepInFront(std::nullopt);
  EXPECT_EQ(failure(manage(ChatAction::rename)),
            (RetryError{"the rename field didn't open in the window"}));
  field = FakeAXElement::make("AXStaticText");
  EXPECT_EQ(failure(manage(ChatAction::rename, "Ship it")),
            (RetryError{"the rename field didn't open in the window"}));
  EXPECT_EQ(escapes(), 3u);
}

TEST_F(WindowActions, RefusesAtOnceWhatCannotRunNow) {
  for (auto action : {ChatAction::end, ChatAction::remove}) {
    EXPECT_EQ(failure(manage(action)), (RetryError{"not a window action", true, false}));
  }
  std::promise<void> held, release;
  // The lock is held on another thread until release is set. Waiting for held makes sure it is
  // taken before manage() runs. Since release is set after manage() returns, an action that waited
  // for the lock would hang here instead of reporting busy.
  std::thread holder([&] {
    UILock::run([&] {
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();
  EXPECT_EQ(failure(manage(ChatAction::archive)),
            (RetryError{"another remote action is using a Claude window right now", false, true}));
  release.set_value();
  holder.join();
  // The refusals so far came before ensureRunning, so the app wasn't started for them.
  EXPECT_TRUE(started.empty());

  // The conditions pile up and are not undone, so each new error also shows the order of the
  // checks: an unavailable platform is reported before a locked screen, and a locked screen before
  // the missing permission.
  ax->setTrusted(false);
  EXPECT_EQ(failure(manage(ChatAction::archive)),
            (RetryError{"Nimbrel doesn't have Accessibility permission on the Mac", false, true}));
  locked = true;
  EXPECT_EQ(failure(manage(ChatAction::archive)),
            (RetryError{"the Mac's screen is locked", false, true}));
  ax->setUnavailable("none");
  EXPECT_EQ(failure(manage(ChatAction::archive)).message,
            "Typing into the Claude desktop app isn't available on this system.");
  // A refused action must not bring up the system's permission prompt, as it may have been asked
  // for remotely.
  EXPECT_EQ(ax->trustRequests(), 0);
}

TEST(WindowRowsWalk, StopsAtDepthForty) {
  for (int depth : {40, 41}) {
    auto root = FakeAXElement::make("AXWindow");
    auto at = root;
    // The loop adds depth - 1 groups, so with the root at level 0 the row sits at level depth: 40
    // is still searched and 41 is not.
    for (int i = 1; i < depth; ++i) at = at->add("AXGroup");
    at->add("AXRow")->set("AXTitle", std::string("Deep"));
    EXPECT_EQ(DesktopActions::sidebarRows(root, "Deep").size(), depth == 40 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace nimbrel::desktop_window_actions_test
