/*
 * Drives the phone's stream socket from both ends and checks which messages come out and in what
 * order. Each test opens sockets through the shared rig, sends JSON text or raw frames, pushes
 * state in through the server or a chat feed, then reads replies with the typed readers below.
 * Those readers take messages off the socket one by one, so the expectations must follow the order
 * in which the server sends. Silence is checked as well as delivery, since much of the contract is
 * about what must not be sent twice.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "NimbrelBridge/Server/ChannelTestSupport.hpp"
#include "NimbrelProtocol/Models/SnapshotFixtures.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::stream_channel_test {
namespace {

using channel_test::ChannelRig;
using channel_test::Opcode;
using channel_test::Phone;
using testing::emptySnapshot;
using testing::promptIn;
using testing::t0;

constexpr auto kQuiet = std::chrono::milliseconds(50);

// The next text message of a stream socket, read as the phone's record.
std::optional<WSServerMessage> nextMessage(Phone& phone) {
  // A missing message, a frame that is not text and a payload that does not decode all come back
  // as nullopt, so a failed expectation does not say which of them happened.
  auto message = phone.next();
  if (!message || message->opcode != Opcode::text) return std::nullopt;
  auto decoded = json::decode<WSServerMessage>(message->payload);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Takes one message off the socket whatever its type. A message of another type is consumed and
// lost, not skipped, so next<Pong> also proves that nothing else came before the pong.
template <class T>
std::optional<T> next(Phone& phone) {
  auto message = nextMessage(phone);
  if (!message) return std::nullopt;
  if (const auto* payload = std::get_if<T>(&message->payload)) return *payload;
  return std::nullopt;
}

std::string client(const std::string& json) {
  return json;
}

class StreamChannelTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test talks to a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(rig.started); }
  ChannelRig rig;
};

TEST_F(StreamChannelTest, SnapshotsFromTheHandlerThenOnChangeOnly) {
  Snapshot fromHandler = emptySnapshot();
  fromHandler.prompts = {promptIn("p1", "work", t0)};
  rig.setSnapshot(fromHandler);
  auto phone = rig.stream();
  ASSERT_TRUE(phone->upgraded());
  auto first = next<Snapshot>(*phone);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->prompts.size(), 1u);

  // Not cached yet: the first publish goes out even though it matches.
  rig.host.server->publish(fromHandler);
  EXPECT_TRUE(next<Snapshot>(*phone));
  Snapshot later = fromHandler;
  // The time moves by 30 while the rest stays equal, so a comparison that included the time would
  // send a frame here and break the silence below.
  later.at = later.at + 30;
  rig.host.server->publish(later);  // only the time differs
  rig.mark();
  EXPECT_TRUE(phone->client().quietFor(kQuiet));
  later.engineOwner = true;
  rig.host.server->publish(later);
  auto changed = next<Snapshot>(*phone);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->engineOwner);

  // A second socket gets the cached bytes, not the handler's older snapshot.
  auto second = rig.stream();
  auto cached = next<Snapshot>(*second);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->engineOwner);
}

TEST_F(StreamChannelTest, SubscribePagesAndWork) {
  // With 250 messages the first page holds the newest 200: it starts at index 250 - 200 = 50,
  // which is both the id m50 and the value of before, the point where older messages end.
  auto feed = rig.addChat("long", channel_test::messages(250));
  rig.addChat("short", channel_test::messages(150));
  LiveWork work;
  work.running = {RunningTool{"t1", "Bash", "make", Date{t0}}};
  feed->setWork(work);
  auto phone = rig.stream();
  ASSERT_TRUE(phone->upgraded());

  ASSERT_TRUE(phone->sendText(R"({"type":"subscribe"})"));  // no chat: nothing happens
  ASSERT_TRUE(phone->sendText(R"({"type":"subscribe","chatId":"long"})"));
  auto page = next<WSServerMessage::Messages>(*phone);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->messages.size(), 200u);
  EXPECT_EQ(page->messages.front().id, "m50");
  EXPECT_EQ(page->before, 50);
  EXPECT_TRUE(page->reset);
  auto sentWork = next<WSServerMessage::Work>(*phone);
  ASSERT_TRUE(sentWork);
  EXPECT_EQ(sentWork->work, work);
  EXPECT_EQ(rig.host.server->watchedChats(), std::set<std::string>{"long"});

  // New messages on the next poll; the same work is not sent again.
  feed->queue(channel_test::messages(1).front());
  rig.host.server->pokeFeeds();
  auto fresh = next<WSServerMessage::Messages>(*phone);
  ASSERT_TRUE(fresh);
  // A poll adds to what the phone already has: reset is false, so the page is not replaced, and
  // before is empty because nothing is said about older messages.
  EXPECT_FALSE(fresh->reset);
  EXPECT_EQ(fresh->messages.size(), 1u);
  EXPECT_EQ(fresh->before, std::nullopt);
  rig.mark();
  EXPECT_TRUE(phone->client().quietFor(kQuiet));

  // All 150 messages fit in one page of 200, so there is nothing older to point to. Subscribing
  // again also replaces the page of the chat watched before.
  ASSERT_TRUE(phone->sendText(R"({"type":"subscribe","chatId":"short"})"));
  page = next<WSServerMessage::Messages>(*phone);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->messages.size(), 150u);
  EXPECT_EQ(page->before, std::nullopt);

  ASSERT_TRUE(phone->sendText(R"({"type":"unsubscribe"})"));
  // Asking for cursors makes the page carry a cursor for the older messages of this 250 message
  // chat.
  ASSERT_TRUE(phone->sendText(R"({"type":"subscribe","chatId":"long","cursors":true})"));
  page = next<WSServerMessage::Messages>(*phone);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->cursor, "older");
  EXPECT_TRUE(next<WSServerMessage::Work>(*phone));  // forgotten by the subscription: sent again
}

TEST_F(StreamChannelTest, PingsJobsAndHealth) {
  auto phone = rig.stream();
  ASSERT_TRUE(phone->upgraded());
  ASSERT_TRUE(phone->sendText(R"({"type":"hello"})"));  // not a stream message: ignored
  ASSERT_TRUE(phone->sendText(R"({"type":"ping"})"));
  // The hello before it got no reply, or that reply would be read here in place of the pong.
  EXPECT_TRUE(next<WSServerMessage::Pong>(*phone));
  // This is a WebSocket ping frame, not the JSON ping above: the answer is a pong frame that
  // echoes the payload, so it is read raw with phone->next().
  ASSERT_TRUE(phone->client().sendFrame(Opcode::ping, "abc"));
  auto pong = phone->next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, Opcode::pong);
  EXPECT_EQ(pong->payload, "abc");

  // A job goes to the stream sockets of the device that sent the command only.
  auto [other, otherToken] = rig.host.pairDevice("Phone 2");
  Phone bystander(rig.host.port(), otherToken, "/v1/stream");
  ASSERT_TRUE(bystander.upgraded());
  Job job{"job-1", "r-1", "stop", "c1", JobStatus::done, std::nullopt, Date{t0}};
  // The job is addressed by device id; the bystander is paired as a different device, so its
  // socket must stay silent.
  rig.host.server->jobChanged(job, rig.device.id);
  auto delivered = next<Job>(*phone);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, job);
  rig.mark();
  EXPECT_TRUE(bystander.client().quietFor(kQuiet));

  // Health: nothing until a reading exists; pushes carry the latest point only.
  ASSERT_TRUE(phone->sendText(R"({"type":"watchSystem"})"));
  rig.mark();
  EXPECT_TRUE(phone->client().quietFor(kQuiet));
  SystemHealth reading;
  // Two points go in and one comes out, the one at Date{2}, the last of the history.
  reading.history = {HealthPoint{Date{1}}, HealthPoint{Date{2}}};
  rig.host.server->publish(reading);
  auto pushed = next<SystemHealth>(*phone);
  ASSERT_TRUE(pushed);
  ASSERT_EQ(pushed->history.size(), 1u);
  EXPECT_EQ(pushed->history.front().at, Date{2});
  ASSERT_TRUE(phone->sendText(R"({"type":"unwatchSystem"})"));
  rig.mark();
  rig.host.server->publish(reading);
  rig.mark();
  EXPECT_TRUE(phone->client().quietFor(kQuiet));
}

TEST_F(StreamChannelTest, UndecodableMessagesAreIgnored) {
  auto phone = rig.stream();
  auto other = rig.stream();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(phone->sendText("{not json"));
    ASSERT_TRUE(phone->sendText(R"({"type":"dance"})"));
    // A binary frame is ignored like bad text. After 60 such messages the socket must still be
    // open and answering, and the other socket must be unaffected.
    ASSERT_TRUE(phone->client().sendFrame(Opcode::binary, "\x01\x02"));
  }
  ASSERT_TRUE(phone->sendText(client(R"({"type":"ping"})")));
  EXPECT_TRUE(next<WSServerMessage::Pong>(*phone));
  ASSERT_TRUE(other->sendText(R"({"type":"ping"})"));
  EXPECT_TRUE(next<WSServerMessage::Pong>(*other));
}

}  // namespace
}  // namespace nimbrel::stream_channel_test
