/*
 * Checks that LiveEntities::diff yields ops that turn one store into another, and that those ops
 * have the right order and form. The first test runs generated snapshots through the whole path:
 * build a store, diff it, send the ops as a delta, and apply them to both a plain store and a
 * LiveState replica. The later tests compare ops as short strings of tag and id. A change of time
 * alone makes no op, so the expected stores must keep the old time in that case.
 */
#include <gtest/gtest.h>

#include "NimbrelProtocol/LiveSync/LiveEntities.hpp"
#include "NimbrelProtocol/LiveSync/LiveOp.hpp"
#include "NimbrelProtocol/LiveSync/LiveState.hpp"
#include "NimbrelProtocol/LiveSync/LiveSyncFixtures.hpp"

namespace nimbrel::live_diff_test {
namespace {

using testing::chatIn;
using testing::SnapshotGenerator;
using testing::t0;
using testing::throughWire;

// What applying `ops` to `store` must give: `target`, except that with no op at all the
// meta's time stays where it was.
LiveEntities expectedAfter(const LiveEntities& store, const LiveEntities& target,
                           const std::vector<LiveOp>& ops) {
  LiveEntities expected = target;
  if (ops.empty()) expected.meta.at = store.meta.at;
  return expected;
}

// For generated chains of snapshots: the diff's ops, through encoding, compression and
// decoding, turn each store into the next, and a replica fed the frames ends equal to the
// Mac's store and shows the Mac's snapshot.
TEST(LiveDiff, RoundTripThroughTheWireAndAReplica) {
  int binaryDeltas = 0;
  int emptyDiffs = 0;
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    // The seed also picks the snapshot's size, the number of jobs and whether patching is on, so a
    // failing seed is enough to rebuild the whole case.
    SnapshotGenerator generate(seed);
    Snapshot snapshot = generate.make(1 + seed % 4, static_cast<int>(seed % 7));
    std::vector<Job> jobs = generate.jobs(seed % 3);
    LiveEntities mac = LiveEntities::from(snapshot, jobs);
    const bool patching = seed % 2 == 0;

    LiveState phone;
    // The replica starts from a full snapshot at sequence 7. The deltas below then run from 8 to
    // 13 without a gap.
    const auto reset = phone.apply(throughWire({LiveSnap{"epoch001", 7, mac}}));
    ASSERT_EQ(reset.kind, LiveApplyResult::Kind::reset);
    // Separates two causes of failure: if this copy is wrong the diff or an op is at fault, and if
    // only the replica is wrong the fault lies in LiveState.
    LiveEntities plain = mac;  // follows the same ops without the wire

    for (std::uint64_t seq = 8; seq < 14; ++seq) {
      snapshot = generate.mutate(snapshot);
      jobs = generate.mutate(jobs);
      const LiveEntities next = LiveEntities::from(snapshot, jobs);
      const auto ops = mac.diff(next, patching);
      EXPECT_EQ(ops, mac.diff(next, patching)) << "the diff is deterministic";
      emptyDiffs += ops.empty();

      bool binary = false;
      const LiveFrame received = throughWire({LiveDelta{seq, ops, std::nullopt}}, &binary);
      binaryDeltas += binary;
      // The delta is compared before it is applied, so damage done on the wire shows up here and
      // not as a puzzling difference between stores.
      ASSERT_EQ(received, (LiveFrame{LiveDelta{seq, ops, std::nullopt}}));
      for (const auto& op : received.as<LiveDelta>()->ops) plain.apply(op);
      const LiveEntities expected = expectedAfter(mac, next, ops);
      ASSERT_EQ(plain, expected) << "seed " << seed << " seq " << seq;

      const auto result = phone.apply(received);
      ASSERT_EQ(result.kind, LiveApplyResult::Kind::applied);
      ASSERT_EQ(phone.seq(), seq);
      ASSERT_EQ(phone.entities(), expected) << "seed " << seed << " seq " << seq;
      // With no ops the replica keeps its older time while the new snapshot has moved on, so the
      // two may rightly differ.
      if (!ops.empty()) {
        Snapshot shown = phone.snapshot();
        ASSERT_EQ(shown, snapshot) << "seed " << seed << " seq " << seq;
      }
      // Takes the expected store, not `next`: after an empty diff the replica has not learned the
      // new time, and the next diff must start from what it really holds.
      mac = expected;
    }
  }
  // These two counts guard the test itself. Without them the generator could stop producing large
  // deltas or empty diffs, and the cases would go untested unnoticed.
  EXPECT_GT(binaryDeltas, 0) << "some deltas should have travelled compressed";
  EXPECT_GT(emptyDiffs, 0) << "some steps should have changed only the time";
}

// The token count is a field that a patch can carry, so changing it shows whether a chat is
// patched or sent whole.
SessionStatus chatWith(const std::string& id, double tokens = 0) {
  SessionStatus chat = chatIn(id, "p", t0);
  chat.tokens5h = tokens;
  return chat;
}

LiveEntities storeOf(std::vector<SessionStatus> chats, double at = t0) {
  LiveEntities store;
  // The map's pair copies the id as its key before it moves the chat, so the key is intact. Of two
  // chats with one id, the first stays.
  for (auto& chat : chats) store.chats.emplace(chat.info.id, std::move(chat));
  store.meta.at = Date{at};
  return store;
}

// Joins tag and id without a gap: "chata" is chat a sent whole, "chat~a" a patch and "chat-a" a
// removal. An op without a ref gives its tag alone.
std::vector<std::string> tagsAndIds(const std::vector<LiveOp>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) out.push_back(op.tag() + (op.ref() ? op.ref()->id : ""));
  return out;
}

TEST(LiveDiff, OrderAndForm) {
  struct Case {
    const char* name;
    LiveEntities before;
    LiveEntities after;
    bool patch;
    std::vector<std::string> expected;
  } cases[] = {
      {"equal stores", storeOf({chatWith("a")}), storeOf({chatWith("a")}), true, {}},
      {"only the time moved", storeOf({chatWith("a")}), storeOf({chatWith("a")}, t0 + 5), true, {}},
      {"tokens and time",
       storeOf({chatWith("a")}),
       storeOf({chatWith("a", 9)}, t0 + 5),
       true,
       {"chat~a", "meta"}},
      {"tokens without patching",
       storeOf({chatWith("a")}),
       storeOf({chatWith("a", 9)}),
       false,
       {"chata"}},
      {"ids ascending, upserts before removals",
       storeOf({chatWith("d"), chatWith("c")}),
       storeOf({chatWith("b"), chatWith("a")}),
       true,
       {"chata", "chatb", "chat-c", "chat-d"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tagsAndIds(c.before.diff(c.after, c.patch)), c.expected) << c.name;
  }

  // The meta op carries the new time even when only another meta field changed.
  LiveEntities before = storeOf({});
  LiveEntities after = storeOf({}, t0 + 5);
  after.meta.scanning = true;
  const auto ops = before.diff(after, true);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].as<LiveOp::PatchMeta>()->patch.at, Date{t0 + 5});

  // A renamed chat travels whole even with patching on.
  SessionStatus renamed = chatWith("a", 9);
  // The tokens changed as well, which alone would make a patch. The title is what forces the whole
  // chat.
  renamed.info.title = "New";
  EXPECT_EQ(tagsAndIds(storeOf({chatWith("a")}).diff(storeOf({renamed}), true)),
            std::vector<std::string>{"chata"});
}

TEST(LiveDiff, KindsComeInTheirOrder) {
  LiveEntities before;
  before.accounts.emplace("gone", LiveAccount(testing::accountFor("gone")));
  LiveEntities after;
  // Filled roughly in reverse of the expected order, so the order of the ops must come from the
  // diff. Upserts come before removals within a kind, not across kinds: "acct-gone" precedes
  // "chatx".
  after.meta.systemLevel = HealthLevel::ok;
  after.jobs.emplace("j", Job{"j", "c", "reply", std::nullopt, JobStatus::done, {}, {}});
  after.drafts.emplace("x", ChatDraft{});
  after.replies.emplace("r", testing::replyTo("r", "x"));
  after.prompts.emplace("p", testing::promptIn("p", "x", t0));
  after.chats.emplace("x", chatWith("x"));
  after.accounts.emplace("new", LiveAccount(testing::accountFor("new")));
  const auto ops = before.diff(after, true);
  EXPECT_EQ(tagsAndIds(ops), (std::vector<std::string>{"acctnew", "acct-gone", "chatx", "promptp",
                                                       "replyr", "draftx", "jobj", "meta"}));
  const auto* removal = ops[1].as<LiveOp::Remove>();
  ASSERT_TRUE(removal);
  // A diff sees only that the entity is gone, so its removal names neither a manner nor an author.
  EXPECT_FALSE(removal->how);
  EXPECT_FALSE(removal->by);
}

}  // namespace
}  // namespace nimbrel::live_diff_test
