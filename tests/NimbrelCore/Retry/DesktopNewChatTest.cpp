/*
 * Covers starting a new chat in the desktop app, from the link and the folder checks to the chat's
 * appearance in the records. The first tests take the pure helpers one at a time: building the
 * link, naming the folder and comparing texts. The fixture then runs the full path on a fake
 * desktop: check the folder, open the link, answer a trust question, fill the box, press Return
 * and watch for a chat that wasn't there before.
 */
#include <gtest/gtest.h>

#include "DesktopTestSupport.hpp"
#include "NimbrelCore/Retry/DesktopActions.hpp"

namespace nimbrel::desktop_new_chat_test {
namespace {

using namespace desktop_test;

// Characters with a meaning inside a query, such as "+", "&" and "=", are encoded, while slashes
// in the folder stay readable. The prompt is cut at 14000 characters, so the three b's are gone
// but the source after them isn't.
TEST(NewChatURL, EncodesThePromptAndCutsItInTheURLOnly) {
  EXPECT_EQ(DesktopActions::newChatURL("/home/me/my project", "1+1 & x=2?"),
            "claude://code/new?folder=/home/me/my%20project&q=1%2B1%20%26%20x%3D2?"
            "&source=nimbrel");
  const std::string url = DesktopActions::newChatURL("/p", std::string(14000, 'a') + "bbb");
  EXPECT_NE(url.find(std::string(14000, 'a') + "&source=nimbrel"), std::string::npos);
  EXPECT_EQ(url.find("bbb"), std::string::npos);
}

// A path below .claude/worktrees/<name> stands for the project that holds it, whatever the case of
// those folders. Without a name after worktrees the path is left as it is. The result is also
// normalised: "/home/me/./app//x/../y/" becomes "/home/me/app/y".
TEST(NewChatFolders, LinkFolderNamesTheProjectOfAWorktree) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/home/me/app/.claude/worktrees/fix", "/home/me/app"},
      {"/home/me/app/.CLAUDE/Worktrees/fix/sub/", "/home/me/app"},
      {"/.claude/worktrees/fix", "/"},
      {"/home/me/app/.claude/worktrees", "/home/me/app/.claude/worktrees"},
      {"/home/me/./app//x/../y/", "/home/me/app/y"},
      {"/home/me/app", "/home/me/app"},
  };
  for (const auto& c : cases) EXPECT_EQ(DesktopActions::linkFolder(c.path), c.expected) << c.path;
}

// A text has to be the whole path, apart from blanks around it and a closing slash.
// "/home/me/app2" and "/home/me" both fail, as a loose match would confirm trust for the wrong
// folder.
TEST(NewChatFolders, PromptNamesTheFolderWholeOrCutAt120) {
  EXPECT_TRUE(DesktopActions::promptNames("/home/me/app", {"Trust?", "  /home/me/app/\n"}));
  EXPECT_FALSE(DesktopActions::promptNames("/home/me/app", {"/home/me/app2", "/home/me"}));
  const std::string longPath = "/" + std::string(150, 'x');
  // The path has 151 characters. A text cut to its first 120 is accepted, with or without an
  // ellipsis, and one of 119 isn't.
  EXPECT_TRUE(DesktopActions::promptNames(longPath, {longPath.substr(0, 120)}));
  EXPECT_FALSE(DesktopActions::promptNames(longPath, {longPath.substr(0, 119)}));
  const std::string exactly121 = "/" + std::string(120, 'x');
  EXPECT_TRUE(DesktopActions::promptNames(exactly121, {exactly121.substr(0, 120) + "\u2026"}));
}

// Both sides are trimmed first, and a prompt shorter than 40 characters has to appear whole. A box
// with 39 of the 40 characters, a blank one or none at all doesn't count as holding the prompt.
TEST(NewChatFolders, StartsLikeComparesTheFirst40Characters) {
  const std::string prompt = "  " + std::string(40, 'p') + " and more\n";
  EXPECT_TRUE(DesktopActions::startsLike(std::string(40, 'p'), prompt));
  EXPECT_TRUE(DesktopActions::startsLike(" short prompt, typed on \n", "short prompt"));
  EXPECT_FALSE(DesktopActions::startsLike(std::string(39, 'p'), prompt));
  EXPECT_FALSE(DesktopActions::startsLike(" \n", prompt));
  EXPECT_FALSE(DesktopActions::startsLike(std::nullopt, prompt));
}

SessionInfo chatIn(const std::string& id, const std::string& cwd) {
  SessionInfo chat;
  chat.id = id;
  chat.cwd = cwd;
  return chat;
}

class NewChat : public ::testing::Test, protected FakeDesktop {
 protected:
  NewChat() {
    existing = {cwd};
    trusted = {cwd};
    // One chat is there from the start, so a new one has to be told apart by its id and not by the
    // list being non-empty.
    chats = {chatIn("local_old", cwd)};
    box = window->add("AXGroup")->add("AXTextArea");
    box->set("AXValue", std::string(""));
  }

  // A trust question in a window of its own, naming `folder`; pressing its button closes it
  // unless `sticks`.
  std::shared_ptr<FakeAXElement> askTrust(const std::string& folder, bool sticks = false) {
    auto dialog = FakeAXElement::make("AXWindow");
    dialog->add("AXStaticText")->set("AXValue", "Trust " + std::string("this folder?"));
    dialog->add("AXStaticText")->set("AXValue", folder);
    auto trust = button(dialog, "Trust workspace");
    // Taking the dialog out of the window list is what closing it means here. The button is
    // returned so that a test can check its presses or replace this handler.
    trust->onAction("AXPress", [this, sticks] {
      if (!sticks) app->set("AXWindows", std::vector<AXElementRef>{window});
      return true;
    });
    app->set("AXWindows", std::vector<AXElementRef>{window, dialog});
    return trust;
  }

  // The chat appears in the records on the `after`th read after the first.
  void chatAppearsAfter(int after, const std::string& folder) {
    // Runs after a fake sleep, so the chat is added between two reads. With 3, the first three
    // reads miss it and the fourth is the first to see it.
    afterSleep = [this, after, folder] {
      if (sessionReads == after) chats.insert(chats.begin(), chatIn("local_new", folder));
    };
  }

  RetryResult start(bool allowTrust = false, std::string prompt = "Write the tests") {
    return DesktopActions::newChat(profile, cwd, prompt, allowTrust, environment());
  }
  std::u16string typed() const {
    std::u16string text;
    for (const auto& key : ax->keys()) {
      // Takes the key-down events alone, as the matching key-up would double the text. Return has
      // a code of its own and stays out.
      if (key.keyCode == 0 && key.down) text += key.text;
    }
    return text;
  }

  std::string cwd = "/home/me/app";
  std::shared_ptr<FakeAXElement> box;
};

// The chat's folder ends in a slash and still counts as the one asked for, so the result names no
// other folder.
TEST_F(NewChat, SendsTheURLTypesThePromptAndSaysWhereItStarted) {
  chatAppearsAfter(3, "/home/me/app/");
  const auto result = start();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.text(), "Started in Work");
  EXPECT_EQ(urls, std::vector<std::string>{DesktopActions::newChatURL(cwd, "Write the tests")});
  EXPECT_EQ(typed(), u"Write the tests");
  EXPECT_EQ(keysWithCode(DesktopActions::returnKey).size(), 2u);
  // The box has to get the focus before anything else is done to it, or the keys would go
  // elsewhere.
  EXPECT_EQ(box->changes().front().first, "AXFocused");
  EXPECT_EQ(ax->journal().back(), "activate 100");
}

// The question names the project and not the worktree, and it is confirmed all the same because
// both lead to the same link folder. A chat recorded in the project counts as the right place for
// the same reason.
TEST_F(NewChat, ConfirmsATrustQuestionForTheWorktreesProject) {
  cwd = "/home/me/app/.claude/worktrees/fix";
  existing = trusted = {cwd};
  auto trust = askTrust("/home/me/app");
  chatAppearsAfter(1, "/home/me/app");
  EXPECT_EQ(start().text(), "Started in Work");
  EXPECT_EQ(trust->actions(), std::vector<std::string>{"AXPress"});

  // The hook compares with this count, so it has to start again from zero for the second run.
  sessionReads = 0;
  chats = {chatIn("local_old", cwd)};
  chatAppearsAfter(1, "/elsewhere");
  EXPECT_EQ(start().text(), "Started in Work, in /elsewhere");
}

// A question about another folder must not be confirmed on the user's behalf: nothing is pressed
// or typed, and the front goes back to process 100.
TEST_F(NewChat, LeavesAQuestionForAnotherFolderAndReportsOneThatStays) {
  auto other = askTrust("/home/me/other");
  EXPECT_EQ(
      failure(start()),
      (RetryError{"The Work window is asking to trust a different folder. Answer it on the Mac.",
                  true, false}));
  EXPECT_TRUE(other->actions().empty());
  EXPECT_TRUE(typed().empty());
  EXPECT_EQ(ax->journal().back(), "activate 100");

  // The press works but the dialog stays, which is a different failure from a press that is
  // refused, as in the step after it.
  askTrust(cwd, true);
  EXPECT_EQ(failure(start()),
            (RetryError{"The folder prompt is still showing in the Work window"}));
  askTrust(cwd)->onAction("AXPress", [] { return false; });
  EXPECT_EQ(failure(start()), (RetryError{"Couldn't confirm the folder in the Work window"}));
}

// The box holds the 14000 characters that fit the link out of 14010. It counts as filled, since
// comparing the start is enough, and typing again would double the text.
TEST_F(NewChat, APrefilledBoxIsNotTypedAgainButReturnIsPosted) {
  const std::string prompt = std::string(14010, 'x');
  box->set("AXValue", prompt.substr(0, 14000));
  const auto result = start(false, prompt);
  EXPECT_EQ(result.text(), "Sent to the Work window; the chat hasn't shown up yet");
  EXPECT_TRUE(typed().empty());
  EXPECT_EQ(keysWithCode(DesktopActions::returnKey).size(), 2u);
  // The box held the prompt: the watch stopped early, after 8 s.
  EXPECT_LT(now - 5000, 12 + 0.45 + 20 * 0.75);
  // One read before the link is sent gives the known chats, and 20 more watch for a new one.
  // Running out of reads is still a success, as the prompt has been sent.
  EXPECT_EQ(sessionReads, 21);
}

// The limit of 14000 applies to the link alone, so an empty box gets all 14010 characters as keys.
TEST_F(NewChat, TypesALongPromptWhole) {
  const std::string prompt = std::string(14010, 'y');
  chatAppearsAfter(1, cwd);
  EXPECT_TRUE(start(false, prompt).ok());
  EXPECT_EQ(typed().size(), 14010u);
}

// A folder that is missing or not trusted is refused before a process is started or a link sent.
// Most conditions are restored before the next is broken, so each message comes from its own
// cause.
TEST_F(NewChat, RefusesBeforeSendingAnything) {
  trusted.clear();
  EXPECT_EQ(failure(start()),
            (RetryError{"Claude Code doesn't trust this folder on the Mac yet.", true, false}));
  EXPECT_TRUE(urls.empty());
  EXPECT_TRUE(started.empty());
  chatAppearsAfter(1, cwd);
  // Allowing trust lets the same folder through.
  EXPECT_TRUE(start(true).ok());

  existing.clear();
  EXPECT_EQ(failure(start(true)),
            (RetryError{"No such folder on the Mac: /home/me/app", true, false}));
  existing = {cwd};
  runningPid.reset();
  EXPECT_EQ(failure(start(true)), (RetryError{"Couldn't start the Work Claude window"}));
  runningPid = claudePid;
  eventsWork = false;
  EXPECT_EQ(
      failure(start(true)),
      (RetryError{"Waiting for Automation permission (Apple events to Claude)", false, true}));
  eventsWork = true;
  // By now the link has been opened, so the message says that a chat was opened and that just the
  // box is missing.
  app->set("AXWindows", std::vector<AXElementRef>{});
  app->forget("AXFocusedWindow");
  EXPECT_EQ(failure(start(true)),
            (RetryError{"Opened a new chat but couldn't find its message box"}));
  ax->setTrusted(false);
  EXPECT_EQ(failure(start(true)),
            (RetryError{"Nimbrel needs Accessibility permission", false, true}));
  // The grant is still missing here, so this also shows that an unavailable service is reported
  // first.
  ax->setUnavailable("none");
  EXPECT_EQ(failure(start(true)).message,
            "Typing into the Claude desktop app isn't available on this system.");
}

}  // namespace
}  // namespace nimbrel::desktop_new_chat_test
