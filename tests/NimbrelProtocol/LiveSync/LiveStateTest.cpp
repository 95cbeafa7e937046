#include "NimbrelProtocol/LiveSync/LiveState.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/SnapshotFixtures.hpp"

namespace nimbrel::live_state_test {
namespace {

using Kind = LiveApplyResult::Kind;
using testing::chatIn;
using testing::t0;

const std::string epoch = "e1";

SessionStatus chat(const std::string& id) {
  return chatIn(id, "p", t0);
}

LiveEntities storeWith(const std::vector<std::string>& chatIds) {
  LiveEntities store;
  for (const auto& id : chatIds) store.chats.emplace(id, chat(id));
  return store;
}

LiveFrame snap(std::uint64_t seq, const std::vector<std::string>& chatIds = {"held"}) {
  return {LiveSnap{epoch, seq, storeWith(chatIds)}};
}
LiveFrame delta(std::uint64_t s, std::vector<LiveOp> ops = {}) {
  return {LiveDelta{s, std::move(ops), std::nullopt}};
}
LiveFrame heartbeat(std::uint64_t s) {
  return {LiveFrame::Heartbeat{s}};
}
LiveFrame resume(std::uint64_t from, std::uint64_t to, const std::string& e = epoch) {
  return {LiveResume{e, from, to}};
}
LiveOp patchOf(const std::string& id) {
  return LiveOp::chatPatch(id, ChatPatch{.tokens5h = 5.0});
}

struct Step {
  LiveFrame frame;
  Kind result;
  std::uint64_t seqAfter;
  bool awaitingAfter = false;
  std::optional<LiveResync> resync = std::nullopt;  // for needsResync
};

TEST(LiveState, GapDuplicateAndResyncRules) {
  const auto none = std::nullopt;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a fresh replica asks for a snapshot once, then takes one",
       {{delta(1), Kind::needsResync, 0, true, LiveResync{none, none}},
        {delta(2), Kind::awaitingResync, 0, true},
        {resume(1, 1), Kind::awaitingResync, 0, true},
        {heartbeat(5), Kind::ignored, 0, true},
        {snap(10), Kind::reset, 10, false}}},
      {"duplicates, a gap, waiting, then the missing delta",
       {{snap(10), Kind::reset, 10},
        {delta(10), Kind::duplicate, 10},
        {delta(9), Kind::duplicate, 10},
        {delta(11), Kind::applied, 11},
        {delta(13), Kind::needsResync, 11, true, LiveResync{11, epoch}},
        {delta(14), Kind::awaitingResync, 11, true},
        {delta(11), Kind::duplicate, 11, true},
        {delta(12), Kind::applied, 12, false},
        {delta(13), Kind::applied, 13, false}}},
      {"heartbeats",
       {{heartbeat(3), Kind::ignored, 0},
        {snap(10), Kind::reset, 10},
        {heartbeat(10), Kind::ignored, 10},
        {heartbeat(9), Kind::ignored, 10},
        {heartbeat(12), Kind::needsResync, 10, true, LiveResync{10, epoch}},
        {heartbeat(12), Kind::awaitingResync, 10, true}}},
      {"resumes",
       {{snap(10), Kind::reset, 10},
        {resume(11, 15), Kind::applied, 10},
        {resume(9, 15), Kind::applied, 10},
        {delta(10), Kind::duplicate, 10},
        {resume(12, 15), Kind::needsResync, 10, true, LiveResync{10, epoch}},
        {resume(11, 15), Kind::applied, 10, false},
        {resume(11, 15, "other"), Kind::needsResync, 10, true, LiveResync{none, epoch}}}},
      {"a snapshot clears waiting and may lower seq",
       {{snap(10), Kind::reset, 10},
        {delta(12), Kind::needsResync, 10, true, LiveResync{10, epoch}},
        {snap(3), Kind::reset, 3, false},
        {delta(4), Kind::applied, 4}}},
      {"a patch of a chat removed earlier in the delta",
       {{snap(10, {"a"}), Kind::reset, 10},
        {delta(11, {LiveOp::remove(LiveEntityKind::chat, "a"), patchOf("a")}), Kind::needsResync,
         10, true, LiveResync{none, epoch}}}},
      {"a patch of a chat the replica never had",
       {{snap(10, {"a"}), Kind::reset, 10},
        {delta(11, {patchOf("b")}), Kind::needsResync, 10, true, LiveResync{none, epoch}}}},
      {"a patch of a chat put earlier in the delta",
       {{snap(10, {}), Kind::reset, 10},
        {delta(11, {LiveOp::chat(chat("b")), patchOf("b")}), Kind::applied, 11}}},
      {"a patch of a chat removed and put again",
       {{snap(10, {"b"}), Kind::reset, 10},
        {delta(11,
               {LiveOp::remove(LiveEntityKind::chat, "b"), LiveOp::chat(chat("b")), patchOf("b")}),
         Kind::applied, 11}}},
      {"frames that are not the replica's",
       {{snap(10), Kind::reset, 10},
        {LiveFrame{LiveHello{5, {}, {}, {}, {}, {}}}, Kind::ignored, 10},
        {LiveFrame{LiveAck{"c", {}, JobStatus::done, {}}}, Kind::ignored, 10},
        {LiveFrame{LiveFrame::Unknown{"future"}}, Kind::ignored, 10},
        {LiveFrame{LiveResync{}}, Kind::ignored, 10}}},
  };
  for (const auto& c : cases) {
    LiveState state;
    int index = 0;
    for (const auto& step : c.steps) {
      const LiveEntities before = state.entities();
      const auto result = state.apply(step.frame);
      const std::string where = std::string(c.name) + ", step " + std::to_string(index++);
      EXPECT_EQ(result.kind, step.result) << where;
      if (step.result == Kind::needsResync) {
        EXPECT_EQ(result.resync, *step.resync) << where;
      }
      EXPECT_EQ(state.seq(), step.seqAfter) << where;
      EXPECT_EQ(state.awaitingResync(), step.awaitingAfter) << where;
      if (step.result != Kind::applied && step.result != Kind::reset) {
        EXPECT_EQ(state.entities(), before) << where << ": nothing may change";
      }
    }
  }
}

TEST(LiveState, HelloCarriesWhatIsHeld) {
  LiveState state;
  auto hello = state.hello({"z", "patch"}, std::string("chat-1"));
  EXPECT_EQ(hello.proto, 5);
  EXPECT_FALSE(hello.epoch);
  EXPECT_FALSE(hello.seq);
  EXPECT_EQ(hello.sub, "chat-1");
  state.apply(snap(10));
  hello = state.hello({});
  EXPECT_EQ(hello.epoch, epoch);
  EXPECT_EQ(hello.seq, 10u);
}

TEST(LiveState, ChangesVersionsAndJobs) {
  LiveState state;
  EXPECT_FALSE(state.version(LiveRef::meta()));
  auto reset = state.apply(snap(10, {"old"}));
  // The snapshot names what was there before it and what is there now.
  state.apply(delta(11, {LiveOp::chat(chat("a"))}));
  reset = state.apply(snap(20, {"new"}));
  EXPECT_EQ(reset.change.refs, (LiveRefSet{LiveRef::meta(),
                                           {LiveEntityKind::chat, "a"},
                                           {LiveEntityKind::chat, "old"},
                                           {LiveEntityKind::chat, "new"}}));
  EXPECT_EQ(state.version(LiveRef::meta()), 20u);
  EXPECT_EQ(state.version({LiveEntityKind::chat, "new"}), 20u);
  EXPECT_FALSE(state.version({LiveEntityKind::chat, "a"}));

  const Job job{"j1", "cid-1", "reply", std::nullopt, JobStatus::done, {}, Date{t0}};
  const auto applied =
      state.apply(LiveFrame{LiveDelta{21,
                                      {LiveOp::unknown("future"), LiveOp::job(job),
                                       LiveOp::prompt(testing::promptIn("p", "x", t0))},
                                      std::vector<std::string>{"cid-1"}}});
  EXPECT_EQ(applied.change.refs,
            (LiveRefSet{{LiveEntityKind::job, "j1"}, {LiveEntityKind::prompt, "p"}}));
  EXPECT_EQ(applied.change.jobs, std::vector<Job>{job});
  EXPECT_EQ(applied.change.causes, std::vector<std::string>{"cid-1"});
  EXPECT_EQ(state.version({LiveEntityKind::job, "j1"}), 21u);
  EXPECT_EQ(state.version({LiveEntityKind::chat, "new"}), 20u);

  // Finished jobs older than the moment go; one exactly at the moment stays.
  state.pruneJobs(Date{t0});
  EXPECT_EQ(state.entities().jobs.count("j1"), 1u);
  state.pruneJobs(Date{t0 + 1});
  EXPECT_EQ(state.entities().jobs.count("j1"), 0u);
}

TEST(LiveState, VersionsAreBounded) {
  LiveState state;
  state.apply(snap(1, {}));
  std::vector<LiveOp> ops;
  for (size_t i = 0; i < LiveState::maxVersions; ++i)
    ops.push_back(LiveOp::chat(chat("c" + std::to_string(i))));
  state.apply(delta(2, ops));
  EXPECT_EQ(state.version({LiveEntityKind::chat, "c0"}), 2u);
  EXPECT_EQ(state.version(LiveRef::meta()), 1u);
  state.apply(delta(3, {LiveOp::chat(chat("one-more"))}));
  // The 4097th entity empties the table: every entity now reads as delta 3.
  EXPECT_EQ(state.version({LiveEntityKind::chat, "c0"}), 3u);
  EXPECT_EQ(state.version(LiveRef::meta()), 3u);
}

TEST(LiveState, JsonKeepsTheWaitingFlag) {
  LiveState state;
  state.apply(snap(10));
  state.apply(delta(11, {LiveOp::chat(chat("a"))}));
  state.apply(delta(13));
  auto text = json::encode(state, json::Style::wire());
  ASSERT_TRUE(text);
  auto back = json::decode<LiveState>(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, state);
  EXPECT_TRUE(back->awaitingResync());
  EXPECT_EQ(back->apply(delta(14)).kind, Kind::awaitingResync);
}

}  // namespace
}  // namespace nimbrel::live_state_test
