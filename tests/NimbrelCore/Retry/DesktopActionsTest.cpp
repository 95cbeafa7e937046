/*
 * Runs the desktop actions against a fake desktop and checks the returned result together with
 * what the fake recorded: presses on elements, keys, sleeps and the journal of activations. The
 * fixtures inherit that fake, so a test shapes the element tree or breaks one condition and then
 * passes environment() to the call under test. State carries over between the steps of a test, so
 * the order of its expectations matters. The last tests need no fixture and check how the tree is
 * walked and how its texts are read.
 */
#include "NimbrelCore/Retry/DesktopActions.hpp"

#include <gtest/gtest.h>

#include "DesktopTestSupport.hpp"
#include "NimbrelCore/Retry/AXTree.hpp"

namespace nimbrel::desktop_actions_test {
namespace {

using namespace desktop_test;
using DesktopActions::Button;
using D = PromptDecision;

// The match is an index into the given list, or nothing. A near miss has to give nothing: "Allow
// all edits" is no answer to allow, and "Yes, and don't ask again" counts for allowAlways alone,
// since pressing it for a plain allow would grant more than was decided.
TEST(DesktopButtonMatch, PicksTheButtonForEachDecision) {
  struct Case {
    // The number is the button's height on the screen and settles equal titles: with "Allow" at
    // 100 and 300 the larger one wins, index 1, while 300 and 300 keep the first, index 0.
    std::vector<std::pair<std::string, double>> buttons;
    D decision;
    std::optional<std::size_t> expected;
  } cases[] = {
      {{{"Allow once", 0}, {"Allow for this session", 0}}, D::allow, 0},
      {{{"Allow once", 0}, {"Allow for this session", 0}}, D::allowAlways, 1},
      {{{"Allow once", 0}, {"Allow for this session", 0}}, D::deny, std::nullopt},
      {{{"Don\u2019t allow", 0}}, D::deny, 0},
      {{{"Don't allow", 0}}, D::deny, 0},
      {{{"Don\u2019t allow", 0}}, D::allow, std::nullopt},
      {{{"Don\u2019t allow", 0}}, D::allowAlways, std::nullopt},
      {{{"Yes, and don't ask again", 0}}, D::allowAlways, 0},
      {{{"Yes, and don't ask again", 0}}, D::allow, std::nullopt},
      {{{"Yes, and don't ask again", 0}}, D::deny, std::nullopt},
      {{{"Allow", 100}, {"Allow", 300}}, D::allow, 1},
      {{{"Allow", 300}, {"Allow", 300}}, D::allow, 0},
      {{{"  Yes  ", 0}, {"No, keep planning", 0}}, D::deny, 1},
      {{{"Allow all edits", 0}}, D::allow, std::nullopt},
      {{{"Deny always", 0}}, D::allowAlways, std::nullopt},
      {{{"Cancel", 0}}, D::allow, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<Button> buttons;
    // The element is null, so the match has to come from title and position alone.
    for (const auto& [title, y] : c.buttons) buttons.push_back(Button{nullptr, title, y});
    // The message reads the first button, so a row with an empty button list would be undefined
    // behaviour here.
    EXPECT_EQ(DesktopActions::matchButton(buttons, c.decision), c.expected)
        << c.buttons.front().first << " / " << static_cast<int>(c.decision);
  }
}

class DesktopAnswer : public ::testing::Test, protected FakeDesktop {
 protected:
  RetryResult answer(D decision, bool dryRun = false) {
    return DesktopActions::answer(decision, session, profile, dryRun, environment());
  }
};

// A dry run succeeds with a list of titles whatever the decision is. A button without a title
// falls back to its description, and one with neither is left out.
TEST_F(DesktopAnswer, DryRunListsTitledButtonsOnly) {
  button(window, "Allow once");
  window->add("AXButton");  // no title
  // Nested in a group, so the listing has to look below the window's direct children.
  auto described = window->add("AXGroup")->add("AXButton");
  described->set("AXDescription", std::string("Deny"));
  const auto result = answer(D::allow, true);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.text(), "Buttons: \u201cAllow once\u201d, \u201cDeny\u201d");

  // With no buttons at all the dry run is still a success, with nothing after the prefix.
  FakeDesktop empty;
  EXPECT_EQ(
      DesktopActions::answer(D::allow, empty.session, empty.profile, true, empty.environment())
          .text(),
      "Buttons: ");
}

TEST_F(DesktopAnswer, PressesTheMatchAndGivesTheFrontBack) {
  // Both buttons have the same height, so the title has to decide and position can't hide a wrong
  // match.
  auto once = button(window, "Allow once", 500);
  auto always = button(window, "Allow for this session", 500);
  const auto result = answer(D::allow);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.text(), "Pressed \u201cAllow once\u201d");
  EXPECT_EQ(once->actions(), std::vector<std::string>{"AXPress"});
  EXPECT_TRUE(always->actions().empty());
  // These are compared as whole lists, so a second start, a second opening or an extra pause fails
  // the test as surely as a missing one.
  EXPECT_EQ(started, std::vector<double>{25});
  EXPECT_EQ(opened, std::vector<std::string>{"local_0123456789@4242"});
  // The last activation names process 100 and not the Claude process 4242: the program that was in
  // front gets its place back after the press.
  EXPECT_EQ(ax->journal().back(), "activate 100");
  EXPECT_EQ(sleeps, (std::vector<double>{2.5, 0.3, 0.5}));
}

// Each break stays in place for the steps after it, which also pins the order of the checks. A
// missing process is reported although Apple events still fail, and a missing Accessibility grant
// is reported ahead of both.
TEST_F(DesktopAnswer, ReportsEachFailure) {
  auto allow = button(window, "Allow", 1);
  // A handler that returns false makes the press itself fail. That error leaves both flags at
  // their defaults, while a button that isn't found sets the first flag and a missing permission
  // the second.
  allow->onAction("AXPress", [] { return false; });
  EXPECT_EQ(failure(answer(D::allow)), (RetryError{"Couldn't press \u201cAllow\u201d"}));
  EXPECT_EQ(failure(answer(D::deny)),
            (RetryError{"Couldn't find the Deny button in the Work window", true, false}));
  EXPECT_EQ(failure(answer(D::allowAlways)),
            (RetryError{"Couldn't find the Always allow button in the Work window", true, false}));

  // The focused window goes as well as the window list, so neither is left to find the window by.
  app->forget("AXFocusedWindow");
  app->set("AXWindows", std::vector<AXElementRef>{});
  EXPECT_EQ(failure(answer(D::allow)), (RetryError{"Couldn't read the Work window"}));

  const auto before = ax->journal().size();
  eventsWork = false;
  EXPECT_EQ(
      failure(answer(D::allow)),
      (RetryError{"Waiting for Automation permission (Apple events to Claude)", false, true}));
  EXPECT_EQ(ax->journal().size(), before + 1);  // activated, never given back

  runningPid.reset();
  EXPECT_EQ(failure(answer(D::allow)), (RetryError{"Couldn't start the Work Claude window"}));

  ax->setTrusted(false);
  EXPECT_EQ(failure(answer(D::allow)),
            (RetryError{"Nimbrel needs Accessibility permission", false, true}));
  // Of all the failing calls above, just the one without the grant asks the system for it, and it
  // asks once.
  EXPECT_EQ(ax->trustRequests(), 1);
}

// Giving the front back makes no sense when it already belonged to the Claude instance or to this
// program, so the activation of 4242 has to stay the last journal entry.
TEST_F(DesktopAnswer, LeavesTheFrontAloneWhenItWasTheInstanceOrThisProgram) {
  button(window, "Allow");
  for (pid_t front : {claudePid, ownPid}) {
    // Set anew in each round, because the call before it has activated the instance.
    ax->setFrontmost(front);
    ASSERT_TRUE(answer(D::allow).ok());
    EXPECT_EQ(ax->journal().back(), "activate 4242");
  }
}

// Without an accessibility service both actions fail with one shared error, and the empty journal
// shows that nothing was activated first. uiBlocker gives the same text as a plain message.
TEST_F(DesktopAnswer, OnThisSystemEveryActionSaysTypingIsUnavailable) {
  ax->setUnavailable("no service");
  const RetryError expected{"Typing into the Claude desktop app isn't available on this system.",
                            true, false};
  EXPECT_EQ(failure(answer(D::allow)), expected);
  EXPECT_EQ(failure(DesktopActions::stop(session, profile, environment())), expected);
  EXPECT_EQ(DesktopActions::uiBlocker(environment()), expected.message);
  EXPECT_TRUE(ax->journal().empty());

  // The real environment has to refuse in the same words, so this part holds only on a system
  // where typing into the app isn't available.
  const auto system = DesktopActions::systemEnvironment();
  EXPECT_EQ(failure(DesktopActions::answer(D::allow, session, profile, false, system)), expected);
  EXPECT_EQ(DesktopActions::uiBlocker(system), expected.message);
}

// Nothing returned means nothing is in the way. The grant is still missing when the screen gets
// locked, so the last expectation shows that the lock is named first.
TEST_F(DesktopAnswer, BlockerNamesTheLockedScreenBeforeTheMissingGrant) {
  EXPECT_EQ(DesktopActions::uiBlocker(environment()), std::nullopt);
  ax->setTrusted(false);
  EXPECT_EQ(DesktopActions::uiBlocker(environment()),
            "Nimbrel doesn't have Accessibility permission on the Mac");
  locked = true;
  EXPECT_EQ(DesktopActions::uiBlocker(environment()), "the Mac's screen is locked");
}

// Holds two questions for the tests to answer. The second one has its last field set to true and
// takes several options, given as one string with commas: "Tests, Docs".
class DesktopQuestions : public ::testing::Test, protected FakeDesktop {
 protected:
  DesktopQuestions() {
    PromptQuestion go{"Go ahead?", std::nullopt, {{"Yes", {}}, {"No", {}}}, false};
    PromptQuestion parts{"Which parts?", std::nullopt, {{"Tests", {}}, {"Docs", {}}}, true};
    questions = {go, parts};
  }
  // The answers are keyed by the text of the question, which has to equal the text in questions.
  RetryResult ask(std::map<std::string, std::string> answers) {
    return DesktopActions::answerQuestions(answers, questions, session, profile, environment());
  }
  std::vector<PromptQuestion> questions;
};

// Four refusals: an unknown label, a list with one unknown label, a label in the wrong case and no
// answer at all. One bad label spoils the whole list, even though "Tests" is a real option.
TEST_F(DesktopQuestions, PicksRefusedBeforeTheWindowIsTouched) {
  for (const auto& answers :
       std::vector<std::map<std::string, std::string>>{{{"Go ahead?", "Maybe"}},
                                                       {{"Which parts?", "Tests, Benchmarks"}},
                                                       {{"Go ahead?", "yes"}},
                                                       {}}) {
    EXPECT_EQ(
        failure(ask(answers)),
        (RetryError{"Typed answers can't be given in the Work window. Pick one of the options",
                    true, false}));
  }
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(ax->journal().empty());
  // A comma-separated answer becomes one pick per label, so two answers give three picks here, in
  // the order of the questions.
  EXPECT_EQ(DesktopActions::questionPicks({{"Which parts?", "Tests, Docs"}, {"Go ahead?", "No"}},
                                          questions),
            (std::vector<std::string>{"No", "Tests", "Docs"}));
}

// A button matches when its title is the label or goes on after it with a break such as a newline
// or a full stop. "Yesterday" goes on with a letter and must stay unpressed.
TEST_F(DesktopQuestions, PressesOptionsByLabelThenSubmit) {
  auto yes = button(window, "Yes\nGo on with the plan");
  auto yesterday = button(window, "Yesterday");
  auto tests = button(window, "Tests");
  // Case is ignored when a label is compared with a button, unlike the answer itself, which has to
  // match the option exactly.
  auto docs = button(window, "docs. Write them");
  auto submit = button(window, " Submit answers ");
  const auto result = ask({{"Go ahead?", "Yes"}, {"Which parts?", "Tests, Docs"}});
  ASSERT_TRUE(result.ok()) << result.error().message;
  // The text quotes the buttons' full titles, not the labels that were asked for, and leaves the
  // submit button out.
  EXPECT_EQ(result.text(),
            "Picked \u201cYes\nGo on with the plan\u201d, \u201cTests\u201d, "
            "\u201cdocs. Write them\u201d");
  EXPECT_TRUE(yesterday->actions().empty());
  for (const auto& pressed : {yes, tests, docs, submit}) {
    EXPECT_EQ(pressed->actions(), std::vector<std::string>{"AXPress"});
  }
}

// All picks have to resolve to one button each before the first press, as a half-answered form
// would be left on the screen otherwise.
TEST_F(DesktopQuestions, RefusesMissingAndAmbiguousPicksBeforePressing) {
  auto no = button(window, "No");
  EXPECT_EQ(failure(ask({{"Go ahead?", "Yes"}})),
            (RetryError{"Couldn't find \u201cYes\u201d in the Work window", true, false}));
  button(window, "Yesterday");
  EXPECT_EQ(failure(ask({{"Go ahead?", "Yes"}})),
            (RetryError{"Couldn't find \u201cYes\u201d in the Work window", true, false}));
  // A comma ends the label too, so "Yes, do it" and "yes" both match "Yes" and the pick is
  // ambiguous.
  button(window, "Yes, do it");
  button(window, "yes");
  // "No" is found here but "Docs" isn't, and the last expectation checks that "No" was still not
  // pressed.
  EXPECT_EQ(failure(ask({{"Go ahead?", "No"}, {"Which parts?", "Docs"}})).message,
            "Couldn't find \u201cDocs\u201d in the Work window");
  EXPECT_EQ(failure(ask({{"Go ahead?", "Yes"}})),
            (RetryError{"\u201cYes\u201d matches more than one button. Answer it on the Mac", true,
                        false}));
  EXPECT_TRUE(no->actions().empty());
}

// A submit button that isn't there is no failure: the pick has been pressed, and the result says
// so.
TEST_F(DesktopQuestions, WithoutSubmitButtonStillSucceeds) {
  auto tests = button(window, "Tests");
  tests->onAction("AXPress", [] { return true; });
  EXPECT_EQ(ask({{"Which parts?", "Tests"}}).text(), "Picked \u201cTests\u201d");
}

class DesktopStop : public ::testing::Test, protected FakeDesktop {
 protected:
  RetryResult stop() { return DesktopActions::stop(session, profile, environment()); }
};

// Esc shows up as two events with code 53, down and up. The recorded keys add up over the test:
// two after the first call, still two after the pressed button, four after the last.
TEST_F(DesktopStop, PressesStopOrFallsBackToEscape) {
  EXPECT_EQ(stop().text(), "Sent Esc");
  EXPECT_EQ(keysWithCode(53).size(), 2u);

  auto padded = button(window, " Stop");  // not trimmed: no match
  auto stopButton = button(window, "Stop generating");
  EXPECT_EQ(stop().text(), "Pressed \u201cStop generating\u201d");
  EXPECT_TRUE(padded->actions().empty());

  // A refused press isn't an error here as it is when answering a prompt. Esc is sent instead.
  stopButton->onAction("AXPress", [] { return false; });
  EXPECT_EQ(stop().text(), "Sent Esc");
  const auto escapes = keysWithCode(53);
  ASSERT_EQ(escapes.size(), 4u);
  EXPECT_TRUE(escapes[2].down);
  EXPECT_FALSE(escapes[3].down);
  EXPECT_EQ(escapes[3].pid, claudePid);
}

// A chain `depth` elements deep with a button at its end.
std::shared_ptr<FakeAXElement> chainTo(int depth) {
  auto root = FakeAXElement::make("AXWindow");
  auto at = root;
  // Counts from 1 because the root is the first of the elements: a depth of 40 means the root and
  // 39 groups above the button.
  for (int i = 1; i < depth; ++i) at = at->add("AXGroup");
  at->add("AXButton")->set("AXTitle", std::string("Deep"));
  return root;
}

TEST(DesktopWalk, StopsAtItsBounds) {
  // A button with 40 elements above it is still reached, and one more level hides it.
  EXPECT_EQ(DesktopActions::buttons(chainTo(40)).size(), 1u);
  EXPECT_EQ(DesktopActions::buttons(chainTo(41)).size(), 0u);

  // 7998 plain elements ahead of the two buttons in walk order: the 8000th is met, not the next.
  for (int extra : {0, 1}) {
    auto root = FakeAXElement::make("AXWindow");
    auto filler = root->add("AXGroup");
    // Counting the root, the filler, its 7996 children and the last group gives 7999 elements, so
    // the button is number 8000. One extra child makes it number 8001, past the bound.
    for (int i = 0; i < 7996 + extra; ++i) filler->add("AXGroup");
    auto last = root->add("AXGroup");
    last->add("AXButton")->set("AXTitle", std::string("Last"));
    EXPECT_EQ(DesktopActions::buttons(root).size(), extra == 0 ? 1u : 0u) << extra;
  }
}

// A parent's texts come before its child's. Within an element the value precedes the title and the
// title the help, whatever order they were set in, and an empty text is dropped.
TEST(DesktopTexts, ReadsEveryTextInOrderAndKnowsTextFields) {
  auto root = FakeAXElement::make("AXWindow");
  root->set("AXTitle", std::string("Trust?"));
  auto child = root->add("AXStaticText");
  child->set("AXValue", std::string("/home/me"));
  child->set("AXHelp", std::string("help"));
  child->set("AXDescription", std::string(""));
  child->set("AXTitle", std::string("title"));
  EXPECT_EQ(DesktopActions::texts(root),
            (std::vector<std::string>{"Trust?", "/home/me", "title", "help"}));
  EXPECT_TRUE(DesktopActions::isTextField(FakeAXElement::make("AXTextField")));
  EXPECT_TRUE(DesktopActions::isTextField(FakeAXElement::make("AXTextArea")));
  EXPECT_FALSE(DesktopActions::isTextField(FakeAXElement::make("AXButton")));
  EXPECT_FALSE(DesktopActions::isTextField(nullptr));
}

}  // namespace
}  // namespace nimbrel::desktop_actions_test
