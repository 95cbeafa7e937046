/*
 * Drives a broker over its socket, with raw request lines on one side and direct calls to the
 * broker on the other. The usual course is to set the callbacks before start(), send a line, wait
 * until its prompt is listed, act on it and read the reply from the same descriptor. Waits run on
 * the harness clock, which the tests advance by hand, while eventually() gives the broker's
 * threads real time to catch up. settle() comes before checks that nothing more has happened, as
 * those have no event to wait for.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <vector>

#include "NimbrelBridge/Delivery/BrokerTestSupport.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::prompt_broker_server_test {
namespace {

using bridge::HookHold;
using bridge::HookOutcome;
using bridge::PromptBroker;
using broker_test::BrokerHarness;
using broker_test::readReply;
using wait_test::eventually;

// The iterator holds a descriptor of its own while it counts, so the result is one too high. That
// cancels out when two counts are compared, which is the only use it is fit for.
int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A missing reply becomes a default node, so it shows up as a failed comparison and not as access
// to an empty optional.
json::Node parsed(const std::optional<std::string>& line) {
  return line ? json::parse(*line).value() : json::Node();
}

// Uses the longest path the broker accepts: the folder's path is padded with 's' up to
// maxPathBytes, so a base of 30 bytes would get 73 more. The base has to be shorter than the limit
// for the subtraction to hold.
TEST(PromptBrokerServer, StartsOnA103BytePathWithOwnerOnlyAccessAndRemovesItOnStop) {
  prompt_test::ShortFolder folder;
  const std::string base = folder.path().string() + "/";
  const std::string fits = base + std::string(PromptBroker::maxPathBytes - base.size(), 's');
  ASSERT_EQ(fits.size(), 103u);
  auto broker = PromptBroker::create(fits);
  ASSERT_FALSE(broker->start());
  struct stat info {};
  ASSERT_EQ(::stat(fits.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  broker->stop();
  EXPECT_FALSE(std::filesystem::exists(fits));
  // Polled, so stop() need not have ended its threads by the time it returns.
  EXPECT_TRUE(eventually([&] { return broker->runningThreads() == 0; }));
}

// One path is 104 bytes, a single byte past the limit, and the other lies in a folder that does
// not exist. The second failure is reported as address_in_use too, not as a missing file.
TEST(PromptBrokerServer, StartFailuresAreSymbolicAndLeaveNoDescriptorOpen) {
  prompt_test::ShortFolder folder;
  const std::string base = folder.path().string() + "/";
  const std::vector<std::tuple<std::string, std::errc>> cases{
      {base + std::string(104 - base.size(), 'l'), std::errc::filename_too_long},
      {base + "missing/b.sock", std::errc::address_in_use},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    // Counted before the broker exists, so a socket opened and then left behind by the failed
    // start would show as one more.
    const int before = openDescriptors();
    auto broker = PromptBroker::create(path);
    EXPECT_EQ(broker->start(), std::make_error_code(expected));
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(broker->runningThreads(), 0);
  }
}

// A request has to be a JSON object with a string as sessionId, end in a line feed and stay within
// maxLineBytes. Each case breaks one of these; in the oversized one the detail alone fills the
// limit and the keys around it go past it.
TEST(PromptBrokerServer, BadRequestLinesGetNoReplyAndRegisterNothing) {
  BrokerHarness harness;
  ASSERT_FALSE(harness.broker->start());
  const std::vector<std::tuple<std::string, std::string, bool>> cases{
      // name, bytes sent, whether the client ends its side after sending
      {"no sessionId", "{\"toolName\":\"Bash\"}\n", false},
      {"a number as sessionId", "{\"sessionId\":7}\n", false},
      {"not JSON", "{\"sessionId\":\n", false},
      {"not an object", "[\"sessionId\",\"c\"]\n", false},
      {"over the line limit",
       "{\"sessionId\":\"c\",\"detail\":\"" + std::string(PromptBroker::maxLineBytes, 'x') +
           "\"}\n",
       false},
      {"end of file before a line feed", "{\"sessionId\":\"c\"}", true},
  };
  for (const auto& [name, bytes, endAfter] : cases) {
    SCOPED_TRACE(name);
    const int fd = broker_test::connectTo(harness.path());
    ASSERT_GE(fd, 0);
    prompt_test::sendAll(fd, bytes);
    // Ends only the sending side, so a reply to the unfinished line could still be read.
    if (endAfter) ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(readReply(fd), std::nullopt);
    ::close(fd);
  }
  // A prompt that was listed and has left again is missed by prompts(), but it would have left a
  // change behind.
  EXPECT_TRUE(harness.broker->prompts().empty());
  EXPECT_TRUE(harness.changes().empty());
}

// Sends the request one byte per write, with a second complete request behind it on the same
// connection. A connection carries one request, so the chat named other must not get a prompt.
TEST(PromptBrokerServer, AssemblesALineSplitOverManyWritesAndIgnoresWhatFollows) {
  BrokerHarness harness;
  ASSERT_FALSE(harness.broker->start());
  const std::string line =
      R"({"sessionId":"chat-1","toolName":"Bash","summary":"Run ls","detail":"ls -la","agent":"helper","toolUseId":"tu1"})"
      "\n{\"sessionId\":\"other\"}\n";
  const int fd = broker_test::connectTo(harness.path());
  for (char c : line) {
    prompt_test::sendAll(fd, std::string(1, c));
  }
  ASSERT_TRUE(eventually([&] { return harness.broker->prompts().size() == 1; }));
  // Gives the second line time to be taken for a request, which is why the size is checked once
  // more.
  BrokerHarness::settle();
  const auto prompts = harness.broker->prompts();
  ASSERT_EQ(prompts.size(), 1u);
  const PendingPrompt& prompt = prompts[0];
  EXPECT_EQ(prompt.chatId, "chat-1");
  EXPECT_EQ(prompt.summary, "Run ls");
  EXPECT_EQ(prompt.detail, "ls -la");
  EXPECT_EQ(prompt.agent, "helper");
  EXPECT_EQ(prompt.source, PendingPrompt::Source::headless);
  // Exact equality works because the harness clock stands still until a test advances it.
  EXPECT_EQ(prompt.at, Date{harness.clock->now()});
  // The id is the prefix and eight lowercase hex digits, 2 + 8 = 10. The search below starts at
  // index 2 because the prefix is not hex.
  EXPECT_EQ(prompt.id.size(), 10u);
  EXPECT_TRUE(prompt.id.starts_with("p-"));
  EXPECT_EQ(prompt.id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  EXPECT_EQ(harness.broker->toolUseId(prompt.id), "tu1");
  ASSERT_TRUE(harness.broker->answer(prompt.id, true, std::nullopt));
  EXPECT_EQ(readReply(fd), R"({"decision":"allow"})");
  ::close(fd);
}

// The table fixes how missing or odd fields are read. Empty strings for detail and agent count as
// absent, a question needs readable questions to be answerable, and a plan needs an object as
// input. Allowing always takes three things together: a hook request, a suggestions list that is
// not empty, and a tool that is neither a question nor a plan.
TEST(PromptBrokerServer, BuildsThePromptFromTheRequest) {
  struct Case {
    std::string name;
    std::string request;
    std::function<void(const PendingPrompt&)> check;
  };
  const std::vector<Case> cases{
      {"root folder is titled Chat", R"({"sessionId":"c","cwd":"/"})",
       [](const PendingPrompt& p) {
         // The path "/" has no last component to take a title from.
         EXPECT_EQ(p.chatTitle, "Chat");
         EXPECT_EQ(p.profileId, "");
         EXPECT_EQ(p.toolName, "tool");
         EXPECT_EQ(p.summary, "Run a tool");
         EXPECT_EQ(p.kind, PendingPrompt::Kind::permission);
         EXPECT_EQ(p.viewOnly, std::nullopt);
         EXPECT_EQ(p.detail, std::nullopt);
       }},
      {"last folder component is the title",
       R"({"sessionId":"c","cwd":"/home/me/project/","detail":"","agent":""})",
       [](const PendingPrompt& p) {
         // The slash at the end does not count as an empty last component.
         EXPECT_EQ(p.chatTitle, "project");
         EXPECT_EQ(p.detail, std::nullopt);
         EXPECT_EQ(p.agent, std::nullopt);
       }},
      {"question without input is view-only", R"({"sessionId":"c","toolName":"AskUserQuestion"})",
       [](const PendingPrompt& p) {
         EXPECT_EQ(p.kind, PendingPrompt::Kind::question);
         // viewOnly has three states: unset for a plain permission, true for a question that can
         // only be shown, false for one that can be answered.
         EXPECT_EQ(p.viewOnly, true);
         EXPECT_EQ(p.viewOnlyReason, std::string(ViewOnlyReason::unreadQuestion));
         EXPECT_EQ(p.questions, std::nullopt);
       }},
      {"question with readable questions",
       R"({"sessionId":"c","toolName":"AskUserQuestion","input":{"questions":[{"question":"Which?","options":[{"label":"A"}],"multiSelect":false}]}})",
       [](const PendingPrompt& p) {
         EXPECT_EQ(p.viewOnly, false);
         ASSERT_TRUE(p.questions);
         EXPECT_EQ(p.questions->at(0).question, "Which?");
         EXPECT_EQ(p.viewOnlyReason, std::nullopt);
       }},
      {"plan with input is answerable",
       R"({"sessionId":"c","toolName":"ExitPlanMode","input":{"plan":"x"}})",
       [](const PendingPrompt& p) {
         EXPECT_EQ(p.kind, PendingPrompt::Kind::question);
         EXPECT_EQ(p.viewOnly, false);
         EXPECT_EQ(p.questions, std::nullopt);
       }},
      {"plan without input is view-only",
       R"({"sessionId":"c","toolName":"ExitPlanMode","input":"plan"})",
       [](const PendingPrompt& p) { EXPECT_EQ(p.viewOnly, true); }},
      {"empty suggestions cannot allow always",
       R"({"sessionId":"c","hook":true,"toolName":"Bash","suggestions":[]})",
       [](const PendingPrompt& p) {
         EXPECT_FALSE(p.canAllowAlways);
         EXPECT_TRUE(p.id.starts_with("k-"));
       }},
      {"hook with suggestions can allow always",
       R"({"sessionId":"c","hook":true,"toolName":"Bash","suggestions":[{"type":"addRules"}]})",
       [](const PendingPrompt& p) { EXPECT_TRUE(p.canAllowAlways); }},
      {"tool request with suggestions cannot",
       R"({"sessionId":"c","toolName":"Bash","suggestions":[{"type":"addRules"}]})",
       [](const PendingPrompt& p) { EXPECT_FALSE(p.canAllowAlways); }},
      {"hook question with suggestions cannot",
       R"({"sessionId":"c","hook":true,"toolName":"ExitPlanMode","input":{},"suggestions":[1]})",
       [](const PendingPrompt& p) { EXPECT_FALSE(p.canAllowAlways); }},
  };
  BrokerHarness harness;
  // The hook cases have to stay listed long enough to be checked.
  harness.broker->holdHook = [](const std::string&) { return HookHold::hold; };
  ASSERT_FALSE(harness.broker->start());
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const std::string id = harness.ask(testCase.request);
    ASSERT_FALSE(id.empty());
    // Picks the prompt by its id, so one from an earlier case is not checked by mistake.
    for (const auto& prompt : harness.broker->prompts()) {
      if (prompt.id == id) testCase.check(prompt);
    }
    harness.broker->release(id);
  }
}

TEST(PromptBrokerServer, DescribeNamesTheChatAndItsProfile) {
  BrokerHarness harness;
  // A label takes precedence over the folder: without it the known chat would be titled y as well.
  // With nullopt the title comes from cwd and the profile stays empty.
  harness.broker->describe = [](const std::string& chatId) -> std::optional<bridge::ChatLabel> {
    if (chatId == "known") return bridge::ChatLabel{"Fix the bug", "p1"};
    return std::nullopt;
  };
  ASSERT_FALSE(harness.broker->start());
  harness.ask(R"({"sessionId":"known","cwd":"/x/y"})");
  // Gives the two prompts different times, as the checks below rely on the older one coming first.
  harness.clock->advance(1);
  harness.ask(R"({"sessionId":"unknown","cwd":"/x/y"})");
  const auto prompts = harness.broker->prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(std::make_pair(prompts[0].chatTitle, prompts[0].profileId),
            std::make_pair(std::string("Fix the bug"), std::string("p1")));
  EXPECT_EQ(std::make_pair(prompts[1].chatTitle, prompts[1].profileId),
            std::make_pair(std::string("y"), std::string()));
}

TEST(PromptBrokerServer, WaitsAreClampedAndRunOnTheClock) {
  const std::vector<std::tuple<std::string, std::string, double, std::string>> cases{
      {"hook wait 0 waits one second", R"("hook":true,"wait":0)", 1, R"({"decision":"defer"})"},
      {"hook wait 99999 waits the longest", R"("hook":true,"wait":99999)", 18000,
       R"({"decision":"defer"})"},
      {"hook wait as text waits the longest", R"("hook":true,"wait":"30")", 18000,
       R"({"decision":"defer"})"},
      {"hook wait 2.5", R"("hook":true,"wait":2.5)", 2.5, R"({"decision":"defer"})"},
      {"tool request ignores wait", R"("wait":5)", 600,
       R"({"decision":"deny","message":"No answer from the phone within 10 minutes"})"},
  };
  for (const auto& [name, keys, wait, expected] : cases) {
    SCOPED_TRACE(name);
    // A new harness for each case, since the outcome is looked up under the same chat and tool use
    // id every time.
    BrokerHarness harness;
    harness.broker->holdHook = [](const std::string&) { return HookHold::hold; };
    ASSERT_FALSE(harness.broker->start());
    const int fd = harness.send(R"({"sessionId":"c","toolUseId":"t",)" + keys + "}");
    ASSERT_TRUE(eventually([&] { return harness.broker->prompts().size() == 1; }));
    // Checks both sides of the deadline: for a wait of 2.5 the prompt must still be there at 2.25
    // and be answered at 2.5. These values are exact in binary floating point, so the two steps
    // add up to the wait without a rounding gap.
    harness.clock->advance(wait - 0.25);
    BrokerHarness::settle();
    EXPECT_EQ(harness.broker->prompts().size(), 1u);
    EXPECT_TRUE(broker_test::silent(fd));
    harness.clock->advance(0.25);
    EXPECT_EQ(parsed(readReply(fd)), parsed(expected));
    // The reply may be readable a moment before the prompt has left the list.
    EXPECT_TRUE(eventually([&] { return harness.broker->prompts().empty(); }));
    if (keys.find("hook") != std::string::npos) {
      EXPECT_EQ(harness.broker->hookOutcome("c", "t", Date{harness.clock->now()}),
                HookOutcome::timedOut);
    }
  }
}

// Having no hold function and having one that releases come to the same. The request is deferred
// without ever being listed, so onChange hears nothing, and the outcome is noPhone and not
// timedOut.
TEST(PromptBrokerServer, HookRequestsWithoutAHoldAreDeferredAtOnce) {
  const std::vector<std::tuple<std::string, std::function<HookHold(const std::string&)>>> cases{
      {"no hold function", nullptr},
      {"the hold function releases", [](const std::string&) { return HookHold::release; }},
  };
  for (const auto& [name, hold] : cases) {
    SCOPED_TRACE(name);
    BrokerHarness harness;
    harness.broker->holdHook = hold;
    ASSERT_FALSE(harness.broker->start());
    const int fd = harness.send(R"({"sessionId":"c","hook":true,"toolUseId":"t1"})");
    EXPECT_EQ(readReply(fd), R"({"decision":"defer"})");
    EXPECT_EQ(harness.broker->hookOutcome("c", "t1", Date{harness.clock->now()}),
              HookOutcome::noPhone);
    EXPECT_TRUE(harness.changes().empty());
    EXPECT_TRUE(harness.broker->prompts().empty());
  }
}

// Under grace the prompt is listed but only on trial: it is deferred when the shorter of its wait
// and the grace is over, unless holdHook answers hold before that.
TEST(PromptBrokerServer, GraceReleasesAfterTheGraceOrTurnsIntoAHoldWithAFreshLabel) {
  {
    BrokerHarness harness;
    harness.broker->holdHook = [](const std::string&) { return HookHold::grace; };
    ASSERT_FALSE(harness.broker->start());
    const int fd = harness.send(R"({"sessionId":"c","hook":true,"toolUseId":"t","wait":4})");
    ASSERT_TRUE(eventually([&] { return harness.broker->prompts().size() == 1; }));
    harness.clock->advance(3.9);  // the wait (4) is shorter than the grace (10)
    BrokerHarness::settle();
    EXPECT_TRUE(broker_test::silent(fd));
    harness.clock->advance(0.1);
    EXPECT_EQ(readReply(fd), R"({"decision":"defer"})");
    // The request's own wait ran out, yet the outcome is noPhone, because it never got past the
    // grace to a real hold.
    EXPECT_EQ(harness.broker->hookOutcome("c", "t", Date{harness.clock->now()}),
              HookOutcome::noPhone);
  }
  {
    BrokerHarness harness;
    // Both flags are atomic because the broker reads them through its callbacks while the test
    // changes them.
    std::atomic<HookHold> hold{HookHold::grace};
    std::atomic<bool> known{false};
    harness.broker->holdHook = [&](const std::string&) { return hold.load(); };
    harness.broker->describe = [&](const std::string&) -> std::optional<bridge::ChatLabel> {
      if (!known) return std::nullopt;
      return bridge::ChatLabel{"Named", "p9"};
    };
    ASSERT_FALSE(harness.broker->start());
    const int fd = harness.send(R"({"sessionId":"c","hook":true,"cwd":"/w/folder"})");
    ASSERT_TRUE(eventually([&] { return harness.broker->prompts().size() == 1; }));
    EXPECT_EQ(harness.broker->prompts()[0].chatTitle, "folder");
    // The label has to be ready before the hold: it is asked for anew when grace turns into hold,
    // and in the other order the broker could still get nullopt and keep the title folder.
    known = true;
    hold = HookHold::hold;
    // The clock is not advanced here, so the broker must notice the change without it.
    ASSERT_TRUE(eventually([&] { return harness.broker->prompts()[0].chatTitle == "Named"; }));
    EXPECT_EQ(harness.broker->prompts()[0].profileId, "p9");
    hold = HookHold::release;  // asked no more once held
    harness.clock->advance(PromptBroker::defaultHookGrace + 100);
    BrokerHarness::settle();
    EXPECT_TRUE(broker_test::silent(fd));
    EXPECT_EQ(harness.broker->prompts().size(), 1u);
    // Goes past the longest wait a hook request can have, which ends a held one too.
    harness.clock->advance(PromptBroker::hookMaxWait);
    EXPECT_EQ(readReply(fd), R"({"decision":"defer"})");
  }
}

TEST(PromptBrokerServer, AHangUpEndsThePromptOnceAndAHookOneIsRemembered) {
  BrokerHarness harness;
  harness.broker->holdHook = [](const std::string&) { return HookHold::hold; };
  ASSERT_FALSE(harness.broker->start());
  const int hookFd = harness.send(R"({"sessionId":"c","hook":true,"toolUseId":"t7"})");
  ASSERT_TRUE(eventually([&] { return harness.broker->prompts().size() == 1; }));
  const std::string hookId = harness.broker->prompts()[0].id;
  // Sent only once the first prompt is listed, so hookId is certain to be the hook's and the other
  // id can be found by elimination.
  const int toolFd = harness.send(R"({"sessionId":"c","toolUseId":"t8"})");
  ASSERT_TRUE(harness.listed(2));
  std::string toolId;
  for (const auto& prompt : harness.broker->prompts()) {
    if (prompt.id != hookId) toolId = prompt.id;
  }

  harness.hangUp(hookFd);
  harness.hangUp(toolFd);
  ASSERT_TRUE(eventually([&] { return harness.broker->prompts().empty(); }));
  // Leaves time for a second departure of the same prompt to show, which the counts below would
  // then catch.
  BrokerHarness::settle();
  EXPECT_EQ(harness.departures(hookId), 1);
  EXPECT_EQ(harness.departures(toolId), 1);
  const auto now = Date{harness.clock->now()};
  const auto tombstones = harness.broker->tombstones(now);
  // Two requests hung up but one tombstone remains, as only a hook request leaves one. Its time
  // equals now because the clock has not moved since.
  ASSERT_EQ(tombstones.size(), 1u);
  EXPECT_EQ(tombstones[0], (bridge::Tombstone{"c", "t7", now, hookId}));
  EXPECT_EQ(harness.broker->hookOutcome("c", "t7", now), HookOutcome::answered);
}

// The first list is held in onChange until a second prompt is waiting: the second connection's
// list must come after it, so the last list handed over is the current one.
TEST(PromptBrokerServer, ListsReachOnChangeInTheOrderTheyWereTaken) {
  // Before the harness: its broker still calls onChange as it stops.
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  std::atomic<bool> holding{false};
  BrokerHarness harness;
  harness.broker->holdHook = [](const std::string&) { return HookHold::hold; };
  harness.broker->onChange = [&](const std::vector<PendingPrompt>& list) {
    // exchange lets only the first list of one prompt wait here. The wait can end only if the
    // broker goes on listing prompts while onChange is running.
    if (list.size() == 1 && !holding.exchange(true)) {
      eventually([&] { return harness.broker->prompts().size() == 2; });
    }
    // Taken after the wait, so a list that overtook the first would be recorded before it and give
    // 2, 1 in place of 1, 2.
    std::lock_guard guard(mutex);
    sizes.push_back(list.size());
  };
  ASSERT_FALSE(harness.broker->start());
  harness.send(R"({"sessionId":"c","hook":true,"toolUseId":"t1"})");
  // With both requests sent at once, the first list could already hold two prompts and nothing
  // would be held back.
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  harness.send(R"({"sessionId":"c","toolUseId":"t2"})");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(mutex);
    return sizes.size() == 2;
  }));
  // Declared after the harness and so released before it is destroyed; the broker's last onChange
  // call can then take the mutex.
  std::lock_guard guard(mutex);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2}));
}

TEST(PromptBrokerServer, StopHandsBackHookRequestsAndDeniesTheOthers) {
  BrokerHarness harness;
  harness.broker->holdHook = [](const std::string&) { return HookHold::hold; };
  ASSERT_FALSE(harness.broker->start());
  const int hookFd = harness.send(R"({"sessionId":"c","hook":true,"toolUseId":"t"})");
  const int toolFd = harness.send(R"({"sessionId":"d"})");
  ASSERT_TRUE(eventually([&] { return harness.broker->prompts().size() == 2; }));
  // Nobody has answered, so stop() itself has to settle both requests. The client descriptors stay
  // open on this side and their replies are read after it returns.
  harness.broker->stop();
  EXPECT_EQ(readReply(hookFd), R"({"decision":"defer"})");
  EXPECT_EQ(parsed(readReply(toolFd)), parsed(R"({"decision":"deny","message":"Nimbrel quit"})"));
  EXPECT_EQ(harness.broker->hookOutcome("c", "t", Date{harness.clock->now()}),
            HookOutcome::handedBack);
  EXPECT_FALSE(std::filesystem::exists(harness.path()));
  EXPECT_EQ(broker_test::connectTo(harness.path()), -1);
  EXPECT_TRUE(eventually([&] { return harness.broker->runningThreads() == 0; }));
}

TEST(PromptBrokerServer, ConnectionsFromAnotherUserAreClosedUnread) {
  BrokerHarness harness;
  // One off from the user running the test, so the test's own connection counts as another user's.
  // The request is well formed, which leaves the user id as the reason it gets no reply.
  harness.broker->allowedUid = ::geteuid() + 1;
  ASSERT_FALSE(harness.broker->start());
  const int fd = harness.send(R"({"sessionId":"c"})");
  EXPECT_EQ(readReply(fd), std::nullopt);
  EXPECT_TRUE(harness.broker->prompts().empty());
  EXPECT_TRUE(harness.changes().empty());
}

}  // namespace
}  // namespace nimbrel::prompt_broker_server_test
