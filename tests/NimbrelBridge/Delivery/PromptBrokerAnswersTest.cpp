/*
 * Sends prompt requests to a broker through a harness, ends them in different ways, and checks the
 * one reply line, the list of waiting prompts and the records left behind. Those records are
 * tombstones for answered prompts and a log of hook outcomes, both limited by age and by number.
 * The broker works on its own threads, so a test has to wait until a prompt is listed before using
 * its id, and until it is gone before sending the next. Ages come from the harness clock or from
 * dates passed in, so an hour passes without waiting.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <tuple>

#include "NimbrelBridge/Delivery/BrokerTestSupport.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::prompt_broker_answers_test {
namespace {

using bridge::HookHold;
using bridge::HookOutcome;
using bridge::PromptAnswerError;
using bridge::PromptBroker;
using bridge::Tombstone;
using broker_test::BrokerHarness;
using broker_test::readReply;
using wait_test::eventually;
using Answers = std::optional<std::map<std::string, std::string>>;

// Replies are compared as parsed trees, not as text. A missing reply becomes a default node, so
// the comparison can fail normally instead of reading an empty optional.
json::Node parsed(const std::optional<std::string>& line) {
  return line ? json::parse(*line).value() : json::Node();
}

// One question with two options, complete with its braces, so that it can be appended directly
// after an "input": key.
const std::string kQuestionInput =
    R"({"questions":[{"question":"Which?","options":[{"label":"A"},{"label":"B"}]}]})";

TEST(PromptBrokerAnswers, TheReplyFollowsTheToolAndTheDecision) {
  // The second field is a piece of JSON without outer braces that the loop pastes into the
  // request. On a denial the message depends on the tool. On an approval the original input comes
  // back, for a question with the answers added. Always allowing adds updatedPermissions only for
  // a tool that sent suggestions: a question with suggestions, a plan, and an empty list all end
  // as a plain allow.
  const std::vector<std::tuple<std::string, std::string, PromptDecision, Answers, std::string>> cases{
      {"deny a plan", R"("toolName":"ExitPlanMode","input":{"plan":"p"})", PromptDecision::deny,
       std::nullopt,
       R"({"decision":"deny","message":"The user wants you to keep planning. Ask what to change before trying again."})"},
      {"deny a question", R"("toolName":"AskUserQuestion")", PromptDecision::deny, std::nullopt,
       R"({"decision":"deny","message":"The user skipped this question from their phone."})"},
      {"deny a tool", R"("toolName":"Bash")", PromptDecision::deny, std::nullopt,
       R"({"decision":"deny","message":"Denied from the phone"})"},
      {"answer a question", R"("toolName":"AskUserQuestion","input":)" + kQuestionInput,
       PromptDecision::allow, Answers{{{"Which?", "B"}}},
       R"({"decision":"allow","updatedInput":{"questions":[{"question":"Which?","options":[{"label":"A"},{"label":"B"}]}],"answers":{"Which?":"B"}}})"},
      {"always on a question is allow",
       R"("toolName":"AskUserQuestion","suggestions":[1],"input":)" + kQuestionInput,
       PromptDecision::allowAlways, Answers{{{"Which?", "A"}}},
       R"({"decision":"allow","updatedInput":{"questions":[{"question":"Which?","options":[{"label":"A"},{"label":"B"}]}],"answers":{"Which?":"A"}}})"},
      {"approve a plan", R"("toolName":"ExitPlanMode","input":{"plan":"p"})",
       PromptDecision::allowAlways, std::nullopt,
       R"({"decision":"allow","updatedInput":{"plan":"p"}})"},
      {"allow a tool with suggestions", R"("toolName":"Bash","suggestions":[{"r":1}])",
       PromptDecision::allow, std::nullopt, R"({"decision":"allow"})"},
      {"always allow with suggestions", R"("toolName":"Bash","suggestions":[{"r":1}])",
       PromptDecision::allowAlways, std::nullopt,
       R"({"decision":"allow","updatedPermissions":[{"r":1}]})"},
      {"always allow without suggestions", R"("toolName":"Bash","suggestions":[])",
       PromptDecision::allowAlways, std::nullopt, R"({"decision":"allow"})"},
  };
  BrokerHarness harness;
  // Without this function a hook request is released at once, and there would be no prompt to
  // answer.
  harness.broker->holdHook = [](const std::string&) { return HookHold::hold; };
  ASSERT_FALSE(harness.broker->start());
  for (const auto& [name, keys, decision, answers, expected] : cases) {
    SCOPED_TRACE(name);
    // For the Bash denial this gives {"sessionId":"c","hook":true,"toolName":"Bash"}.
    const int fd = harness.send(R"({"sessionId":"c","hook":true,)" + keys + "}");
    // All rows share one broker. Exactly one listed prompt means that the first entry belongs to
    // this row, which is why the loop also waits for an empty list at its end.
    ASSERT_TRUE(eventually([&] { return harness.broker->prompts().size() == 1; }));
    const std::string id = harness.broker->prompts()[0].id;
    EXPECT_EQ(harness.broker->answer(id, decision, answers), std::nullopt);
    EXPECT_EQ(parsed(readReply(fd)), parsed(expected));
    // The same answer given twice must not produce a second reply; the second call reports that
    // the prompt is gone.
    EXPECT_EQ(harness.broker->answer(id, decision, answers), PromptAnswerError::gone);
    ASSERT_TRUE(eventually([&] { return harness.broker->prompts().empty(); }));
  }
}

TEST(PromptBrokerAnswers, AnswersThatCannotBeGivenKeepThePromptWaiting) {
  // Each of these is refused for an allow. A question needs at least one answer, so an empty map
  // counts the same as none. A question or a plan without input cannot be allowed at all, even
  // when answers are given.
  const std::vector<std::tuple<std::string, std::string, Answers, PromptAnswerError>> cases{
      {"question without answers", R"("toolName":"AskUserQuestion","input":)" + kQuestionInput,
       std::nullopt, PromptAnswerError::noAnswers},
      {"question with empty answers", R"("toolName":"AskUserQuestion","input":)" + kQuestionInput,
       Answers{std::map<std::string, std::string>{}}, PromptAnswerError::noAnswers},
      {"question without input", R"("toolName":"AskUserQuestion")", Answers{{{"q", "a"}}},
       PromptAnswerError::notAnswerable},
      {"plan without input", R"("toolName":"ExitPlanMode")", std::nullopt,
       PromptAnswerError::notAnswerable},
  };
  BrokerHarness harness;
  ASSERT_FALSE(harness.broker->start());
  for (const auto& [name, keys, answers, error] : cases) {
    SCOPED_TRACE(name);
    const int fd = harness.send(R"({"sessionId":"c",)" + keys + "}");
    ASSERT_TRUE(eventually([&] { return harness.broker->prompts().size() == 1; }));
    const std::string id = harness.broker->prompts()[0].id;
    EXPECT_EQ(harness.broker->answer(id, PromptDecision::allow, answers), error);
    // Leaves time for a wrong reply to arrive, since checking for silence right after the call
    // could miss it.
    BrokerHarness::settle();
    EXPECT_TRUE(broker_test::silent(fd));
    EXPECT_EQ(harness.broker->prompts().size(), 1u);
    // Denying needs neither answers nor input, so it still works after the refusal. It also clears
    // the list for the next row.
    EXPECT_EQ(harness.broker->answer(id, PromptDecision::deny, std::nullopt), std::nullopt);
    EXPECT_TRUE(readReply(fd));
    ASSERT_TRUE(eventually([&] { return harness.broker->prompts().empty(); }));
  }
  // An id that was never listed is treated like one that has already ended.
  EXPECT_EQ(harness.broker->answer("p-00000000", PromptDecision::allow, std::nullopt),
            PromptAnswerError::gone);
}

TEST(PromptBrokerAnswers, ErrorSentences) {
  EXPECT_EQ(bridge::message(PromptAnswerError::gone), "Prompt no longer pending");
  EXPECT_EQ(bridge::message(PromptAnswerError::noAnswers), "Pick an answer first");
  EXPECT_EQ(bridge::message(PromptAnswerError::notAnswerable),
            "This question can't be answered from the phone. Answer it on the Mac");
}

TEST(PromptBrokerAnswers, PlainAnswersReleaseAndClear) {
  BrokerHarness harness;
  harness.broker->holdHook = [](const std::string&) { return HookHold::hold; };
  ASSERT_FALSE(harness.broker->start());
  // This form of answer takes a bool and an optional message and passes the message on unchanged.
  // Without a message the key is left out, and the tool's own denial text is not used, although
  // the request names ExitPlanMode.
  const std::vector<std::tuple<bool, std::optional<std::string>, std::string>> plain{
      {false, std::nullopt, R"({"decision":"deny"})"},
      {false, "Not now", R"({"decision":"deny","message":"Not now"})"},
      {true, "Go", R"({"decision":"allow","message":"Go"})"},
  };
  for (const auto& [allow, message, expected] : plain) {
    SCOPED_TRACE(expected);
    const int fd =
        harness.send(R"({"sessionId":"c","hook":true,"toolUseId":"tu","toolName":"ExitPlanMode"})");
    // A prompt joins the list before its change is told; the counts below need every change told.
    ASSERT_TRUE(harness.listed(1));
    const std::string id = harness.broker->prompts()[0].id;
    EXPECT_TRUE(harness.broker->answer(id, allow, message));
    EXPECT_EQ(parsed(readReply(fd)), parsed(expected));
    EXPECT_FALSE(harness.broker->answer(id, allow, message));
    // The tool use can still be looked up by prompt id after the answer.
    EXPECT_EQ(harness.broker->toolUseId(id), "tu");
    EXPECT_EQ(harness.broker->hookOutcome("c", "tu", Date{harness.clock->now()}),
              HookOutcome::answered);
    ASSERT_TRUE(eventually([&] { return harness.broker->prompts().empty(); }));
  }
  // Three answers for the same chat and tool use leave three tombstones; they are not merged.
  EXPECT_EQ(harness.broker->tombstones(Date{harness.clock->now()}).size(), 3u);

  const int releasedFd = harness.send(R"({"sessionId":"r","hook":true,"toolUseId":"rt"})");
  ASSERT_TRUE(harness.listed(1));
  const std::string releasedId = harness.broker->prompts()[0].id;
  // Releasing hands the decision back with "defer". It counts as handed back and not as answered,
  // so the number of tombstones below stays at three.
  EXPECT_TRUE(harness.broker->release(releasedId));
  EXPECT_EQ(readReply(releasedFd), R"({"decision":"defer"})");
  EXPECT_FALSE(harness.broker->release(releasedId));
  EXPECT_EQ(harness.broker->hookOutcome("r", "rt", Date{harness.clock->now()}),
            HookOutcome::handedBack);
  EXPECT_EQ(harness.broker->tombstones(Date{harness.clock->now()}).size(), 3u);

  const int hookFd = harness.send(R"({"sessionId":"x","hook":true})");
  const int toolFd = harness.send(R"({"sessionId":"x"})");
  const int otherFd = harness.send(R"({"sessionId":"y"})");
  // A prompt joins the list before its change is told: wait for the list of three.
  ASSERT_TRUE(harness.listed(3));
  // Clearing a chat without prompts must not announce a change, so the count is taken first and
  // compared after a pause.
  const auto before = harness.changes().size();
  harness.broker->clear("nobody");
  BrokerHarness::settle();
  EXPECT_EQ(harness.changes().size(), before);
  harness.broker->clear("x");
  // Clearing ends both prompts of chat x, but only the hook request gets a line, "defer". The
  // other one gets no reply, and the prompt of chat y stays listed and silent.
  EXPECT_EQ(readReply(hookFd), R"({"decision":"defer"})");
  EXPECT_EQ(readReply(toolFd), std::nullopt);
  EXPECT_TRUE(harness.listed(1));
  EXPECT_EQ(harness.broker->prompts()[0].chatId, "y");
  EXPECT_TRUE(broker_test::silent(otherFd));
}

// Every way a prompt can end, run against one prompt in every order of two.
TEST(PromptBrokerAnswers, EndingsRaceToOneReplyAndOneDeparture) {
  using Ending = std::function<void(BrokerHarness&, const std::string& id, int fd)>;
  // Each ending takes the same three arguments and ignores those it does not need. The time-out
  // moves the harness clock by the longest wait. The hang-up closes only the writing side, so the
  // test can still read whatever the broker sends.
  const std::vector<std::pair<std::string, Ending>> endings{
      {"answer", [](BrokerHarness& h, const std::string& id,
                    int) { (void)h.broker->answer(id, PromptDecision::allow, std::nullopt); }},
      {"release", [](BrokerHarness& h, const std::string& id, int) { h.broker->release(id); }},
      {"clear", [](BrokerHarness& h, const std::string&, int) { h.broker->clear("c"); }},
      {"stop", [](BrokerHarness& h, const std::string&, int) { h.broker->stop(); }},
      {"time-out", [](BrokerHarness& h, const std::string&,
                      int) { h.clock->advance(PromptBroker::hookMaxWait); }},
      {"hang-up", [](BrokerHarness&, const std::string&, int fd) { ::shutdown(fd, SHUT_WR); }},
  };
  // Six endings paired with six, run in turn and at once, make 72 runs. They include each ending
  // paired with itself.
  for (const bool concurrently : {false, true}) {
    for (const auto& [firstName, first] : endings) {
      for (const auto& [secondName, second] : endings) {
        SCOPED_TRACE(firstName + " then " + secondName + (concurrently ? ", at once" : ""));
        // Each run needs its own broker, because one ending stops it and another moves its clock.
        BrokerHarness harness;
        harness.broker->holdHook = [](const std::string&) { return HookHold::hold; };
        ASSERT_FALSE(harness.broker->start());
        const int fd = harness.send(R"({"sessionId":"c","hook":true,"toolUseId":"t"})");
        ASSERT_TRUE(harness.listed(1));
        const std::string id = harness.broker->prompts()[0].id;
        // Taken before any ending runs, since a time-out moves the clock on.
        const Date askedAt{harness.clock->now()};
        if (concurrently) {
          // The function is copied into the lambda because structured bindings cannot be captured
          // directly before C++20. Both threads are joined before the checks, so both endings have
          // been issued by then.
          std::thread a([&, run = first] { run(harness, id, fd); });
          std::thread b([&, run = second] { run(harness, id, fd); });
          a.join();
          b.join();
        } else {
          first(harness, id, fd);
          // A hang-up and a time-out are noticed by the connection's own thread.
          ASSERT_TRUE(eventually([&] { return harness.broker->prompts().empty(); }));
          // By now the prompt is gone, so the second ending must have no effect on it. Its result
          // is ignored, as only the reply and the departures count.
          second(harness, id, fd);
        }
        ASSERT_TRUE(eventually([&] { return harness.broker->prompts().empty(); }));
        // Whatever came, it is at most one line, and the connection then ends.
        std::string received;
        char buffer[256];
        // Reads until the other side closes, a read fails, or nothing arrives within the patience
        // time. The poll keeps a connection that stays open from blocking the test forever.
        for (;;) {
          pollfd watch{fd, POLLIN, 0};
          if (::poll(&watch, 1, static_cast<int>(wait_test::kPatience.count() * 1000)) <= 0) break;
          const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          received.append(buffer, static_cast<std::size_t>(got));
        }
        // Zero lines is also allowed, since some endings close the connection without a reply.
        EXPECT_LE(std::count(received.begin(), received.end(), '\n'), 1);
        // Once the list without it has been handed over and the threads are done, no other
        // list can bring it back.
        ASSERT_TRUE(eventually([&] { return harness.departures(id) == 1; }));
        ASSERT_TRUE(eventually([&] { return harness.broker->runningThreads() <= 1; }));
        // Checked a second time because an extra departure could still have come from a thread
        // that was finishing.
        EXPECT_EQ(harness.departures(id), 1);
        // A hang-up that comes first is recorded as answered and leaves one tombstone. Run at
        // once, either ending may win, so this is checked only when they run in turn.
        if (!concurrently && firstName == "hang-up") {
          EXPECT_EQ(harness.broker->tombstones(askedAt).size(), 1u);
          EXPECT_EQ(harness.broker->hookOutcome("c", "t", askedAt), HookOutcome::answered);
        }
      }
    }
  }
}

TEST(PromptBrokerAnswers, TombstonesCoverOtherCopiesOfAnAnsweredPrompt) {
  // This broker is never started; the tombstones are added and queried by direct calls.
  auto broker = PromptBroker::create("/tmp/unused.sock");
  const Date t{5000};
  broker->tombstone("chat", std::string("T"), t);
  broker->tombstone("other", std::nullopt, t);
  const auto stones = broker->tombstones(t);
  ASSERT_EQ(stones.size(), 2u);
  // The last field is a key built from the tool use or, without one, from the chat: "key-T" and
  // "key-other". The list keeps the order in which the tombstones were added.
  EXPECT_EQ(stones[0], (Tombstone{"chat", "T", t, "key-T"}));
  EXPECT_EQ(stones[1], (Tombstone{"other", std::nullopt, t, "key-other"}));

  auto prompt = [](std::string chat, std::string id, double at,
                   PendingPrompt::Source source = PendingPrompt::Source::desktop) {
    PendingPrompt p;
    p.chatId = std::move(chat);
    p.id = std::move(id);
    p.at = Date{at};
    p.source = source;
    return p;
  };
  // With a tool use, the prompt's id must be exactly the chat, a slash and the tool use. Its time
  // does not matter, so one asked at 9000 is covered by a tombstone from 5000. Without a tool use
  // the chat must match and the prompt may be at most one second newer: 5001 is covered, 5001.5 is
  // not. A headless prompt is not covered even when its id matches.
  const std::vector<std::tuple<std::string, PendingPrompt, bool>> cases{
      {"same tool use", prompt("chat", "chat/T", 9000), true},
      {"another tool use", prompt("chat", "chat/T2", 1000), false},
      {"id merely ending in T", prompt("chat", "chatT", 1000), false},
      {"another chat", prompt("else", "else/T", 1000), false},
      {"the broker's own prompt", prompt("chat", "chat/T", 1000, PendingPrompt::Source::headless),
       false},
      {"no tool use, up to a second later", prompt("other", "other/x", 5001), true},
      {"no tool use, later still", prompt("other", "other/x", 5001.5), false},
  };
  for (const auto& [name, candidate, covered] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(broker->isAnswered(candidate, t), covered);
  }
  // Only the first is covered. The second has another tool use, and the third was asked at 9999,
  // long after the tombstone for its chat. The two that stay keep their order.
  const std::vector<PendingPrompt> list{prompt("chat", "chat/T", 1), prompt("chat", "chat/U", 1),
                                        prompt("other", "other/y", 9999)};
  const auto kept = broker->removingAnswered(list, t);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "chat/U");
  EXPECT_EQ(kept[1].id, "other/y");

  // Age: 3600 seconds still counts, 3601 does not.
  EXPECT_EQ(broker->tombstones(t + 3600).size(), 2u);
  // Coverage ends together with the tombstone's age. At 3601 seconds the prompt counts as
  // unanswered again and the whole list is kept.
  EXPECT_TRUE(broker->isAnswered(prompt("chat", "chat/T", 0), t + 3600));
  EXPECT_FALSE(broker->isAnswered(prompt("chat", "chat/T", 0), t + 3601));
  EXPECT_EQ(broker->removingAnswered(list, t + 3601).size(), 3u);
  EXPECT_TRUE(broker->tombstones(t + 3601).empty());

  // Adds 300 to the two already there. Keeping the latest 256 drops those two and numbers 0 to 43,
  // so the list runs from 44 to 299.
  for (int i = 0; i < 300; ++i) broker->tombstone("c", std::to_string(i), t);
  const auto capped = broker->tombstones(t);
  ASSERT_EQ(capped.size(), 256u);
  EXPECT_EQ(capped.front().toolUseId, "44");
  EXPECT_EQ(capped.back().toolUseId, "299");
}

TEST(PromptBrokerAnswers, ManyAnswersKeepTheLatestTombstones) {
  BrokerHarness harness;
  ASSERT_FALSE(harness.broker->start());
  const Date now{harness.clock->now()};
  // With the answer below there are 260 tombstones. The limit of 256 also applies to those an
  // answer adds, so 0 to 3 are dropped and "4" becomes the oldest.
  for (int i = 0; i < 259; ++i) harness.broker->tombstone("c", std::to_string(i), now);
  const std::string id = harness.ask(R"({"sessionId":"c","toolUseId":"last"})");
  EXPECT_TRUE(harness.broker->answer(id, true, std::nullopt));
  const auto stones = harness.broker->tombstones(now);
  ASSERT_EQ(stones.size(), 256u);
  // A tombstone left by an answer carries the prompt's own id as its last field.
  EXPECT_EQ(stones.back(), (Tombstone{"c", "last", now, id}));
  EXPECT_EQ(stones.front().toolUseId, "4");
}

TEST(PromptBrokerAnswers, HookOutcomesLastAnHour) {
  BrokerHarness harness;
  ASSERT_FALSE(harness.broker->start());
  // No hold function is set, so the request is released right away and logged as having no phone.
  // Reading the reply first makes sure that it has been handled.
  const int fd = harness.send(R"({"sessionId":"c","hook":true,"toolUseId":"t"})");
  EXPECT_TRUE(readReply(fd));
  const Date at{harness.clock->now()};
  // An outcome can still be found after exactly 3600 seconds and is gone at 3601, the same limit
  // as for tombstones.
  const std::vector<std::tuple<double, std::optional<HookOutcome>>> cases{
      {0, HookOutcome::noPhone}, {3600, HookOutcome::noPhone}, {3601, std::nullopt}};
  for (const auto& [age, expected] : cases) {
    SCOPED_TRACE(age);
    EXPECT_EQ(harness.broker->hookOutcome("c", "t", at + age), expected);
  }
  // A lookup needs both the chat and the tool use to match; without a tool use nothing is found.
  EXPECT_EQ(harness.broker->hookOutcome("c", std::nullopt, at), std::nullopt);
  EXPECT_EQ(harness.broker->hookOutcome("d", "t", at), std::nullopt);
}

TEST(PromptBrokerAnswers, TheHookLogKeepsEachRequestsLatestOutcomeAndAtMost256) {
  BrokerHarness harness;  // no hold function: every hook request is released at once
  ASSERT_FALSE(harness.broker->start());
  // Waits for each reply before going on, so the entries are logged in a known order, and then
  // hangs up so that hundreds of connections do not stay open.
  auto released = [&](const std::string& toolUseId) {
    const int fd =
        harness.send(R"({"sessionId":"c","hook":true,"toolUseId":")" + toolUseId + R"("})");
    EXPECT_TRUE(readReply(fd));
    harness.hangUp(fd);
  };
  released("first");
  // Makes "first" strictly older than the entries that follow, so it is clear which one has to go.
  harness.clock->advance(1);
  // Together with "first" this makes 256 keys, which exactly fills the log without dropping one.
  for (int i = 0; i < 255; ++i) released(std::to_string(i));
  const Date now{harness.clock->now()};
  EXPECT_EQ(harness.broker->hookOutcome("c", "first", now), HookOutcome::noPhone);
  released("0");  // the same key again replaces its entry
  EXPECT_EQ(harness.broker->hookOutcome("c", "first", now), HookOutcome::noPhone);
  released("last");  // the 257th key: the oldest goes
  EXPECT_EQ(harness.broker->hookOutcome("c", "first", now), std::nullopt);
  EXPECT_EQ(harness.broker->hookOutcome("c", "0", now), HookOutcome::noPhone);
  EXPECT_EQ(harness.broker->hookOutcome("c", "last", now), HookOutcome::noPhone);
}

TEST(PromptBrokerAnswers, HookReasonTable) {
  using R = std::optional<std::string_view>;
  // A recorded outcome decides by itself, whatever the age or the installed flag: no phone and
  // timed out give a reason, while held, answered and handed back give none. Without an outcome
  // there is no reason until the prompt is 5 seconds old. From then on an installed hook gives
  // beforeHook and a missing one hookOff.
  const std::vector<std::tuple<std::optional<HookOutcome>, bool, double, R>> cases{
      {HookOutcome::noPhone, true, 0, ViewOnlyReason::noPhone},
      {HookOutcome::timedOut, false, 100, ViewOnlyReason::timedOut},
      {std::nullopt, true, 4.9, std::nullopt},
      {std::nullopt, true, 5, ViewOnlyReason::beforeHook},
      {std::nullopt, false, 5, ViewOnlyReason::hookOff},
      {std::nullopt, false, 4.9, std::nullopt},
      {HookOutcome::held, false, 100, std::nullopt},
      {HookOutcome::answered, false, 100, std::nullopt},
      {HookOutcome::handedBack, true, 100, std::nullopt},
  };
  for (const auto& [outcome, installed, age, expected] : cases) {
    SCOPED_TRACE(age);
    EXPECT_EQ(PromptBroker::hookReason(outcome, installed, age), expected);
  }
  EXPECT_NE(ViewOnlyReason::hookOff.find("config.json"), std::string_view::npos);
}

TEST(PromptBrokerAnswers, HookHoldDecisionTable) {
  // Without pairing the request is released whatever the terminal value is. With pairing an
  // unknown terminal value gives a grace period, true holds the request and false releases it.
  const std::vector<std::tuple<bool, std::optional<bool>, HookHold>> cases{
      {false, std::nullopt, HookHold::release},
      {false, true, HookHold::release},
      {false, false, HookHold::release},
      {true, std::nullopt, HookHold::grace},
      {true, true, HookHold::hold},
      {true, false, HookHold::release},
  };
  for (const auto& [paired, terminal, expected] : cases) {
    // Both values are tried for each row because being reachable must not change the decision.
    for (const bool reachable : {false, true}) {
      EXPECT_EQ(bridge::decideHookHold(paired, reachable, terminal), expected);
    }
  }
}

}  // namespace
}  // namespace nimbrel::prompt_broker_answers_test
