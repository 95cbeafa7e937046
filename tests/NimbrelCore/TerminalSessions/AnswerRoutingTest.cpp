/*
 * Checks how the answer to a prompt is delivered and judged: whether keys may be pressed on the
 * Mac, which route an answer takes, and whether the prompt closed afterwards. The decide functions
 * get plain values and their results are compared whole, so the tests need no real terminal or
 * screen. The table tests name a failing row by its index.
 */
#include "NimbrelCore/TerminalSessions/AnswerRouting.hpp"

#include <gtest/gtest.h>

namespace nimbrel::answer_routing_test {
namespace {

using I = DeliveryIssue;
using D = PromptDecision;
using Key = TerminalInjector::PromptKey;

// The flags read locked, asleep, keys permitted. The KeyGate test shows the order of precedence: a
// missing permission hides a lock, and a lock hides sleep.
const MacScreen kReady{false, false, true};
const MacScreen kLocked{true, false, true};

TEST(KeyGate, ChecksPermissionThenLockThenSleep) {
  EXPECT_EQ(KeyGate::decide({true, true, false}), KeyGate{KeyGate::Refuse{I::noAccessibility}});
  EXPECT_EQ(KeyGate::decide({true, true, true}), KeyGate{KeyGate::Refuse{I::macLocked}});
  EXPECT_EQ(KeyGate::decide({false, true, true}), KeyGate{KeyGate::WakeFirst{}});
  EXPECT_EQ(KeyGate::decide(kReady), KeyGate{KeyGate::Press{}});
  EXPECT_FALSE(kReady.blocksKeys());
  // One bad flag at a time, so each blocks keys by itself, even sleep, which decide answers with
  // WakeFirst and not with Refuse.
  for (MacScreen against : {MacScreen{true, false, true}, MacScreen{false, true, true},
                            MacScreen{false, false, false}}) {
    EXPECT_TRUE(against.blocksKeys());
  }
}

TEST(AnswerVerdict, Table) {
  using V = AnswerVerdict;
  struct Row {
    bool listed;
    std::optional<bool> onScreen;
    bool terminal, viaSystemEvents;
    MacScreen screen;
    V verdict;
  };
  // A prompt no longer listed, or seen to be gone, is closed whatever the lock says; an unknown
  // onScreen counts as open. For a terminal the lock is blamed when keys go through System Events
  // (row 4), while row 6, also locked, gives keyIgnored.
  const Row rows[] = {
      {false, true, true, true, kLocked, {V::Closed{}}},
      {true, true, false, false, kReady, {V::Open{I::desktopStillOpen}}},
      {true, std::nullopt, false, false, kLocked, {V::Open{I::desktopUnreachable}}},
      {true, false, true, true, kLocked, {V::Closed{}}},
      {true, true, true, true, kLocked, {V::Open{I::macLocked}}},
      {true, std::nullopt, true, true, kReady, {V::Open{I::keyIgnored}}},
      {true, std::nullopt, true, false, kLocked, {V::Open{I::keyIgnored}}},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(V::decide(r.listed, r.onScreen, r.terminal, r.viaSystemEvents, r.screen), r.verdict)
        << "row " << i;
  }
}

TEST(AnswerRoute, Table) {
  using R = AnswerRoute;
  PendingPrompt permission;
  permission.toolName = "Bash";
  PendingPrompt headless = permission;
  headless.source = PendingPrompt::Source::headless;
  PendingPrompt question;
  question.kind = PendingPrompt::Kind::question;
  question.toolName = "AskUserQuestion";
  question.questions = std::vector<PromptQuestion>{{"Q?", std::nullopt, {{"A", {}}}, false}};
  // Keeps the kind and questions of the copied prompt, so the tool name alone changes its route.
  PendingPrompt plan = question;
  plan.toolName = "ExitPlanMode";
  PendingPrompt unread = question;
  unread.questions.reset();
  const PromptAnswers answers{{"Q?", "A"}};
  const std::string noKey(R::noKeySentence);
  struct Row {
    const PendingPrompt& prompt;
    bool terminal, open;
    D decision;
    std::optional<PromptAnswers> answers;
    R route;
  };
  // In the answers column {} is nullopt, while PromptAnswers{} is present but empty. The
  // difference matters: the empty one gives DesktopQuestion, nullopt gives DesktopButton.
  const Row rows[] = {
      {headless, true, false, D::allow, {}, {R::Broker{}}},
      {permission, true, false, D::deny, {}, {R::Refuse{std::string(reason(I::terminalClosed))}}},
      {permission, true, true, D::allow, {}, {R::TerminalKey{Key::option(1)}}},
      {permission, true, true, D::deny, {}, {R::TerminalKey{Key::escape()}}},
      {question, true, true, D::allow, answers, {R::TerminalKey{Key::option(1)}}},
      {permission,
       true,
       true,
       D::allowAlways,
       {},
       {R::Refuse{std::string(reason(I::alwaysNeedsHook))}}},
      {plan, true, true, D::allow, {}, {R::Refuse{noKey}}},
      {question, false, false, D::deny, answers, {R::DesktopButton{}}},
      {question, false, false, D::allow, PromptAnswers{}, {R::DesktopQuestion{}}},
      {question, false, false, D::allow, std::nullopt, {R::DesktopButton{}}},
      {unread, false, false, D::allow, answers, {R::DesktopButton{}}},
      {plan, false, false, D::allow, answers, {R::DesktopButton{}}},
      {permission, false, false, D::allow, {}, {R::DesktopButton{}}},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(R::decide(r.prompt, r.terminal, r.open, r.decision, r.answers), r.route)
        << "row " << i;
  }
}

}  // namespace
}  // namespace nimbrel::answer_routing_test
