/*
 * Runs a server in the test process and talks to it over local HTTP and live sockets. The fake
 * handler records the commands it is given and, when told never to finish them, leaves their
 * completions for the test to call. The live tests publish a snapshot, say hello and read the
 * first frame before they go on, so that later frames are changes or acknowledgements. Results are
 * judged by replies, audit entries, the hub's published store and the phone's replica.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "NimbrelBridge/Server/ChannelTestSupport.hpp"
#include "NimbrelBridge/Server/JobBook.hpp"
#include "NimbrelBridge/Server/LiveHub.hpp"
#include "NimbrelBridge/Server/RoutesTestHost.hpp"
#include "NimbrelProtocol/LiveSync/LiveSyncFixtures.hpp"

// What the server owns and what outlives it: a bare server still answers for its routes, the
// host's late answers find nothing freed, a revoked phone's queued commands never run, and the
// live hub's delayed flush keeps to its own timer.
namespace nimbrel::bridge_ownership_test {
namespace {

using bridge_test::bodyOf;
using bridge_test::BridgeTestHost;
using bridge_test::errorOf;
using bridge_test::FakeBridgeHandler;
using bridge_test::parseReply;
using bridge_test::RoutesTestHost;
using bridge_test::TestClient;
using channel_test::Phone;

LiveFrame command(std::string cid, std::string method, std::string path) {
  return LiveFrame{LiveCommand{std::move(cid), std::move(method), std::move(path), std::nullopt}};
}

// Frames of other kinds are read and dropped on the way, so a test that also needs them must read
// them first. Nothing is returned once no more frames come.
std::optional<LiveAck> nextAck(Phone& phone) {
  while (auto frame = phone.frame()) {
    if (const auto* ack = frame->as<LiveAck>()) return *ack;
  }
  return std::nullopt;
}

// Prompts are numbered from p0, so each larger snapshot contains the smaller ones, and going from
// one prompt to two adds only p1.
Snapshot withPrompts(int count) {
  Snapshot snapshot = testing::emptySnapshot();
  for (int i = 0; i < count; ++i)
    snapshot.prompts.push_back(testing::promptIn("p" + std::to_string(i), "work", testing::t0));
  return snapshot;
}

// Reads frames until the phone's copy holds `count` prompts.
bool holdsPrompts(Phone& phone, std::size_t count) {
  // The count is checked before each read, so nothing is read when the replica already matches,
  // and frames beyond the match stay unread for the next call.
  while (phone.replica.entities().prompts.size() != count) {
    if (!phone.frame()) return false;
  }
  return true;
}

TEST(BridgeOwnership, AServerWithoutAHandlerSaysTheMacIsStarting) {
  BridgeTestHost host;
  ASSERT_TRUE(host.start());
  const auto [device, token] = host.pairDevice();
  TestClient client("127.0.0.1", host.port());
  for (const auto& [method, path] :
       {std::pair{"GET", "/v1/status"}, std::pair{"POST", "/v1/chats/c1/stop"},
        std::pair{"POST", "/v1/uploads"}}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(
        client.send(bridge_test::request(method, path, {"Authorization: Bearer " + token})));
    const auto reply = parseReply(client.response());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(errorOf(reply), "The Mac app is starting");
  }
}

TEST(BridgeOwnership, ACompletionAfterTheServerIsGoneDoesNothing) {
  RoutesTestHost rig;
  // Without this the job could finish by itself, and there would be no completion left to call
  // late.
  rig.handler->finishWith(FakeBridgeHandler::Finish::never);
  const auto accepted = rig.ask("POST", "/v1/chats/c1/stop", R"({"requestId":"r1"})");
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->status, 202);
  ASSERT_EQ(rig.handler->completions().size(), 1u);
  // The completion is copied out so that it can be called after the server has been destroyed.
  const bridge::JobDone done = rig.handler->completions()[0];

  // The host replaces its server (say, for another port) while the command still runs.
  rig.host.server->stop();
  rig.host.server.reset();
  // It is called twice with different results, as a host might; neither call may touch the
  // destroyed server or add to the audit log.
  done(JobStatus::done, std::nullopt);
  done(JobStatus::failed, "late");
  EXPECT_EQ(rig.auditResults(), std::vector<std::string>{"accepted"});
}

TEST(BridgeOwnership, AJobThatLeavesTheBookUnfinishedLeavesTheLiveStoreToo) {
  RoutesTestHost rig;
  rig.handler->finishWith(FakeBridgeHandler::Finish::never);
  rig.host.server->publish(testing::emptySnapshot());
  TestClient client("127.0.0.1", rig.host.port());
  std::vector<std::string> ids;
  // The loop includes the limit, so it starts one unfinished job more than a device's share. If
  // the share were 3, jobs r0 to r3 would be made and r0 would have to go.
  for (std::size_t i = 0; i <= bridge::JobBook::shareOfDevice; ++i) {
    const auto reply = rig.ask(client, "POST", "/v1/chats/c1/stop",
                               R"({"requestId":"r)" + std::to_string(i) + R"("})");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 202);
    ids.push_back(bodyOf(reply)["job"]["id"]);
  }
  // The hub's store is read inside the server's callback and handed over through the promise.
  // Waiting for the future also keeps the promise, captured by reference, alive until it is set.
  std::promise<LiveEntities> published;
  rig.host.server->liveMark([&](const std::string&, std::uint64_t) {
    published.set_value(rig.host.server->hub().published());
  });
  const LiveEntities store = published.get_future().get();
  // The oldest job is gone from the live store although it never finished, and the newest is
  // there. Without this removal phones would go on seeing a job that the book has forgotten.
  EXPECT_EQ(store.jobs.count(ids.front()), 0u);
  EXPECT_EQ(store.jobs.count(ids.back()), 1u);
  EXPECT_EQ(store.jobs.size(), bridge::JobBook::shareOfDevice);
}

TEST(BridgeOwnership, ARevokedDevicesQueuedCommandsAreRefusedAndNeverRun) {
  RoutesTestHost rig;
  rig.handler->finishWith(FakeBridgeHandler::Finish::never);
  rig.host.server->publish(testing::emptySnapshot());
  Phone phone(rig.host.port(), rig.token, "/v1/live");
  ASSERT_TRUE(phone.upgraded());
  ASSERT_TRUE(phone.hello());
  ASSERT_TRUE(phone.frame());

  // The phone unpairs itself with two commands already behind it, all read at once.
  std::string bytes;
  for (const LiveFrame& frame :
       {command("bye", "DELETE", "/v1/devices/self"), command("after", "POST", "/v1/chats/c1/stop"),
        command("status", "GET", "/v1/status")}) {
    // Frames from a client must be masked, and any four bytes will do as the key. Joining the
    // frames in one buffer lets the server receive the later commands before it has acted on the
    // unpairing.
    bytes += bridge::WebSocket::encodeMasked(bridge::WebSocket::Opcode::text,
                                             *LiveCodec::data(frame), {1, 2, 3, 4});
  }
  ASSERT_TRUE(phone.client().send(bytes));

  const auto bye = nextAck(phone);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->st, JobStatus::done);
  // The acknowledgements arrive in the order of the commands, so each is matched by its cid. Even
  // the plain status request is refused once the device is unpaired.
  for (const char* cid : {"after", "status"}) {
    SCOPED_TRACE(cid);
    const auto refused = nextAck(phone);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->cid, cid);
    EXPECT_EQ(refused->st, JobStatus::failed);
    EXPECT_EQ(refused->reason, "Not paired");
  }
  // The unpairing is carried out without the handler, so an empty list proves that the stop
  // command behind it did not run.
  EXPECT_TRUE(rig.handler->commandsRun().empty());
  EXPECT_TRUE(phone.client().closedByPeer());
}

TEST(BridgeOwnership, DelayedDeltasGoOutOnTheirOwnTimerWhateverTheWallClockSays) {
  // The server gets timers of its own here, apart from the host's clock, which this test holds
  // still and then sets back.
  BridgeTestHost host({"127.0.0.1"}, 0, {}, BridgeTestHost::Timers::own);
  ASSERT_TRUE(host.start());
  const auto [device, token] = host.pairDevice();
  host.server->publish(withPrompts(0));
  Phone phone(host.port(), token, "/v1/live");
  ASSERT_TRUE(phone.upgraded());
  ASSERT_TRUE(phone.hello());
  ASSERT_TRUE(phone.frame());

  host.server->publish(withPrompts(1));
  ASSERT_TRUE(holdsPrompts(phone, 1));
  // The wall clock stands still: the next change waits for the batch timer, which flushes.
  host.server->publish(withPrompts(2));
  ASSERT_TRUE(holdsPrompts(phone, 2));
  // The wall clock is set back an hour: changes still go out.
  host.clock->set(host.clock->now() - 3600);
  // A delay worked out from wall time could now wait about an hour, because the last flush would
  // seem to lie in the future. Two changes are sent so that both the first one after the jump and
  // the one following it are covered.
  host.server->publish(withPrompts(3));
  ASSERT_TRUE(holdsPrompts(phone, 3));
  host.server->publish(withPrompts(4));
  ASSERT_TRUE(holdsPrompts(phone, 4));
  // Reaching the right count is not enough: the frames must also have arrived without a fault in
  // their numbering.
  EXPECT_EQ(phone.numberingFaults, 0);
}

}  // namespace
}  // namespace nimbrel::bridge_ownership_test
