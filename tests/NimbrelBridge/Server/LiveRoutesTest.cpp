#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>

#include "NimbrelBridge/Server/ChannelTestSupport.hpp"
#include "NimbrelBridge/Server/RoutesTestHost.hpp"
#include "NimbrelProtocol/LiveSync/LiveSyncFixtures.hpp"
#include "Platform/WaitSupport.hpp"

// The live channel over the real routes, command road and job book, with the fake host behind
// them: what a phone's "cmd" does once the bridge is put together as the host puts it.
namespace nimbrel::live_routes_test {
namespace {

using bridge_test::FakeBridgeHandler;
using bridge_test::RoutesTestHost;
using channel_test::Phone;

LiveFrame command(std::string cid, std::string method, std::string path) {
  return LiveFrame{LiveCommand{std::move(cid), std::move(method), std::move(path), std::nullopt}};
}

LiveAck nextAck(Phone& phone) {
  for (;;) {
    auto frame = phone.frame();
    if (!frame) return LiveAck{"none", std::nullopt, JobStatus::blocked, "no ack"};
    if (const auto* ack = frame->as<LiveAck>()) return *ack;
  }
}

// Reads deltas until one names `cid` among its causes.
bool deltaNaming(Phone& phone, const std::string& cid) {
  for (;;) {
    auto frame = phone.frame();
    if (!frame) return false;
    const auto* delta = frame->as<LiveDelta>();
    if (delta && delta->c && std::ranges::count(*delta->c, cid) > 0) return true;
  }
}

TEST(LiveRoutes, ACommandRunsThroughTheRoutesOnceAndItsJobReachesTheHub) {
  RoutesTestHost rig;
  rig.handler->finishWith(FakeBridgeHandler::Finish::never);
  rig.host.server->publish(testing::emptySnapshot());
  Phone phone(rig.host.port(), rig.token, "/v1/live");
  ASSERT_TRUE(phone.upgraded());
  ASSERT_TRUE(phone.hello());
  ASSERT_TRUE(phone.frame());

  ASSERT_TRUE(phone.send(command("cid-1", "post", "/v1/chats/a%2Fb/stop")));
  const LiveAck ack = nextAck(phone);
  EXPECT_EQ(ack.cid, "cid-1");
  EXPECT_EQ(ack.st, JobStatus::accepted);
  ASSERT_TRUE(ack.job);
  // The ack goes out as the road accepts the command, just before the host runs it.
  ASSERT_TRUE(wait_test::eventually([&] { return rig.handler->commandsRun().size() == 1; }));
  EXPECT_EQ(rig.handler->commandsRun()[0].command, "stop");
  EXPECT_EQ(rig.handler->commandsRun()[0].target, "a/b");
  EXPECT_EQ(rig.handler->commandsRun()[0].requestId, "cid-1");

  // The same cid again finds the job the road keeps; nothing runs twice.
  ASSERT_TRUE(phone.send(command("cid-1", "POST", "/v1/chats/a%2Fb/stop")));
  EXPECT_EQ(nextAck(phone).job, ack.job);
  EXPECT_EQ(rig.handler->commandsRun().size(), 1u);

  // The host finishes the job: the job book tells the hub, whose next delta names the command.
  ASSERT_TRUE(wait_test::eventually([&] { return rig.handler->completions().size() == 1; }));
  rig.handler->completions()[0](JobStatus::done, std::nullopt);
  std::promise<void> flushed;
  rig.host.server->liveMark([&flushed](const std::string&, std::uint64_t) { flushed.set_value(); });
  flushed.get_future().wait();
  EXPECT_TRUE(deltaNaming(phone, "cid-1"));

  ASSERT_TRUE(phone.send(command("status", "GET", "/v1/status")));
  EXPECT_EQ(nextAck(phone).st, JobStatus::done);

  rig.host.server->setHandler({});
  ASSERT_TRUE(phone.send(command("late", "POST", "/v1/chats/c1/stop")));
  const LiveAck late = nextAck(phone);
  EXPECT_EQ(late.st, JobStatus::failed);
  EXPECT_EQ(late.reason, "The Mac app is starting");
}

TEST(LiveRoutes, ACommandTheHostRefusesIsAckedFailedInItsWordsAndItsJobReachesTheHub) {
  RoutesTestHost rig;
  rig.handler->refuseWith(bridge::HostRefusal{409, "That chat is busy on the Mac"});
  rig.host.server->publish(testing::emptySnapshot());
  Phone phone(rig.host.port(), rig.token, "/v1/live");
  ASSERT_TRUE(phone.upgraded());
  ASSERT_TRUE(phone.hello());
  ASSERT_TRUE(phone.frame());

  ASSERT_TRUE(phone.send(command("cid-9", "POST", "/v1/chats/c1/stop")));
  const LiveAck ack = nextAck(phone);
  EXPECT_EQ(ack.cid, "cid-9");
  EXPECT_EQ(ack.st, JobStatus::failed);
  EXPECT_EQ(ack.reason, "That chat is busy on the Mac");
  EXPECT_TRUE(rig.handler->commandsRun().empty());

  // The failed job is in the book and, through its change, in the phone's copy of the store.
  for (;;) {
    const auto& jobs = phone.replica.entities().jobs;
    const auto found = std::ranges::find_if(
        jobs, [](const auto& entry) { return entry.second.requestId == "cid-9"; });
    if (found != jobs.end()) {
      EXPECT_EQ(found->second.status, JobStatus::failed);
      EXPECT_EQ(found->second.reason, "That chat is busy on the Mac");
      break;
    }
    ASSERT_TRUE(phone.frame());
  }
}

TEST(LiveRoutes, TheStreamChannelReadsTheHostThroughTheRoutesHandler) {
  RoutesTestHost rig;
  rig.handler->setSnapshot(testing::emptySnapshot());
  Phone stream(rig.host.port(), rig.token, "/v1/stream");
  ASSERT_TRUE(stream.upgraded());
  const auto first = stream.next();
  ASSERT_TRUE(first);
  EXPECT_NE(first->payload.find("\"snapshot\""), std::string::npos) << first->payload;
  EXPECT_FALSE(rig.handler->calls("snapshot").empty());
}

}  // namespace
}  // namespace nimbrel::live_routes_test
