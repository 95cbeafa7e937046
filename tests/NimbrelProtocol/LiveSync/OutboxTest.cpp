/*
 * Drives an Outbox through the life of queued commands and checks where each step leaves them. A
 * command is added with an effect and an optional mac, moves on through markSent, acks, live
 * changes, disconnections and ticks, and leaves through removeDone or dismiss. The effect decides
 * what happens offline and which views show the entry, while the mac decides which calls see it.
 * Time is passed in by the caller, so the tests move it by adding seconds to one base value. Call
 * order matters, since many steps depend on the state left by the one before.
 */
#include "NimbrelProtocol/LiveSync/Outbox.hpp"
#include "NimbrelProtocol/Models/DeliveryIssue.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Models/SnapshotFixtures.hpp"

namespace nimbrel::outbox_test {
namespace {

using State = OutboxEntry::State;
// Most entries are filed under this mac. Some tests add one with no mac at all, which views asked
// for mac-1 must leave out.
const std::optional<std::string> mac = "mac-1";
const Date t{1000};

LiveCommand command(const std::string& cid) {
  return LiveCommand{cid, "POST", "/v1/x", std::nullopt};
}

// The lookup is dereferenced without a check, so the cid must already be in the outbox.
State stateOf(const Outbox& outbox, const std::string& cid) {
  return outbox.find(cid)->state;
}

TEST(Outbox, TransitionTable) {
  // This order fixes the meaning of both table indexes, so a state moved here needs its row and
  // its column moved too.
  const State all[] = {State::local, State::sent,          State::accepted,
                       State::done,  State::queuedOffline, State::failed};
  // Rows: to; columns: from, in the order above.
  const bool table[6][6] = {
      {0, 1, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 0}, {1, 1, 0, 0, 1, 1},
      {1, 1, 1, 0, 1, 1}, {1, 1, 0, 0, 0, 1}, {1, 1, 1, 0, 1, 0},
  };
  // The done column is all zeros, so nothing leaves done, and the diagonal is zeros, so no state
  // may move to itself. A failed entry can't go straight to sent, as table[1][5] is 0, but it can
  // become accepted, as table[2][5] is 1, when an ack arrives late.
  for (int to = 0; to < 6; ++to) {
    for (int from = 0; from < 6; ++from)
      EXPECT_EQ(Outbox::allows(all[from], all[to]), table[to][from]) << from << "->" << to;
  }
}

TEST(Outbox, AddingAndSending) {
  Outbox outbox;
  const auto reply = OutboxEffect::reply("chat", "hi");
  // Added while offline, a reply waits in queuedOffline but a stop starts as local, so the effect
  // and not just the connection picks the first state.
  EXPECT_EQ(outbox.add(command("r"), reply, mac, false, t).state, State::queuedOffline);
  EXPECT_EQ(outbox.add(command("s"), OutboxEffect::stop("chat"), mac, false, t).state,
            State::local);
  EXPECT_EQ(outbox.add(command("o"), OutboxEffect::other(), std::nullopt, true, t).state,
            State::local);
  // Moving s to sent first makes the next add telling: a fresh entry would come back as local,
  // while the kept one still reads sent.
  outbox.markSent("s", t);
  EXPECT_EQ(outbox.add(command("s"), OutboxEffect::other(), mac, true, t).state, State::sent)
      << "a queued id keeps its entry";
  EXPECT_EQ(outbox.entries().size(), 3u);

  // For mac-1 only r is left to send, because s is already sent and o was added without a mac.
  // Asking with no mac finds o instead.
  const auto toSend = outbox.toSend(mac);
  ASSERT_EQ(toSend.size(), 1u);
  EXPECT_EQ(toSend[0].cid, "r");
  EXPECT_EQ(outbox.toSend(std::nullopt).at(0).cid, "o");
  outbox.markSent("r", t + 1);
  EXPECT_EQ(outbox.find("r")->attempts, 1);
  EXPECT_EQ(stateOf(outbox, "r"), State::sent);

  // The queued reply never times out; the unsent stop fails as unreachable.
  Outbox offline;
  offline.add(command("r"), reply, mac, false, t);
  offline.add(command("s"), OutboxEffect::stop("chat"), mac, false, t);
  // An hour passes with no replica. The stop was never sent, so its reason is the unreachable one
  // and not the missing-ack one used after a send.
  offline.tick(t + 3600, nullptr, mac);
  EXPECT_EQ(stateOf(offline, "r"), State::queuedOffline);
  EXPECT_EQ(offline.find("s")->reason, Outbox::reasonUnreachable);
}

TEST(Outbox, TimeOutsCountFromTheLastSend) {
  Outbox outbox;
  outbox.add(command("c"), OutboxEffect::other(), mac, true, t);
  outbox.markSent("c", t);
  // Losing the connection puts the entry back to local but must not restart its clock. The limit
  // is 30 s from the send at t, so it holds at 29.9 and fails at 30, not at 35 as it would if
  // counted from the disconnection.
  outbox.disconnected(mac, t + 5);
  EXPECT_EQ(stateOf(outbox, "c"), State::local);
  outbox.tick(t + 29.9, nullptr, mac);
  EXPECT_EQ(stateOf(outbox, "c"), State::local);
  outbox.tick(t + 30, nullptr, mac);
  EXPECT_EQ(outbox.find("c")->reason, Outbox::reasonNoAck) << "timed from the first send";

  Outbox resent;
  resent.add(command("c"), OutboxEffect::other(), mac, true, t);
  resent.markSent("c", t);
  resent.disconnected(mac, t + 5);
  // A second send moves the start of the wait to t + 20. At t + 45 just 25 s have passed and the
  // entry is still sent; at t + 50 the full 30 s are up.
  resent.markSent("c", t + 20);
  EXPECT_EQ(resent.find("c")->attempts, 2);
  resent.tick(t + 45, nullptr, mac);
  EXPECT_EQ(stateOf(resent, "c"), State::sent);
  resent.tick(t + 50, nullptr, mac);
  EXPECT_EQ(stateOf(resent, "c"), State::failed);

  // A disconnection sends replies to wait offline.
  Outbox replies;
  replies.add(command("r"), OutboxEffect::reply("chat", "hi"), mac, true, t);
  replies.markSent("r", t);
  replies.disconnected(mac, t + 1);
  EXPECT_EQ(stateOf(replies, "r"), State::queuedOffline);
}

TEST(Outbox, AcksJobsAndCauses) {
  // The refusal is recognised even with more text after it, and it counts as done with no reason
  // kept, since the prompt did get its answer.
  const std::string alreadyAnswered(reason(DeliveryIssue::alreadyAnswered));
  struct Case {
    const char* name;
    std::vector<LiveAck> acks;
    State expected;
    std::optional<std::string> reason;
  } cases[] = {
      {"accepted", {{"c", "j", JobStatus::running, {}}}, State::accepted, {}},
      {"done", {{"c", "j", JobStatus::done, {}}}, State::done, {}},
      {"answered elsewhere",
       {{"c", {}, JobStatus::failed, alreadyAnswered + " It was the terminal."}},
       State::done,
       {}},
      {"refused without a reason",
       {{"c", {}, JobStatus::blocked, {}}},
       State::failed,
       std::string(Outbox::reasonRefused)},
      {"the first reason stays",
       {{"c", {}, JobStatus::failed, "first"}, {"c", {}, JobStatus::failed, "second"}},
       State::failed,
       "first"},
      {"a late acceptance revives",
       {{"c", {}, JobStatus::failed, "first"}, {"c", {}, JobStatus::accepted, {}}},
       State::accepted,
       {}},
      {"done stays done",
       {{"c", {}, JobStatus::done, {}}, {"c", {}, JobStatus::failed, "late"}},
       State::done,
       {}},
  };
  // Each case starts from a fresh entry in sent, and its acks are applied in order, because the
  // cases with two acks test what the second may still change.
  for (const auto& c : cases) {
    Outbox outbox;
    outbox.add(command("c"), OutboxEffect::other(), mac, true, t);
    outbox.markSent("c", t);
    for (const auto& ack : c.acks) outbox.apply(ack, t + 1);
    EXPECT_EQ(stateOf(outbox, "c"), c.expected) << c.name;
    EXPECT_EQ(outbox.find("c")->reason, c.reason) << c.name;
  }

  Outbox outbox;
  outbox.add(command("a"), OutboxEffect::other(), mac, true, t);
  outbox.add(command("b"), OutboxEffect::other(), mac, true, t);
  outbox.markSent("a", t);
  outbox.markSent("b", t);
  // One change can settle two entries in different ways: the job names b as its request and makes
  // it accepted, while listing a under causes makes it done.
  LiveChange change;
  change.jobs = {Job{"job-b", "b", "x", {}, JobStatus::running, {}, {}}};
  change.causes = {"a"};
  outbox.apply(LiveApplyResult::applied(change), t + 1);
  EXPECT_EQ(stateOf(outbox, "a"), State::done);
  EXPECT_EQ(stateOf(outbox, "b"), State::accepted);
  EXPECT_EQ(outbox.find("b")->job, "job-b");
  outbox.apply(LiveApplyResult::needsResync({}), t + 2);
  // Being done does not erase an entry; a could still be found above, and it goes away with this
  // call.
  outbox.removeDone();
  EXPECT_FALSE(outbox.find("a"));
}

TEST(Outbox, AcceptedAnswersWaitForTheirPromptToClose) {
  // The two replicas differ only in whether prompt p is present. The cases hold pointers to them,
  // so both must outlive the table.
  LiveEntities store;
  store.prompts.emplace("p", testing::promptIn("p", "x", 0));
  const LiveState open("e", 1, store);
  const LiveState closed("e", 1, LiveEntities{});
  struct Case {
    const char* name;
    const LiveState* replica;
    std::optional<std::string> tickMac;
    double after;
    State expected;
  } cases[] = {
      {"still open at 45 s", &open, mac, 45, State::failed},
      {"still open at 44 s", &open, mac, 44, State::accepted},
      {"closed", &closed, mac, 100, State::accepted},
      {"no replica", nullptr, mac, 100, State::accepted},
      {"another Mac", &open, std::string("mac-2"), 100, State::accepted},
  };
  for (const auto& c : cases) {
    Outbox outbox;
    outbox.add(command("c"), OutboxEffect::answer("x", "p", "tool-1"), mac, true, t);
    // The ack reaches an entry that was never marked sent, which the transition table allows from
    // local. The 45 s wait then counts from this moment.
    outbox.apply(LiveAck{"c", "j", JobStatus::accepted, {}}, t);
    // An accepted answer fails only if the replica still shows its prompt after 45 s. Without a
    // replica, or when ticking for mac-2, there is no such evidence and the entry stays accepted
    // even at 100 s.
    outbox.tick(t + c.after, c.replica, c.tickMac);
    EXPECT_EQ(stateOf(outbox, "c"), c.expected) << c.name;
  }
}

TEST(Outbox, ViewsAndRetry) {
  Outbox outbox;
  outbox.add(command("answer"), OutboxEffect::answer("c1", "p1", "tu1"), mac, true, t);
  outbox.add(command("reply"), OutboxEffect::reply("c2", "hi"), mac, true, t);
  outbox.add(command("stop"), OutboxEffect::stop("c3"), mac, true, t);
  outbox.add(command("elsewhere"), OutboxEffect::answer("c9", "p9"), std::nullopt, true, t);

  // The entry added without a mac answers p9 in c9, and neither may turn up in the views for
  // mac-1. A stop counts as stopping and not as working, so c3 is missing from workingChats.
  EXPECT_EQ(outbox.hiddenPromptIds(mac), std::set<std::string>{"p1"});
  EXPECT_EQ(outbox.hiddenToolUseIds(mac), std::set<std::string>{"tu1"});
  EXPECT_EQ(outbox.workingChats(mac), (std::set<std::string>{"c1", "c2"}));
  EXPECT_EQ(outbox.stoppingChats(mac), std::set<std::string>{"c3"});
  EXPECT_EQ(outbox.replies("c2", mac).size(), 1u);

  outbox.apply(LiveAck{"answer", {}, JobStatus::done, {}}, t);
  outbox.apply(LiveAck{"reply", {}, JobStatus::failed, "no"}, t);
  EXPECT_EQ(outbox.hiddenPromptIds(mac), std::set<std::string>{"p1"}) << "done until removed";
  EXPECT_EQ(outbox.replies("c2", mac).at(0).reason, "no") << "a failed reply stays visible";
  EXPECT_TRUE(outbox.workingChats(mac).empty());

  // Retrying while offline sends the failed reply back to queuedOffline and clears its old reason.
  outbox.retry("reply", false, t + 1);
  EXPECT_EQ(stateOf(outbox, "reply"), State::queuedOffline);
  EXPECT_FALSE(outbox.find("reply")->reason);
  outbox.dismiss("stop");
  EXPECT_FALSE(outbox.find("stop"));

  Outbox failedAnswer;
  failedAnswer.add(command("a"), OutboxEffect::answer("c", "p"), mac, true, t);
  failedAnswer.apply(LiveAck{"a", {}, JobStatus::failed, "x"}, t);
  EXPECT_TRUE(failedAnswer.hiddenPromptIds(mac).empty()) << "a failed answer shows the prompt";
}

TEST(Outbox, JsonForm) {
  Outbox outbox;
  outbox.add(command("a"), OutboxEffect::answer("c", "p"), mac, true, t);
  outbox.add(command("r"), OutboxEffect::reply("c", "hi"), std::nullopt, false, t);
  outbox.add(command("o"), OutboxEffect::other(), mac, true, t);
  auto text = json::encode(outbox, json::Style::wire());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("state":"queued-offline")"), std::string::npos);
  EXPECT_NE(text->find(R"("effect":{"other":{}})"), std::string::npos);
  // If decoding failed, valueOr would give an empty outbox, which can't equal one with three
  // entries, so this also catches a decode error.
  EXPECT_EQ(json::decode<Outbox>(*text).valueOr({}), outbox);

  // An effect is written as an object whose single key names its kind. Two keys would be ambiguous
  // and none would name no kind, so both are errors.
  auto twoKeys = json::decode<OutboxEffect>(R"({"stop":{"chatId":"c"},"other":{}})");
  ASSERT_FALSE(twoKeys);
  EXPECT_NE(twoKeys.error().message.find("Invalid number of keys found, expected one."),
            std::string::npos);
  EXPECT_FALSE(json::decode<OutboxEffect>("{}"));
}

}  // namespace
}  // namespace nimbrel::outbox_test
