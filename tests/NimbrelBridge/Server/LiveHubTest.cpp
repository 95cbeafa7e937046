/*
 * Tests the hub that turns snapshots and job updates into numbered deltas, without sockets or real
 * time. Rig stands in for the clock, the scheduler and the receiver, so a test moves time by hand
 * and runs flushes itself. An update is sent at once or held until a requested delay has passed;
 * published() shows what the deltas have told so far, and current() the newest state. The ring of
 * recent frames decides whether a returning phone can resume, which the last test plays through
 * with real replicas.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "NimbrelBridge/Server/LiveHub.hpp"
#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"
#include "NimbrelProtocol/LiveSync/LiveState.hpp"
#include "NimbrelProtocol/LiveSync/LiveSyncFixtures.hpp"

namespace nimbrel::live_hub_test {
namespace {

using bridge::LiveHub;
using testing::accountFor;
using testing::chatIn;
using testing::emptySnapshot;
using testing::locationOf;
using testing::promptIn;
using testing::t0;

// A hub on a clock the test moves, recording what it asks to be scheduled and what it sends.
struct Rig {
  explicit Rig(LiveHub::Limits limits = {}) : hub("epoch001", limits) {
    // The callbacks capture this, so a Rig has to stay where it was built and must not be copied
    // or moved.
    hub.now = [this] { return at; };
    // Nothing fires by itself: a request is only recorded, and each delay has its ticket at the
    // same index.
    hub.schedule = [this](double delay, std::uint64_t ticket) {
      delays.push_back(delay);
      tickets.push_back(ticket);
    };
    hub.onFrame = [this](const LiveHub::FramePtr& frame) { sent.push_back(frame); };
    // Comes after the callbacks are set, because an active hub may call them as soon as it is
    // updated.
    hub.setActive(true);
  }

  void advance(double seconds) { at = at + seconds; }
  // Runs the delayed flush the hub asked for last, at its time.
  LiveHub::FramePtr runDelayed() {
    // At least one delay must have been asked for, since back() on an empty vector is undefined.
    // The delay is counted from the present time, so a test that has moved the clock since the
    // request flushes later than asked.
    advance(delays.back() + 1e-6);  // the clock's own rounding aside
    return hub.flush();
  }

  Date at{t0};
  LiveHub hub;
  std::vector<double> delays;
  std::vector<std::uint64_t> tickets;
  std::vector<LiveHub::FramePtr> sent;
};

// Equal arguments give equal snapshots. Changing only the tokens makes the kind of change that may
// be held back, while changing the activity makes one that goes out promptly.
Snapshot oneChat(double tokens = 1,
                 SessionStatus::Activity activity = SessionStatus::Activity::idle) {
  Snapshot snapshot = emptySnapshot();
  AccountStatus account = accountFor("work");
  SessionStatus chat = chatIn("c1", "work", t0);
  chat.tokens5h = tokens;
  chat.activity = activity;
  account.sessions.push_back(chat);
  snapshot.accounts.push_back(account);
  return snapshot;
}

// Makes `count` deltas, each adding one prompt, 1 s apart.
void makeDeltas(Rig& rig, int count) {
  Snapshot snapshot = emptySnapshot();
  for (int i = 0; i < count; ++i) {
    // The id comes from the head, so the prompts of one run are p1, p2, p3 and so on.
    snapshot.prompts.push_back(promptIn("p" + std::to_string(rig.hub.head() + 1), "work", t0));
    // One second is far more than the hub's spacing between deltas, so each update is sent at once
    // and gets its own number.
    rig.advance(1);
    rig.hub.update(snapshot);
  }
}

std::vector<std::uint64_t> seqs(const std::optional<std::vector<LiveHub::FramePtr>>& frames) {
  std::vector<std::uint64_t> result;
  // The lookup must have succeeded: the optional is dereferenced without a check.
  for (const auto& frame : *frames) result.push_back(frame->seq());
  return result;
}

TEST(LiveHub, ResumeLookup) {
  Rig fresh;
  // An empty list and no list mean different things: the first says the phone is up to date, here
  // at 0 on a hub that has sent nothing, and the second that it needs a snapshot.
  EXPECT_EQ(fresh.hub.frames(0, "epoch001"), std::vector<LiveHub::FramePtr>{});
  EXPECT_EQ(fresh.hub.frames(0, "other"), std::nullopt);
  EXPECT_EQ(fresh.hub.frames(std::nullopt, "epoch001"), std::nullopt);
  EXPECT_EQ(fresh.hub.frames(0, std::nullopt), std::nullopt);

  Rig three;
  makeDeltas(three, 3);
  ASSERT_EQ(three.hub.head(), 3u);
  EXPECT_EQ(seqs(three.hub.frames(1, "epoch001")), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(seqs(three.hub.frames(0, "epoch001")), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(three.hub.frames(3, "epoch001"), std::vector<LiveHub::FramePtr>{});
  EXPECT_EQ(three.hub.frames(4, "epoch001"), std::nullopt);
  // Here seq + 1 would wrap to 0, so the comparison with the head has to hold without that sum.
  EXPECT_EQ(three.hub.frames(std::numeric_limits<std::uint64_t>::max(), "epoch001"), std::nullopt);
  EXPECT_EQ(three.hub.frames(1, std::string(100, 'e')), std::nullopt);

  Rig trimmed(LiveHub::Limits{5, 1048576, 600});
  makeDeltas(trimmed, 15);
  // Five of 15 deltas are kept, 11 to 15. A phone at 10 needs 11 next and can resume; a phone at 9
  // needs 10, which is gone.
  ASSERT_EQ(trimmed.hub.ringTail(), 11u);
  EXPECT_EQ(seqs(trimmed.hub.frames(10, "epoch001")),
            (std::vector<std::uint64_t>{11, 12, 13, 14, 15}));
  EXPECT_EQ(trimmed.hub.frames(9, "epoch001"), std::nullopt);
}

TEST(LiveHub, RingBounds) {
  // The limits are, in order, the number of deltas, their bytes and their age in seconds. Each rig
  // here makes one of them tight and leaves the others wide.
  Rig byCount(LiveHub::Limits{2, 1048576, 600});
  makeDeltas(byCount, 3);
  EXPECT_EQ(byCount.hub.ringCount(), 2u);
  EXPECT_EQ(byCount.hub.ringTail(), 2u);

  Rig byBytes(LiveHub::Limits{4096, 10, 600});
  makeDeltas(byBytes, 3);
  EXPECT_EQ(byBytes.hub.ringCount(), 1u);  // each delta alone is over the bound and stays
  EXPECT_EQ(byBytes.hub.ringTail(), 3u);

  Rig byAge(LiveHub::Limits{4096, 1048576, 600});
  makeDeltas(byAge, 2);  // deltas at +1 s and +2 s
  byAge.advance(599);    // the first is 600 s old: kept
  Snapshot snapshot = emptySnapshot();
  snapshot.engineOwner = true;
  // The age limit is inclusive: at +601 s the first delta is exactly 600 s old and survives the
  // trimming.
  byAge.hub.update(snapshot);
  EXPECT_EQ(byAge.hub.ringTail(), 1u);
  byAge.advance(1.5);  // now 601.5 s and 600.5 s old: both go
  snapshot.scanning = true;
  byAge.hub.update(snapshot);
  // The third delta is only 1.5 s old and stays, together with the fourth that this update has
  // just made.
  EXPECT_EQ(byAge.hub.ringTail(), 3u);
  EXPECT_EQ(byAge.hub.ringCount(), 2u);

  Rig alone(LiveHub::Limits{4096, 1048576, 600});
  makeDeltas(alone, 1);
  alone.advance(5000);
  alone.hub.flush();
  EXPECT_EQ(alone.hub.ringCount(), 1u);  // old, but the newest
}

TEST(LiveHub, BatchesChangesThatComeTooSoon) {
  Rig rig;
  rig.hub.update(oneChat());
  ASSERT_EQ(rig.hub.head(), 1u);
  rig.advance(0.010);
  Snapshot snapshot = oneChat();
  snapshot.prompts.push_back(promptIn("p1", "work", t0));
  rig.hub.update(snapshot);
  EXPECT_EQ(rig.hub.head(), 1u);
  ASSERT_EQ(rig.delays.size(), 1u);
  // Deltas keep 16 ms apart. Only 10 ms have passed since the first one, which leaves 6 ms.
  EXPECT_NEAR(rig.delays.back(), 0.006, 1e-6);
  snapshot.prompts.push_back(promptIn("p2", "work", t0));
  rig.advance(0.002);
  rig.hub.update(snapshot);
  EXPECT_EQ(rig.delays.size(), 1u);  // the pending flush comes no later
  rig.advance(0.004);
  auto frame = rig.hub.flush();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->delta().ops.size(), 3u);  // both prompts and the order, in one delta
  EXPECT_EQ(rig.hub.flush(), nullptr);       // a late flush finds nothing

  // A timer overtaken by another flush makes no delta, even with changes waiting since.
  const std::uint64_t overtaken = rig.tickets.back();
  // Past the 16 ms spacing, so the next update needs no timer and asks for no ticket.
  rig.advance(0.020);
  snapshot.prompts.push_back(promptIn("p3", "work", t0));
  rig.hub.update(snapshot);  // due: flushed at once
  ASSERT_EQ(rig.hub.head(), 3u);
  rig.advance(0.001);
  snapshot.prompts.push_back(promptIn("p4", "work", t0));
  rig.hub.update(snapshot);  // asks for a flush 15 ms on
  // One ticket is from the first batch and one from p4; the update that was flushed at once added
  // none.
  ASSERT_EQ(rig.tickets.size(), 2u);
  EXPECT_EQ(rig.hub.flushDue(overtaken), nullptr);
  EXPECT_EQ(rig.hub.head(), 3u);
  // The timer still wanted flushes when it fires, even on a wall clock set back meanwhile.
  rig.at = rig.at + -3600;
  // The ticket decides here and not the clock, which now reads an hour earlier. Waiting for the
  // clock to catch up would hold changes back for that hour.
  EXPECT_TRUE(rig.hub.flushDue(rig.tickets.back()));
  EXPECT_EQ(rig.hub.flushDue(rig.tickets.back()), nullptr);  // once

  // A change on a clock set back behind the last flush goes out at once.
  rig.at = rig.at + -60;
  snapshot.prompts.push_back(promptIn("p5", "work", t0));
  rig.hub.update(snapshot);
  // The time since the last flush is now negative. It has to count as due, or p5 would wait until
  // the clock had passed the old time again.
  EXPECT_EQ(rig.hub.head(), 5u);
}

TEST(LiveHub, ChatsThatOnlyTickWaitASecond) {
  struct Case {
    const char* name;
    bool activityChangesInBetween;
  };
  for (const Case& c : {Case{"held", false}, Case{"carried by activity", true}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.hub.update(oneChat(1));
    rig.advance(5);  // a quiet spell
    rig.hub.update(oneChat(2));
    ASSERT_EQ(rig.hub.head(), 2u);  // the first tick goes at once
    EXPECT_TRUE(rig.sent.back()->delta().ops.front().as<LiveOp::PatchChat>());
    rig.advance(0.3);
    rig.hub.update(oneChat(3));
    EXPECT_EQ(rig.hub.head(), 2u);
    // A held change stays out of the published store until a delta carries it, so the store
    // matches what phones have been told.
    EXPECT_EQ(rig.hub.published().chats.at("c1").tokens5h, 2);
    ASSERT_FALSE(rig.delays.empty());
    EXPECT_NEAR(rig.delays.back(), 0.7, 1e-6);  // 1 s after the delta that carried the first
    if (c.activityChangesInBetween) {
      rig.advance(0.2);
      // The activity change does not wait, and it takes the held token count along, so no delta of
      // its own is needed for the tokens.
      rig.hub.update(oneChat(3, SessionStatus::Activity::working));
      ASSERT_EQ(rig.hub.head(), 3u);
      const auto& patch = rig.sent.back()->delta().ops.front().as<LiveOp::PatchChat>()->patch;
      EXPECT_EQ(patch.activity, SessionStatus::Activity::working);
      EXPECT_EQ(patch.tokens5h, 3);
    } else {
      auto frame = rig.runDelayed();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->seq(), 3u);
      EXPECT_EQ(rig.hub.published().chats.at("c1").tokens5h, 3);
    }
  }
}

// An account's usage figures are held for 5 s after the account was last sent, but a change of
// state goes out at once and carries the newest figures with it.
TEST(LiveHub, UsageFiguresWaitFiveSeconds) {
  const auto withUsage = [](double tokens, AccountState state) {
    Snapshot snapshot = oneChat();
    snapshot.accounts.front().tokens5h = tokens;
    snapshot.accounts.front().state = state;
    return snapshot;
  };
  for (const bool stateChanges : {false, true}) {
    SCOPED_TRACE(stateChanges ? "state changes too" : "usage only");
    Rig rig;
    rig.hub.update(withUsage(1, AccountState::free));
    rig.advance(2);
    rig.hub.update(withUsage(2, stateChanges ? AccountState::working : AccountState::free));
    if (stateChanges) {
      EXPECT_EQ(rig.hub.head(), 2u);
      EXPECT_EQ(rig.hub.published().accounts.at("work").account.tokens5h, 2);
      continue;
    }
    EXPECT_EQ(rig.hub.head(), 1u);
    // Two of the 5 s have passed since the first delta, so 3 s remain.
    EXPECT_NEAR(rig.delays.back(), 3, 1e-6);
    ASSERT_TRUE(rig.runDelayed());
    EXPECT_EQ(rig.hub.published().accounts.at("work").account.tokens5h, 2);
  }
}

TEST(LiveHub, LocationsAndProfilesWaitFiveSeconds) {
  Rig rig;
  Snapshot snapshot = oneChat();
  rig.hub.update(snapshot);
  rig.advance(1);
  snapshot.locations = {locationOf("work")};
  snapshot.engineOwner = true;  // the meta changes in another field at the same time
  rig.hub.update(snapshot);
  // One update is split: engineOwner leaves now, while the locations in the same meta are held and
  // published() still shows them empty.
  EXPECT_EQ(rig.hub.head(), 2u);
  EXPECT_TRUE(rig.hub.published().meta.engineOwner);
  EXPECT_TRUE(rig.hub.published().meta.locations.empty());
  EXPECT_NEAR(rig.delays.back(), 4, 1e-6);
  // The delta that carried engineOwner touched the meta too, so the locations wait until
  // 5 s after it.
  EXPECT_EQ(rig.runDelayed(), nullptr);
  // The flush ran 5 s after the first delta but only 4 s after the second, so 1 s is left. The
  // tolerance is wider here because runDelayed adds a microsecond.
  EXPECT_NEAR(rig.delays.back(), 1, 1e-5);
  ASSERT_TRUE(rig.runDelayed());
  EXPECT_EQ(rig.hub.published().meta.locations.size(), 1u);
}

TEST(LiveHub, NamesTheCommandsWhoseEffectsADeltaCarries) {
  Rig rig;
  Snapshot snapshot = oneChat();
  snapshot.prompts = {promptIn("p1", "work", t0), promptIn("p2", "work", t0)};
  rig.hub.update(snapshot);
  rig.advance(1);
  // Each expectation ties a command to one entity, and a command may have several.
  rig.hub.expect("cmd-1", LiveRef{LiveEntityKind::prompt, "p1"});
  rig.hub.expect("cmd-1", LiveRef{LiveEntityKind::chat, "c1"});
  rig.hub.expect("cmd-old", LiveRef{LiveEntityKind::prompt, "p2"});
  rig.advance(61);  // cmd-old's expectation runs out; cmd-1's too unless renewed
  rig.hub.expect("cmd-1", LiveRef{LiveEntityKind::prompt, "p1"});
  rig.hub.expect("cmd-1", LiveRef{LiveEntityKind::chat, "c1"});
  // The new snapshot has no prompts and a working chat, so a single delta removes p1 and p2 and
  // changes c1.
  snapshot = oneChat(7, SessionStatus::Activity::working);
  rig.hub.update(snapshot);
  auto frame = rig.sent.back();
  // Two of the changes belong to cmd-1, yet it is named once, and the expired cmd-old not at all.
  EXPECT_EQ(frame->delta().c, std::vector<std::string>{"cmd-1"});
  bool sawP1 = false;
  for (const LiveOp& op : frame->delta().ops) {
    const auto* removal = op.as<LiveOp::Remove>();
    if (!removal) continue;
    if (removal->id == "p1") {
      sawP1 = true;
      EXPECT_EQ(removal->how, LiveRemoval::answered);
      EXPECT_EQ(removal->by, "cmd-1");
    } else {
      EXPECT_EQ(removal->how, std::nullopt);  // no trace of the expired expectation
      EXPECT_EQ(removal->by, std::nullopt);
    }
  }
  EXPECT_TRUE(sawP1);
}

TEST(LiveHub, JobsInDeltas) {
  Rig rig;
  rig.hub.update(oneChat());
  const auto job = [&](const std::string& id, JobStatus status, double at) {
    return Job{id, "r-" + id, "stop", "c1", status, std::nullopt, Date{at}};
  };
  rig.advance(1);
  rig.hub.update(job("done", JobStatus::done, rig.at.seconds));
  // A done job names its command by the request id, "r-done", and not by the job id. The failed
  // job below names none.
  EXPECT_EQ(rig.sent.back()->delta().c, std::vector<std::string>{"r-done"});
  rig.advance(1);
  rig.hub.update(job("failed", JobStatus::failed, rig.at.seconds));
  EXPECT_EQ(rig.sent.back()->delta().c, std::nullopt);
  rig.advance(1);
  // This job is dated far earlier than the two finished ones, so its staying shows that age alone
  // does not remove an unfinished job.
  rig.hub.update(job("running", JobStatus::running, t0 - 5000));
  EXPECT_EQ(rig.hub.published().jobs.size(), 3u);

  rig.advance(600);  // "failed" is now 601 s old, "done" 602 s
  // The snapshot is the same as before; the update still clears out finished jobs that have grown
  // too old.
  rig.hub.update(oneChat());
  EXPECT_EQ(rig.hub.published().jobs.size(), 1u);
  EXPECT_TRUE(rig.hub.published().jobs.count("running"));
  std::vector<std::string> removed;
  for (const LiveOp& op : rig.sent.back()->delta().ops) {
    if (const auto* removal = op.as<LiveOp::Remove>()) removed.push_back(removal->id);
  }
  EXPECT_EQ(removed, (std::vector<std::string>{"done", "failed"}));
}

TEST(LiveHub, AnInactiveHubPilesChangesUpForOneDelta) {
  Rig rig;
  rig.hub.setActive(false);
  Snapshot snapshot = oneChat();
  rig.hub.update(snapshot);
  snapshot.prompts = {promptIn("p1", "work", t0)};
  rig.hub.update(snapshot);
  EXPECT_EQ(rig.hub.head(), 0u);
  EXPECT_TRUE(rig.delays.empty());
  // An inactive hub neither sends nor asks for a timer, but a flush by hand still works and puts
  // both updates into one delta.
  ASSERT_TRUE(rig.hub.flush());
  EXPECT_EQ(rig.hub.head(), 1u);
  EXPECT_EQ(rig.hub.published(), rig.hub.current());
}

TEST(LiveHub, EncodesEachThingOnce) {
  Rig rig;
  rig.hub.update(oneChat(1));
  const std::uint64_t before = rig.hub.encodings();
  const std::string first = rig.hub.snapJSON();
  EXPECT_EQ(rig.hub.snapJSON(), first);
  EXPECT_EQ(rig.hub.snapMessage(false), rig.hub.snapMessage(false));
  // Four calls cost two encodings, one for the JSON and one for the message; the repeats reuse
  // them.
  EXPECT_EQ(rig.hub.encodings(), before + 2);
  auto decoded = LiveCodec::decodeJson(first);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->as<LiveSnap>()->seq, 1u);

  rig.advance(5);
  rig.hub.update(oneChat(2));
  EXPECT_NE(rig.hub.snapJSON(), first);
  const auto frame = rig.sent.back();
  // Read after the snapshot call above, which had to encode the new state and would otherwise be
  // counted against the frame.
  const std::uint64_t afterSnap = rig.hub.encodings();
  // Twelve calls ask for four different forms, three times each, as three sockets would.
  for (int socket = 0; socket < 3; ++socket) {
    for (bool patch : {true, false}) {
      for (bool compress : {true, false}) EXPECT_FALSE(frame->message(patch, compress).empty());
    }
  }
  // Two more JSON forms (the patched one was made with the frame) and four messages.
  EXPECT_EQ(rig.hub.encodings(), afterSnap + 1 + 4);
  auto whole = LiveCodec::decodeJson(frame->data(false));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->as<LiveDelta>()->ops.front().as<SessionStatus>());
}

TEST(LiveHub, TakesNonFiniteNumbersOutOfSnapshots) {
  Rig rig;
  Snapshot snapshot = oneChat(std::nan(""));
  snapshot.accounts.front().tokensPerHourNow = std::numeric_limits<double>::infinity();
  snapshot.accounts.front().lastActiveAt = Date{std::nan("")};
  snapshot.at = Date{std::nan("")};
  rig.hub.update(snapshot);
  ASSERT_EQ(rig.hub.head(), 1u);
  EXPECT_FALSE(rig.sent.back()->data(true).empty());
  EXPECT_FALSE(rig.sent.back()->message(true, false).empty());
  const auto& account = rig.hub.published().accounts.at("work").account;
  EXPECT_EQ(account.tokensPerHourNow, 0);
  EXPECT_EQ(account.lastActiveAt, std::nullopt);
  EXPECT_EQ(rig.hub.published().chats.at("c1").tokens5h, 0);
  // NaN is not equal to itself, so comparing the store with itself finds one left in any compared
  // field.
  EXPECT_EQ(rig.hub.published(), rig.hub.published());
  rig.advance(10);
  // The raw snapshot still has its non-finite values. They must be cleaned before the comparison,
  // or every repeat would look like a change and make another delta.
  rig.hub.update(snapshot);  // the same again: nothing new to say
  EXPECT_EQ(rig.hub.head(), 1u);
  EXPECT_FALSE(rig.hub.snapJSON().empty());
}

// Phones that come and go while the Mac changes: each resumes from the ring or starts from
// the snapshot frame, and ends holding exactly the hub's published store.
TEST(LiveHub, ReplicasConvergeThroughDropsAndResumes) {
  // The ring holds 24 deltas, so a phone that has missed more than that starts again from the
  // snapshot.
  Rig rig(LiveHub::Limits{24, 1048576, 600});
  testing::SnapshotGenerator generator(7);
  std::mt19937 random(11);
  Snapshot snapshot = generator.make(2, 3);
  std::vector<Job> jobs = generator.jobs(2);

  struct Phone {
    LiveState replica;
    bool connected = false;
    std::uint64_t delivered = 0;  // frames of rig.sent already seen
  };
  std::vector<Phone> phones(3);
  std::map<std::string, LiveFrame> decodedOnce;  // by JSON: phones share what they read
  // A failed ASSERT leaves only this lambda; the test is marked as failed but its loop goes on.
  const auto apply = [&decodedOnce](Phone& phone, const std::string& json) {
    auto found = decodedOnce.find(json);
    if (found == decodedOnce.end()) {
      auto decoded = LiveCodec::decodeJson(json);
      ASSERT_TRUE(decoded);
      found = decodedOnce.emplace(json, *decoded).first;
    }
    const auto result = phone.replica.apply(found->second);
    // Asking for a resync would mean a gap in the numbers or a frame that does not fit the
    // replica's state.
    ASSERT_NE(result.kind, LiveApplyResult::Kind::needsResync);
  };
  const auto connect = [&](Phone& phone) {
    // Flushing first brings the ring, the snapshot and the sent list to the same head, so no due
    // change falls between the catch-up and the live frames.
    rig.hub.flush();
    const LiveHello hello = phone.replica.hello({"patch"});
    if (auto missed = rig.hub.frames(hello.seq, hello.epoch)) {
      // Builds the resume frame as JSON, with the epoch that Rig gives its hub. Reading hello.seq
      // is sound here, because the lookup returns nothing when there is no seq.
      apply(phone, R"({"t":"resume","epoch":"epoch001","from":)" + std::to_string(*hello.seq + 1) +
                       ",\"to\":" + std::to_string(rig.hub.head()) + "}");
      for (const auto& frame : *missed) apply(phone, frame->data(true));
    } else {
      apply(phone, rig.hub.snapJSON());
    }
    phone.connected = true;
    // Frames covered by the catch-up count as seen, so the main loop does not apply them twice.
    phone.delivered = rig.sent.size();
  };

  for (int change = 0; change < 200; ++change) {
    snapshot = generator.mutate(snapshot);
    rig.advance(std::uniform_real_distribution<double>(0, 0.5)(random));
    if (change % 3 == 0) {
      jobs = generator.mutate(jobs);
      for (const Job& job : jobs) rig.hub.update(job);
    }
    rig.hub.update(snapshot);
    // Old delays stay in the list, so this may run with nothing waiting; the flush then makes no
    // delta.
    if (!rig.delays.empty() && random() % 2 == 0) rig.runDelayed();
    for (Phone& phone : phones) {
      if (phone.connected) {
        for (; phone.delivered < rig.sent.size(); ++phone.delivered) {
          // Frames alternate between the patched and the whole form, and a replica fed on the
          // mixture must still reach the same store.
          apply(phone, rig.sent[phone.delivered]->data(phone.delivered % 2 == 0));
        }
        if (random() % 7 == 0) phone.connected = false;
      } else if (random() % 3 == 0) {
        connect(phone);
      }
    }
  }
  // Ten seconds outlast the longest hold of 5 s, so the flush inside connect releases everything
  // still held. Without it the last comparison with current() could fail.
  rig.advance(10);
  for (Phone& phone : phones) {
    connect(phone);
    EXPECT_EQ(phone.replica.entities(), rig.hub.published());
    EXPECT_EQ(phone.replica.seq(), rig.hub.head());
  }
  EXPECT_EQ(rig.hub.published(), rig.hub.current());
}

}  // namespace
}  // namespace nimbrel::live_hub_test
