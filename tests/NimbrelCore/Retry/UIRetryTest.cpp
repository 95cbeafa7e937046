/*
 * Drives the typing of a message into a chat window against a fake accessibility tree, from the
 * permission checks through opening the chat and finding its box to pressing Return and giving the
 * front back. The fixture's environment records starts, opened chats and sleeps and carries none
 * of them out, so order and delays can be compared without waiting. Further tests cover the search
 * for the message box on hand-built trees, the answers of the system's own environment, and the
 * lock that keeps two threads from typing at once.
 */
#include "NimbrelCore/Retry/UIRetry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "NimbrelCore/Retry/UILock.hpp"
#include "Platform/FakeAccessibility.hpp"

namespace nimbrel::ui_retry_test {
namespace {

constexpr pid_t claudePid = 4242;
constexpr pid_t otherPid = 100;

class UIRetryTest : public ::testing::Test {
 protected:
  // A send succeeds from this state as it stands: the editor is in front, and the app's focused
  // window holds one text area inside a group. The tests then change what they need to see fail.
  UIRetryTest() {
    ax->addApp({otherPid, "com.example.editor"});
    app = ax->addApp({claudePid, "com.anthropic.claude"});
    window = FakeAXElement::make("AXWindow");
    app->set("AXFocusedWindow", AXElementRef(window));
    box = window->add("AXGroup")->add("AXTextArea");
    box->set("AXPosition", AXPoint{0, 700});
    ax->setFrontmost(otherPid);
    profile.id = "default";
    profile.name = "Main";
    session.id = "local_a";
    session.title = "Fix the build";
  }

  // Takes the fake that ax points to at the time of the call, so a test that replaces ax needs a
  // new environment; send() builds one each time. The lambdas read the fixture's members when they
  // run, so changes to runningPid or openWorks take effect at once.
  UIRetry::Environment environment() {
    UIRetry::Environment env;
    env.accessibility = ax;
    env.ensureRunning = [this](const Profile&, double timeout) {
      started.push_back(timeout);
      return runningPid;
    };
    env.openSession = [this](const std::string& id, std::int32_t pid) {
      opened.push_back(id + "@" + std::to_string(pid));
      return openWorks;
    };
    env.sleep = [this](double seconds) { sleeps.push_back(seconds); };
    return env;
  }

  RetryResult send(const std::string& message) {
    return UIRetry::type(message, session, profile, environment());
  }

  std::vector<std::u16string> typedChunks() const {
    std::vector<std::u16string> chunks;
    for (const auto& key : ax->keys()) {
      // Text events carry key code 0, which leaves out Return with its 36. Counting only the key
      // going down lists each chunk once.
      if (key.keyCode == 0 && key.down) chunks.push_back(key.text);
    }
    return chunks;
  }

  std::shared_ptr<FakeAccessibility> ax = std::make_shared<FakeAccessibility>();
  std::shared_ptr<FakeAXElement> app, window, box;
  Profile profile;
  SessionInfo session;
  // No value stands for an app that couldn't be started.
  std::optional<std::int32_t> runningPid = claudePid;
  bool openWorks = true;
  std::vector<double> started;
  std::vector<std::string> opened;
  std::vector<double> sleeps;
};

TEST_F(UIRetryTest, TypesInChunksPressesReturnAndGivesTheFrontBack) {
  const auto result = send("abcdefghijklmnopq");  // 17 code units
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.text(), "pid 4242");
  EXPECT_EQ(started, std::vector<double>{25});
  EXPECT_EQ(opened, std::vector<std::string>{"local_a@4242"});
  EXPECT_EQ(typedChunks(), (std::vector<std::u16string>{u"abcdefghijklmnop", u"q"}));
  const auto keys = ax->keys();
  // Two chunks and Return, each a key down and a key up: 3 * 2 = 6 events.
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_EQ(keys[4], (FakeAccessibility::KeyEvent{claudePid, 36, true, u""}));
  EXPECT_EQ(keys[5], (FakeAccessibility::KeyEvent{claudePid, 36, false, u""}));
  // The order matters as much as the lengths. The two pauses of 0.03 match the two chunks.
  EXPECT_EQ(sleeps, (std::vector<double>{3, 0.3, 0.2, 0.03, 0.03, 0.25, 0.8}));
  EXPECT_EQ(ax->journal().front(), "activate 4242");
  EXPECT_EQ(ax->journal().back(), "activate 100");
  // The one change made to the box is the focus. Its value is never set, so the text reaches it
  // through key events alone.
  EXPECT_EQ(box->changes().size(), 1u);
  EXPECT_EQ(box->changes()[0].first, "AXFocused");
  EXPECT_EQ(app->changes()[0].first, "AXManualAccessibility");

  // Sixteen units are one chunk; an empty message types nothing but still presses Return.
  FakeAccessibility fresh;
  UIRetry::typeText(u"abcdefghijklmnop", claudePid, fresh, [](double) {});
  EXPECT_EQ(fresh.keys().size(), 2u);
  ASSERT_TRUE(send("").ok());
  // Six events from the first send and two more for Return.
  EXPECT_EQ(ax->keys().size(), 8u);
}

TEST_F(UIRetryTest, KeyboardStaysWhenNothingOrThisProgramOrClaudeWasInFront) {
  // In none of these cases is there another program to hand the keyboard back to. The third gives
  // the test's own program the bundle id of the app in front.
  const std::vector<std::function<void()>> setups{[&] { ax->setFrontmost(std::nullopt); },
                                                  [&] { ax->setFrontmost(claudePid); },
                                                  [&] {
                                                    ax->setOwnBundleId("com.example.editor");
                                                    ax->setFrontmost(otherPid);
                                                  }};
  for (const auto& setup : setups) {
    setup();
    // The journal goes on growing over the rounds, so only the entries added by this send are
    // searched.
    const size_t before = ax->journal().size();
    ASSERT_TRUE(send("hi").ok());
    const auto journal = ax->journal();
    EXPECT_EQ(std::count(journal.begin() + before, journal.end(), "activate 100"), 0);
  }
}

TEST_F(UIRetryTest, FailuresComeInTheirOrder) {
  struct Case {
    std::function<void()> setup;
    RetryError expected;
  };
  const std::vector<Case> cases{
      {[&] { ax->setUnavailable("no windows here"); },
       {"Typing into the Claude desktop app isn't available on this system; switch this profile "
        "to the cli retry mode (nimbrel mode default cli).",
        true, false}},
      {[&] { ax->setTrusted(false); }, {"Waiting for Accessibility permission", false, true}},
      {[&] { runningPid.reset(); }, {"Couldn't start the Main Claude window", false, false}},
      {[&] { runningPid = 7; }, {"Claude process 7 went away", false, false}},
      {[&] { openWorks = false; },
       {"Waiting for Automation permission (Apple events to Claude)", false, true}},
      {[&] { box->set("AXValue", std::string("half a thought")); },
       {"The chat has an unsent draft; left it alone", true, false}},
      {[&] { ax->keepInFront(otherPid); },
       {"Couldn't bring the Main window to the front", false, false}},
  };
  // Each case also carries the faults of every later case, so it shows that its own check comes
  // first.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // A new fake drops the lost permission, the missing support and the app held in front from the
    // round before. The window and the box are shared by all rounds, so the draft has to be
    // cleared by hand.
    ax = std::make_shared<FakeAccessibility>();
    ax->addApp({otherPid, "com.example.editor"});
    app = ax->addApp({claudePid, "com.anthropic.claude"});
    app->set("AXFocusedWindow", AXElementRef(window));
    box->set("AXValue", std::string(""));
    ax->setFrontmost(otherPid);
    runningPid = claudePid;
    openWorks = true;
    started.clear();
    // Runs from the last case down to case i, so that where two cases set the same thing the
    // earlier one wins. For i = 2 the pid is first set to 7 and then reset, and the failed start
    // is what must be reported.
    for (size_t j = cases.size(); j-- > i;) cases[j].setup();
    const auto result = send("continue");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, cases[i].expected.message);
    EXPECT_EQ(result.error(), cases[i].expected);
    EXPECT_TRUE(typedChunks().empty());
    // The first two checks come before the app is started, so a send that can't succeed launches
    // nothing.
    if (i < 2) {
      EXPECT_TRUE(started.empty());
    }
    // Only the missing permission leads to a request for it, and just one; an unavailable system
    // stops before that.
    EXPECT_EQ(ax->trustRequests(), i == 1 ? 1 : 0);
  }
}

TEST_F(UIRetryTest, BlankBoxIsEmptyForTheSendButADraftForTheProbe) {
  // A value of nothing but blanks doesn't stop a send, while the probe reports it as a draft.
  box->set("AXValue", std::string("  \n "));
  EXPECT_EQ(UIRetry::probe(session, profile, environment()),
            "OK: opened \u201cFix the build\u201d in pid 4242; message box found (has a draft)");
  EXPECT_TRUE(send("go").ok());
  box->set("AXValue", std::string(""));
  EXPECT_EQ(UIRetry::probe(session, profile, environment()),
            "OK: opened \u201cFix the build\u201d in pid 4242; message box found (empty)");
  // The box is cut off from its old window, and the window now in focus has no children, so the
  // search has nothing to find.
  window->forget("AXChildren");
  app->set("AXFocusedWindow", AXElementRef(FakeAXElement::make("AXWindow")));
  EXPECT_EQ(UIRetry::probe(session, profile, environment()),
            "Opened the chat, but couldn't find the message box");
}

TEST_F(UIRetryTest, PreflightReadsBothGrantsAndAsksOnlyWhenTold) {
  const auto env = environment();
  EXPECT_EQ(UIRetry::preflight(claudePid, false, env), (UIRetry::Grants{true, true}));
  // Without a process there is nothing to ask about automation, so that grant reads as false.
  EXPECT_EQ(UIRetry::preflight(std::nullopt, false, env), (UIRetry::Grants{true, false}));
  ax->setTrusted(false);
  ax->setAutomation(false);
  EXPECT_EQ(UIRetry::preflight(claudePid, false, env), (UIRetry::Grants{false, false}));
  EXPECT_EQ(ax->trustRequests(), 0);
  EXPECT_EQ(UIRetry::preflight(claudePid, true, env), (UIRetry::Grants{false, false}));
  EXPECT_EQ(ax->trustRequests(), 1);
  // The first two entries come from the calls that gave a pid without asking; the call without a
  // pid left none. The asking call adds the last two, accessibility before automation.
  EXPECT_EQ(ax->journal(), (std::vector<std::string>{"automate? 4242", "automate? 4242", "trust?",
                                                     "automate? 4242 ask"}));
  ax->setTrusted(true);
  // An error from the automation check counts as not granted.
  ax->setAutomation(Error{"no Apple events"});
  EXPECT_EQ(UIRetry::preflight(claudePid, true, env), (UIRetry::Grants{true, false}));
}

TEST_F(UIRetryTest, ProbeStopsAtTheFirstMissingGrant) {
  ax->setAutomation(false);
  EXPECT_EQ(UIRetry::probe(session, profile, environment()),
            "Automation (Apple events to Claude) not granted yet");
  EXPECT_TRUE(opened.empty()) << "nothing is opened without the grant";
  // With both grants missing, accessibility is the one named, so it is checked first.
  ax->setTrusted(false);
  EXPECT_EQ(UIRetry::probe(session, profile, environment()),
            "Accessibility not granted for this app yet");
  // The probe asks for accessibility itself, once; the probe before it, with that grant in place,
  // didn't.
  EXPECT_EQ(ax->trustRequests(), 1);
  ax->setTrusted(true);
  ax->setAutomation(true);
  EXPECT_EQ(UIRetry::probe(session, profile, environment()),
            "OK: opened \u201cFix the build\u201d in pid 4242; message box found (empty)");
}

TEST(UIRetryComposer, FindsTheLowestTextInputWithinItsBounds) {
  auto window = FakeAXElement::make("AXWindow");
  auto upper = window->add("AXTextArea");
  upper->set("AXPosition", AXPoint{0, 100});
  auto lower = window->add("AXGroup")->add("AXTextField");
  lower->set("AXPosition", AXPoint{0, 500});
  auto tie = window->add("AXGroup")->add("AXTextArea");
  tie->set("AXPosition", AXPoint{0, 500});
  // The y values grow downwards, so 500 lies below 100. Two fields share y = 500, and the one met
  // first is kept.
  EXPECT_EQ(UIRetry::composer(window), lower);

  // Depth 40 is reached, depth 41 is not.
  auto chainTo = [](int depth) {
    auto root = FakeAXElement::make("AXWindow");
    auto node = root;
    // Adds depth - 1 groups, so with the root at depth 0 the field ends up at the given depth: for
    // 40, the groups take 1 to 39 and the field is at 40.
    for (int d = 1; d < depth; ++d) node = node->add("AXGroup");
    auto field = node->add("AXTextField");
    return std::make_pair(root, field);
  };
  auto [near, nearField] = chainTo(40);
  EXPECT_EQ(UIRetry::composer(near), nearField);
  EXPECT_EQ(UIRetry::composer(chainTo(41).first), nullptr);

  // Only 6000 elements are looked at.
  auto crowded = FakeAXElement::make("AXWindow");
  // The window itself counts: 1 + 5998 texts + the field = 6000, the last element looked at. The
  // field has no position and is found all the same.
  for (int i = 0; i < 5998; ++i) crowded->add("AXStaticText");
  auto last = crowded->add("AXTextArea");
  EXPECT_EQ(UIRetry::composer(crowded), last);
  crowded->add("AXTextArea");
  auto beyond = FakeAXElement::make("AXWindow");
  // One text more makes the field element 6001, which is past the limit.
  for (int i = 0; i < 5999; ++i) beyond->add("AXStaticText");
  beyond->add("AXTextArea");
  EXPECT_EQ(UIRetry::composer(beyond), nullptr);

  // No focused window: the first of the windows.
  auto app = FakeAXElement::make("AXApplication");
  app->set("AXWindows", std::vector<AXElementRef>{window});
  EXPECT_EQ(UIRetry::findComposer(app), lower);
}

TEST(UIRetrySystem, SaysTypingIsUnavailableHere) {
  Profile profile;
  profile.id = "work";
  profile.name = "Work";
  SessionInfo session;
  session.id = "local_b";
  const std::string sentence =
      "Typing into the Claude desktop app isn't available on this system; switch this profile to "
      "the cli retry mode (nimbrel mode work cli).";
  // No environment is passed, so this is the system's own, and the expected answer holds only
  // where typing isn't supported. The command in the sentence names the profile by its id, not its
  // name.
  const auto result = UIRetry::sendLocked("continue", session, profile);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), (RetryError{sentence, true, false}));
  EXPECT_EQ(UIRetry::probe(session, profile), sentence);
  // A profile in cli mode already is told that this mode is what retries here.
  EXPECT_EQ(UIRetry::probe(session, profile, UIRetry::systemEnvironment(), RetryMode::cli),
            "Typing into the Claude desktop app isn't available on this system; this profile's "
            "retry mode is cli, which is what retries its chats here (through `claude`).");
  // Even when told to ask, both grants read as false here, whatever the pid.
  EXPECT_EQ(UIRetry::preflight(1, true), (UIRetry::Grants{false, false}));
}

TEST(UILock, TryRunIsRefusedWhileAnotherThreadHoldsItAndReentryWorks) {
  std::promise<void> held, release;
  std::thread holder([&] {
    UILock::run([&] {
      held.set_value();
      release.get_future().wait();
    });
  });
  // Waits until the holder is inside the lock; without this tryRun could come first and succeed.
  held.get_future().wait();
  bool ran = false;
  EXPECT_EQ(UILock::tryRun([&] {
              ran = true;
              return 1;
            }),
            std::nullopt);
  EXPECT_FALSE(ran);
  // Unlike tryRun, run waits for its turn. The result is 7 whether this thread reaches the lock
  // before or after the release.
  auto waiting = std::async(std::launch::async, [] { return UILock::run([] { return 7; }); });
  release.set_value();
  EXPECT_EQ(waiting.get(), 7);
  holder.join();

  // Three levels in one thread: a lock that didn't know its own holder would refuse the middle
  // call or block for ever on the inner one.
  EXPECT_EQ(
      UILock::run([] { return *UILock::tryRun([] { return UILock::run([] { return 3; }); }); }), 3);
  // A function that returns nothing still yields a result that tells whether it ran.
  EXPECT_TRUE(UILock::tryRun([] {}));
}

}  // namespace
}  // namespace nimbrel::ui_retry_test
