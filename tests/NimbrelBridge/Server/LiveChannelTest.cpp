/*
 * Runs the live channel from both ends: the rig's server publishes snapshots, while phones open
 * sockets, send a hello and read the frames that come back. A hello is answered by a snapshot or
 * by a resume with the missed deltas, and later deltas, acks and heartbeats arrive on the same
 * socket. Tests call rig.mark() after publishing to learn the epoch and the head a phone has to
 * reach. Several tests end by comparing a phone's replica with the published store and checking
 * that no frame broke the numbering.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "NimbrelBridge/Server/ChannelTestSupport.hpp"
#include "NimbrelProtocol/LiveSync/LiveSyncFixtures.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::live_channel_test {
namespace {

using channel_test::ChannelRig;
using channel_test::Opcode;
using channel_test::Phone;
using testing::accountFor;
using testing::chatIn;
using testing::emptySnapshot;
using testing::promptIn;
using testing::t0;

// Silence can only be shown for a limited time: a longer wait slows the tests, and a shorter one
// could miss a frame that comes late.
constexpr auto kQuiet = std::chrono::milliseconds(50);

// Prompts are numbered from p0, so snapshots for count and count + 1 differ by exactly one added
// prompt.
Snapshot withPrompts(int count) {
  Snapshot snapshot = emptySnapshot();
  for (int i = 0; i < count; ++i)
    snapshot.prompts.push_back(promptIn("p" + std::to_string(i), "work", t0));
  return snapshot;
}

class LiveChannelTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a server
  // that did not start.
  void SetUp() override { ASSERT_TRUE(rig.started); }

  // Publishes snapshots until the hub has made `count` deltas; gives the epoch.
  std::string makeDeltas(int count) {
    std::string epoch;
    for (int i = 1; i <= count; ++i) {
      // The counter lives in the fixture and keeps rising over calls: makeDeltas(2) and then
      // makeDeltas(1) publish one, two and three prompts, each a real change.
      rig.host.server->publish(withPrompts(++prompts));
      // Marking after each publish keeps changes from sharing a delta. The tests rely on
      // makeDeltas(3) leaving the head at exactly 3.
      epoch = rig.mark().first;
    }
    return epoch;
  }

  ChannelRig rig;
  int prompts = 0;
};

TEST_F(LiveChannelTest, HelloAnswersWithResumeOrSnapshot) {
  const std::string epoch = makeDeltas(3);
  struct Case {
    const char* name;
    std::optional<std::string> epoch;
    std::optional<std::uint64_t> seq;
    std::optional<std::uint64_t> resumeFrom;  // none: a snapshot
  };
  // Adding one to this value wraps round to 0, which must not be taken for a place in the ring.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // Deltas 1 to 3 exist. A phone at 1 resumes from 2 and gets two deltas; a phone at 3 resumes
  // from 4 with nothing to read; a phone claiming 4 is ahead of the hub and gets the snapshot.
  const std::vector<Case> cases = {
      {"no epoch or seq", std::nullopt, std::nullopt, std::nullopt},
      {"seq without epoch", std::nullopt, 1, std::nullopt},
      {"epoch without seq", epoch, std::nullopt, std::nullopt},
      {"another epoch", "abcdefgh", 1, std::nullopt},
      {"a long epoch", std::string(100, 'x'), 1, std::nullopt},
      {"ahead of the head", epoch, 4, std::nullopt},
      {"the largest seq", epoch, huge, std::nullopt},
      {"at the head", epoch, 3, 4},
      {"inside the ring", epoch, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto phone = rig.live();
    ASSERT_TRUE(phone->upgraded());
    LiveHello hello;
    hello.epoch = c.epoch;
    hello.seq = c.seq;
    hello.caps = {"patch"};
    ASSERT_TRUE(phone->send(LiveFrame{hello}));
    auto first = phone->frame();
    ASSERT_TRUE(first);
    if (!c.resumeFrom) {
      ASSERT_TRUE(first->as<LiveSnap>());
      EXPECT_EQ(first->as<LiveSnap>()->seq, 3u);
      EXPECT_EQ(first->as<LiveSnap>()->state.prompts.size(), 3u);
      continue;
    }
    const auto* resume = first->as<LiveResume>();
    ASSERT_TRUE(resume);
    EXPECT_EQ(resume->epoch, epoch);
    EXPECT_EQ(resume->from, *c.resumeFrom);
    EXPECT_EQ(resume->to, 3u);
    // For the phone at the head this runs from 4 to 3, so not at all, and the quiet check below is
    // what proves that no delta was sent.
    for (std::uint64_t s = *c.resumeFrom; s <= 3; ++s) {
      auto delta = phone->frame();
      ASSERT_TRUE(delta && delta->as<LiveDelta>());
      EXPECT_EQ(delta->as<LiveDelta>()->s, s);
    }
    EXPECT_TRUE(phone->client().quietFor(kQuiet));  // nothing more
  }
}

TEST_F(LiveChannelTest, DeltasFollowInTheFormTheSocketAskedFor) {
  Snapshot snapshot = emptySnapshot();
  AccountStatus account = accountFor("work");
  SessionStatus chat = chatIn("c1", "work", t0);
  chat.info.title = std::string(3000, 't');  // whole chats make a large frame
  account.sessions = {chat};
  snapshot.accounts = {account};
  rig.host.server->publish(snapshot);
  rig.mark();

  // Each socket asks for one ability only, which keeps the two effects apart: "patch" brings a
  // chat's change as a patch, "z" lets large frames travel as compressed binary.
  auto patched = rig.live();
  auto whole = rig.live();
  ASSERT_TRUE(patched->hello({"patch"}));
  ASSERT_TRUE(whole->hello({"z"}));
  ASSERT_TRUE(patched->catchUp(1));
  ASSERT_TRUE(whole->catchUp(1));
  EXPECT_EQ(whole->lastOpcode, Opcode::binary);  // the snapshot is large

  // One small field changes. The patch carries little and stays text, while the whole chat brings
  // its 3000-character title along again and is large enough for binary.
  snapshot.accounts.front().sessions.front().activity = SessionStatus::Activity::working;
  rig.host.server->publish(snapshot);
  ASSERT_EQ(rig.mark().second, 2u);
  auto small = patched->frame();
  ASSERT_TRUE(small && small->as<LiveDelta>());
  EXPECT_TRUE(small->as<LiveDelta>()->ops.front().as<LiveOp::PatchChat>());
  EXPECT_EQ(patched->lastOpcode, Opcode::text);
  auto large = whole->frame();
  ASSERT_TRUE(large && large->as<LiveDelta>());
  EXPECT_TRUE(large->as<LiveDelta>()->ops.front().as<SessionStatus>());
  EXPECT_EQ(whole->lastOpcode, Opcode::binary);

  // A second hello without "patch" on the socket that had it: whole chats from then on.
  ASSERT_TRUE(patched->hello({}));
  ASSERT_TRUE(patched->frame());  // its resume
  snapshot.accounts.front().sessions.front().activity = SessionStatus::Activity::idle;
  rig.host.server->publish(snapshot);
  ASSERT_EQ(rig.mark().second, 3u);
  auto now = patched->frame();
  ASSERT_TRUE(now && now->as<LiveDelta>());
  EXPECT_TRUE(now->as<LiveDelta>()->ops.front().as<SessionStatus>());
  // Delta 3 is still unread on this socket; left there, it would be taken for the health reading
  // expected below.
  ASSERT_TRUE(whole->catchUp(3));

  // Health readings travel uncompressed, whatever the socket chose.
  SystemHealth reading;
  // The reason is longer than the title that made a chat's frame binary, so a text frame below
  // cannot be put down to small size.
  reading.reasons = {std::string(4000, 'r')};
  // Two points are the fewest that tell the full history from the latest point alone.
  reading.history = {HealthPoint{}, HealthPoint{}};
  rig.setSystem(reading);
  ASSERT_TRUE(whole->send(LiveFrame{LiveFrame::WatchSystem{}}));
  auto first = whole->frame();  // the whole reading at once
  ASSERT_TRUE(first && first->as<LiveFrame::System>());
  EXPECT_EQ(first->as<LiveFrame::System>()->system.history.size(), 2u);
  rig.host.server->publish(reading);
  auto pushed = whole->frame();  // later pushes carry the latest point only
  ASSERT_TRUE(pushed && pushed->as<LiveFrame::System>());
  EXPECT_EQ(whole->lastOpcode, Opcode::text);
  EXPECT_EQ(pushed->as<LiveFrame::System>()->system.history.size(), 1u);

  // Changing form in mid-connection must cost nothing: both replicas hold the same store, whether
  // it was built from patches, whole chats or both.
  for (Phone* phone : {patched.get(), whole.get()}) {
    EXPECT_EQ(phone->numberingFaults, 0);
    EXPECT_EQ(phone->replica.entities(), rig.published());
  }
}

TEST_F(LiveChannelTest, HeartbeatsAndADeltaMadeBeforeTheFirstAnswer) {
  const std::string epoch = makeDeltas(2);
  auto phone = rig.live();
  ASSERT_TRUE(phone->upgraded());
  makeDeltas(1);  // made while the socket is open but not answered yet
  LiveHello hello;
  hello.epoch = epoch;
  hello.seq = 2;
  ASSERT_TRUE(phone->send(LiveFrame{hello}));
  auto resume = phone->frame();
  ASSERT_TRUE(resume && resume->as<LiveResume>());
  // The phone said it was at 2 and the hub has since moved to 3, so the resume covers the delta
  // made while the socket waited.
  EXPECT_EQ(resume->as<LiveResume>()->to, 3u);
  // This reads delta 3. The heartbeat has to be the very next frame, which shows that the delta
  // was not sent a second time.
  ASSERT_TRUE(phone->frame());
  ASSERT_TRUE(phone->send(LiveFrame{LiveFrame::Heartbeat{77}}));
  auto beat = phone->frame();
  ASSERT_TRUE(beat && beat->as<LiveFrame::Heartbeat>());
  EXPECT_EQ(beat->as<LiveFrame::Heartbeat>()->s, 3u);  // the hub's head, once the delta

  // A ping belongs to the WebSocket layer, so the answer is read as a raw frame. It must echo the
  // payload and leave the live numbering alone.
  ASSERT_TRUE(phone->client().sendFrame(Opcode::ping, "abc"));
  auto pong = phone->next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, Opcode::pong);
  EXPECT_EQ(pong->payload, "abc");
  EXPECT_EQ(phone->numberingFaults, 0);
}

// Skips deltas and other frames that may arrive ahead of the ack; they are consumed, so the caller
// cannot read them afterwards. When no frame comes, it returns a blocked ack with the reason "no
// ack", so the caller's expectations fail instead of the loop running on.
LiveAck ackFor(Phone& phone) {
  for (;;) {
    auto frame = phone.frame();
    if (!frame) return LiveAck{"none", std::nullopt, JobStatus::blocked, "no ack"};
    if (const auto* ack = frame->as<LiveAck>()) return *ack;
  }
}

TEST_F(LiveChannelTest, CommandsAreAnsweredByOneAckEach) {
  auto phone = rig.live();
  ASSERT_TRUE(phone->hello());
  ASSERT_TRUE(phone->frame());

  // The body has to be valid JSON text, because the parsed value is taken without a check. Without
  // a body the command carries none.
  const auto command = [](std::string cid, std::string m, std::string p,
                          std::optional<std::string> body = std::nullopt) {
    LiveCommand c{std::move(cid), std::move(m), std::move(p), std::nullopt};
    if (body) c.b = json::Value::parse(*body).value();
    return LiveFrame{c};
  };

  // One request covers several rules: the method is put in upper case, the path is split before
  // %2F is decoded, so "a/b" stays one part, and of two values for the same query name the last
  // wins.
  ASSERT_TRUE(phone->send(command("cid-1", "post", "/v1/chats/a%2Fb/stop?a=1&a=2")));
  LiveAck ack = ackFor(*phone);
  EXPECT_EQ(ack.cid, "cid-1");
  EXPECT_EQ(ack.st, JobStatus::accepted);
  ASSERT_TRUE(ack.job);
  EXPECT_EQ(rig.lastRequest()->method, "POST");
  EXPECT_EQ(rig.lastRequest()->query, (std::map<std::string, std::string>{{"a", "2"}}));
  EXPECT_EQ(rig.lastParts(), (std::vector<std::string>{"chats", "a/b", "stop"}));
  EXPECT_EQ(rig.runs(), std::vector<std::string>{"a/b"});

  // The same cid again: the existing job, no second run.
  ASSERT_TRUE(phone->send(command("cid-1", "POST", "/v1/chats/a%2Fb/stop")));
  // The repeat drops the query and changes the method's case, so the match has to come from the
  // cid and not from the request's text.
  LiveAck again = ackFor(*phone);
  EXPECT_EQ(again.cid, "cid-1");
  EXPECT_EQ(again.job, ack.job);
  EXPECT_EQ(rig.runs().size(), 1u);

  // A body that is no JSON object is still recorded under the cid, and a repeat finds it.
  for (const char* body : {R"("text")", "12", "[1,2]"}) {
    SCOPED_TRACE(body);
    const std::string cid = std::string("odd-") + body;
    ASSERT_TRUE(phone->send(command(cid, "POST", "/v1/chats/c9/stop", body)));
    LiveAck first = ackFor(*phone);
    EXPECT_EQ(first.cid, cid);
    EXPECT_EQ(first.st, JobStatus::accepted);
    ASSERT_TRUE(phone->send(command(cid, "POST", "/v1/chats/c9/stop", body)));
    EXPECT_EQ(ackFor(*phone).job, first.job);
  }
  // One run came from cid-1 and one from each of the three odd bodies; their three repeats added
  // none.
  EXPECT_EQ(rig.runs().size(), 4u);

  struct Case {
    const char* method;
    const char* path;
    JobStatus status;
    std::optional<std::string> reason;
  };
  // None of these makes a job, so each ack has no job id. A plain read is done at once, while the
  // pairing, hook and live paths are answered as if they did not exist when they come in as
  // commands.
  for (const Case& c : {Case{"GET", "/v1/status", JobStatus::done, std::nullopt},
                        Case{"POST", "/pair", JobStatus::failed, "Not found"},
                        Case{"POST", "/v1/hook", JobStatus::failed, "Not found"},
                        Case{"GET", "/v1/live", JobStatus::failed, "Not found"}}) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(phone->send(command(std::string("x") + c.path, c.method, c.path)));
    LiveAck answer = ackFor(*phone);
    EXPECT_EQ(answer.cid, std::string("x") + c.path);
    EXPECT_EQ(answer.st, c.status);
    EXPECT_EQ(answer.reason, c.reason);
    EXPECT_EQ(answer.job, std::nullopt);
  }

  // A path longer than a request's head may be is refused before it is split or routed.
  std::string longPath = "/v1/chats/c1/stop";
  while (longPath.size() <= bridge::HTTPParser::maxHead) longPath += "/a";
  // Kept for comparison: had the long path reached the router, the recorded parts would have
  // changed.
  const auto routedBefore = rig.lastParts();
  ASSERT_TRUE(phone->send(command("long", "POST", longPath)));
  LiveAck refused = ackFor(*phone);
  EXPECT_EQ(refused.st, JobStatus::failed);
  EXPECT_EQ(refused.reason, "Bad body");
  EXPECT_EQ(rig.lastParts(), routedBefore);

  // Without a handler the command must still get its ack, with a reason. The handler comes back
  // before the next command, which needs it.
  rig.setHandlerGone(true);
  ASSERT_TRUE(phone->send(command("late", "POST", "/v1/chats/c1/stop")));
  EXPECT_EQ(ackFor(*phone).reason, "The Mac app is starting");
  rig.setHandlerGone(false);

  // This must stay the last step, because the device removes itself and its socket closes. The ack
  // has to arrive before the close.
  ASSERT_TRUE(phone->send(command("bye", "DELETE", "/v1/devices/self")));
  LiveAck bye = ackFor(*phone);
  EXPECT_EQ(bye.st, JobStatus::done);
  EXPECT_TRUE(phone->client().closedByPeer());
}

TEST_F(LiveChannelTest, ACommandsEffectNamesItInTheDelta) {
  Snapshot snapshot = emptySnapshot();
  AccountStatus account = accountFor("work");
  account.sessions = {chatIn("c1", "work", t0)};
  snapshot.accounts = {account};
  rig.host.server->publish(snapshot);
  auto phone = rig.live();
  ASSERT_TRUE(phone->hello());
  // Reading up to the head first leaves only later frames for the loop below.
  ASSERT_TRUE(phone->catchUp(rig.mark().second));

  LiveCommand stop{"cid-7", "POST", "/v1/chats/c1/stop", std::nullopt};
  ASSERT_TRUE(phone->send(LiveFrame{stop}));
  LiveAck ack = ackFor(*phone);
  ASSERT_TRUE(ack.job);
  rig.host.clock->advance(5);
  snapshot.accounts.front().sessions.front().activity = SessionStatus::Activity::failed;
  rig.host.server->publish(snapshot);
  // The job id from the ack makes this the later state of the job the command started, and the
  // request id equal to the cid lets the hub name the command.
  Job done{*ack.job, "cid-7", "stop", "c1", JobStatus::done, std::nullopt, Date{t0}};
  rig.host.server->jobChanged(done, rig.device.id);
  // The delta with the chat's change names the command (its expected effect), and so does
  // the one with its done job; any other delta names none.
  int named = 0;
  // Taken after both changes, so the loop ends once the replica holds them, however many deltas
  // they were spread over.
  const std::uint64_t head = rig.mark().second;
  while (phone->replica.seq() < head) {
    auto frame = phone->frame();
    ASSERT_TRUE(frame);
    const auto* delta = frame->as<LiveDelta>();
    if (!delta) continue;
    bool carriesEffect = false;
    for (const LiveOp& op : delta->ops) {
      const auto* job = op.as<Job>();
      // A job that is merely accepted does not count as an effect, so a delta with only that must
      // name no command.
      if (op.as<LiveOp::PatchChat>() || (job && job->status == JobStatus::done))
        carriesEffect = true;
    }
    EXPECT_EQ(delta->c,
              carriesEffect ? std::optional(std::vector<std::string>{"cid-7"}) : std::nullopt);
    named += carriesEffect;
  }
  // The chat's change and the done job may share one delta or come in two, so the exact number is
  // left open.
  EXPECT_GE(named, 1);
  EXPECT_EQ(phone->replica.entities().jobs.at(*ack.job).status, JobStatus::done);
}

// Compresses in one go for frames built by hand. Negative window bits give raw DEFLATE without
// zlib's header and checksum.
std::string rawDeflate(const std::string& bytes, int strategy) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, strategy);
  // deflateBound needs the initialised stream, and its result is large enough for a single deflate
  // call with Z_FINISH to complete. The string is cut to the real length afterwards.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST_F(LiveChannelTest, BadInputIsDroppedAndTheSocketKept) {
  auto phone = rig.live();
  // A second socket shows that bad input on one connection leaves the others served.
  auto bystander = rig.live();
  ASSERT_TRUE(phone->hello());
  ASSERT_TRUE(bystander->hello());
  ASSERT_TRUE(phone->frame());
  ASSERT_TRUE(bystander->frame());

  // 1 MiB of DEFLATE that inflates far past 16 MiB: incompressible bytes, then zeros.
  std::mt19937 random(1);
  // DEFLATE cannot shrink the 950 KiB of random bytes, whereas 40 MiB of zeros shrink about a
  // thousandfold to some 40 KiB. Together they stay just under 1 MiB.
  std::string bytes(950u * 1024, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  bytes += std::string(40u * 1024 * 1024, '\0');
  // In these binary frames the first byte says how to read the rest: 0x01 stands before raw
  // DEFLATE. Z_RLE only looks for runs, which is all the zeros need.
  const std::string bomb = "\x01" + rawDeflate(bytes, Z_RLE);
  // 16 KiB that inflates, within the cap, to millions of values.
  std::string values = "{\"t\":\"hb\",\"x\":[";
  // Three million times two characters is about 6 MB of text, below the 16 MiB cap. The frame is
  // also well-formed JSON, which leaves the number of values as the thing under test.
  for (int i = 0; i < 3'000'000; ++i) values += "0,";
  values += "0]}";
  const std::string manyValues = "\x01" + rawDeflate(values, Z_DEFAULT_STRATEGY);
  ASSERT_LT(manyValues.size(), 16u * 1024);

  struct Case {
    const char* name;
    Opcode opcode;
    std::string payload;
  };
  const std::vector<Case> cases = {{"not JSON", Opcode::text, "{not json"},
                                   {"unknown marker", Opcode::binary, "\x02{}"},
                                   {"bomb", Opcode::binary, bomb},
                                   {"many values", Opcode::binary, manyValues}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A payload over the socket's own limit would be refused for its size and never reach the
    // check that the case is about.
    ASSERT_LE(c.payload.size(), bridge::WebSocket::maxPayload);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(phone->client().sendFrame(c.opcode, c.payload));
    // Frames on a socket keep their order, so getting the heartbeat as the next frame proves both
    // that the socket is open and that the three bad frames drew no answer.
    ASSERT_TRUE(phone->send(LiveFrame{LiveFrame::Heartbeat{}}));
    auto beat = phone->frame();
    ASSERT_TRUE(beat && beat->as<LiveFrame::Heartbeat>());
    EXPECT_TRUE(phone->client().quietFor(kQuiet));  // no answer to any of the three
  }
  ASSERT_TRUE(bystander->send(LiveFrame{LiveFrame::Heartbeat{}}));
  auto beat = bystander->frame();
  EXPECT_TRUE(beat && beat->as<LiveFrame::Heartbeat>());
}

TEST_F(LiveChannelTest, APhoneThatStopsReadingIsCutOff) {
  auto stuck = rig.live();
  auto reader = rig.live();
  ASSERT_TRUE(stuck->hello({"patch"}));
  ASSERT_TRUE(reader->hello({"patch", "z"}));  // its frames travel compressed: a few KiB
  ASSERT_TRUE(reader->frame());
  // Counted once both phones are connected, so a fall by one means that exactly one of them was
  // cut off.
  const std::size_t before = rig.host.server->connectionCount();
  Snapshot snapshot = emptySnapshot();
  int rounds = 0;
  // The limit of 200 rounds, about 100 MiB of unread text, makes the test fail at the count below
  // if the socket is never closed, where it would otherwise loop for ever.
  for (; rounds < 200 && rig.host.server->connectionCount() == before; ++rounds) {
    PendingPrompt prompt = promptIn("big" + std::to_string(rounds), "work", t0);
    // Each round has a new prompt id and letter, so every delta carries a full 512 KiB of new text
    // to the phone that does not compress.
    prompt.summary = std::string(512 * 1024, static_cast<char>('a' + rounds % 26));
    snapshot.prompts = {prompt};
    rig.host.server->publish(snapshot);
    // Gives each round a delta of its own; publishes merged into one would leave less waiting on
    // the stuck socket.
    rig.mark();
  }
  ASSERT_TRUE(reader->catchUp(rig.mark().second));
  EXPECT_EQ(rig.host.server->connectionCount(), before - 1);
  EXPECT_EQ(reader->numberingFaults, 0);
}

// A socket cut off by the message page that a feed poll sends is not touched again for the
// chat's work that follows it.
TEST_F(LiveChannelTest, AFeedPollThatCutsASocketOffGoesOn) {
  auto feed = rig.addChat("big", {});
  LiveWork work;
  work.running = {RunningTool{"t1", "Bash", "make", Date{t0}}};
  auto phone = rig.live();
  ASSERT_TRUE(phone->hello({"patch"}));
  ASSERT_TRUE(phone->frame());
  ASSERT_TRUE(phone->send(LiveFrame{LiveFrame::Sub{"big", true}}));
  auto page = phone->frame();
  ASSERT_TRUE(page && page->as<LiveMessages>());
  // The page has been read and the chat is being watched, so the poll below is sure to have this
  // socket to send to.
  ASSERT_EQ(rig.host.server->watchedChats(), std::set<std::string>{"big"});
  const std::size_t before = rig.host.server->connectionCount();

  ChatMessage huge = channel_test::messages(1).front();
  // The phone did not ask for "z", so this run of one letter is not compressed and keeps its full
  // size on the way out.
  huge.text = std::string(9 * 1024 * 1024, 'x');  // one page past the unsent limit
  feed->queue(huge);
  // Set before the poll, so that the same poll still has work to send after the page has closed
  // the socket.
  feed->setWork(work);
  rig.host.server->pokeFeeds();
  EXPECT_TRUE(
      wait_test::eventually([&] { return rig.host.server->connectionCount() == before - 1; }));
  // A new phone getting its answer shows that the server came through the poll.
  auto other = rig.live();
  ASSERT_TRUE(other->hello());
  EXPECT_TRUE(other->frame());
}

// Phones connect, drop and resume while the Mac changes 200 times; each ends with the hub's
// published store.
TEST_F(LiveChannelTest, ReplicasConvergeWhilePhonesComeAndGo) {
  // Fixed seeds repeat the same changes, drops and reconnects on each run.
  testing::SnapshotGenerator generator(3);
  std::mt19937 random(5);
  Snapshot snapshot = generator.make(2, 3);
  std::vector<std::unique_ptr<Phone>> phones(3);
  // Holds each phone's replica while it has no socket, so that the next connection can carry on
  // from it.
  std::vector<LiveState> kept(3);
  std::uint64_t head = 0;
  for (int change = 0; change < 200; ++change) {
    snapshot = generator.mutate(snapshot);
    rig.host.server->publish(snapshot);
    // Only every fourth change is marked; the others are left to the hub's own batching, so deltas
    // of different sizes occur.
    if (change % 4 == 0) head = rig.mark().second;
    for (std::size_t i = 0; i < phones.size(); ++i) {
      auto& phone = phones[i];
      // Phones read only now and then, so one may drop with frames unread. Its kept replica then
      // lags, and the next connection has to fill the gap.
      if (phone && change % 4 == 0 && random() % 2 == 0) {
        ASSERT_TRUE(phone->catchUp(head));
      }
      if (phone && random() % 8 == 0) {
        kept[i] = phone->replica;
        phone.reset();
      } else if (!phone && random() % 3 == 0) {
        // As often as the device may open a connection.
        rig.host.clock->advance(1 / bridge::ConnectionLimits{}.deviceOpensPerSecond);
        phone = rig.live();
        // The replica goes in before the hello, which tells the server the place to resume from.
        phone->replica = kept[i];
        ASSERT_TRUE(phone->hello({"patch", "z"}));
      }
    }
  }
  // The last of the 200 changes may still be waiting in the hub; this mark gives a head that
  // covers them all.
  head = rig.mark().second;
  for (std::size_t i = 0; i < phones.size(); ++i) {
    if (!phones[i]) {
      phones[i] = rig.live();
      phones[i]->replica = kept[i];
      ASSERT_TRUE(phones[i]->hello({"patch", "z"}));
    }
    ASSERT_TRUE(phones[i]->catchUp(head));
    EXPECT_EQ(phones[i]->replica.entities(), rig.published());
    EXPECT_EQ(phones[i]->numberingFaults, 0);
    EXPECT_EQ(phones[i]->emptyMessages, 0);
  }
}

}  // namespace
}  // namespace nimbrel::live_channel_test
