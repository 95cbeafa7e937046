// A peer that has shown no token holds little and for a short time, and is never pushed out
// before it had the chance to show one; bodies have a deadline whoever sends them; a paired
// device holds its own share of connections.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "NimbrelBridge/Server/BridgeTestHost.hpp"
#include "NimbrelBridge/Server/ChannelTestSupport.hpp"
#include "NimbrelBridge/Server/Channels.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::token_budget_test {
namespace {

using bridge_test::BridgeTestHost;
using bridge_test::request;
using bridge_test::TestClient;

std::string bodyHead(const std::string& path, std::size_t length,
                     const std::vector<std::string>& headers = {}) {
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: mac\r\n";
  for (const auto& header : headers) head += header + "\r\n";
  return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Holds the server's queue inside a route, one call at a time, until the test lets it go on.
class QueueHold {
 public:
  void inRoute() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= arrived_; });
  }
  bool arrived(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, TestClient::patience, [&] { return arrived_ >= count; });
  }
  void release(int count = 1) {
    std::lock_guard lock(mutex_);
    released_ += count;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int released_ = 0;
};

// Lets every held call go when the test ends, however it ends, before the server is stopped.
struct ReleaseAtEnd {
  std::shared_ptr<QueueHold> hold;
  ~ReleaseAtEnd() { hold->release(1000); }
};

TEST(TokenBudget, ARequestWithoutATokenIsRefusedFromItsHeadAndItsBodyNeverHeld) {
  BridgeTestHost host({"127.0.0.1"});
  ASSERT_TRUE(host.start());
  const std::string token = host.pairDevice().second;
  TestClient client("127.0.0.1", host.port());
  // Most of a 1 MiB body: the answer comes before the rest of it, which is dropped unread.
  ASSERT_TRUE(client.send(bodyHead("/v1/chats/c1/stop", 1048576) + std::string(900000, 'b')));
  EXPECT_TRUE(client.response().value_or("").starts_with("HTTP/1.1 401"));
  ASSERT_TRUE(client.send(std::string(148576, 'b')));
  ASSERT_TRUE(client.send(request("GET", "/v1/status", {"Authorization: Bearer " + token})));
  EXPECT_TRUE(client.response().value_or("").starts_with("HTTP/1.1 "));
  EXPECT_EQ(host.server->connectionCount(), 1u);
}

// The relay asks which loopback connections were refused for want of a token and showed none
// since: those have had their chance to show one.
TEST(TokenBudget, ALoopbackConnectionRefusedForWantOfATokenIsListedUntilItShowsOne) {
  BridgeTestHost host({"127.0.0.1"});
  ASSERT_TRUE(host.start());
  const std::string token = host.pairDevice().second;
  TestClient client("127.0.0.1", host.port());
  const std::uint16_t port = client.localPort();
  EXPECT_FALSE(host.server->askedWithoutTokenFrom(port));
  ASSERT_TRUE(client.send(request("GET", "/v1/status")));
  EXPECT_TRUE(client.response().value_or("").starts_with("HTTP/1.1 401"));
  EXPECT_TRUE(host.server->askedWithoutTokenFrom(port));
  EXPECT_FALSE(host.server->tokenShownFrom(port));
  ASSERT_TRUE(client.send(request("GET", "/v1/status", {"Authorization: Bearer " + token})));
  EXPECT_FALSE(client.response().value_or("HTTP/1.1 401").starts_with("HTTP/1.1 401"));
  EXPECT_FALSE(host.server->askedWithoutTokenFrom(port));
  EXPECT_TRUE(host.server->tokenShownFrom(port));
}

TEST(TokenBudget, AnswersPileUpForAPeerWithoutATokenOnlyWithinASmallBudget) {
  BridgeTestHost host({"127.0.0.1"});
  ASSERT_TRUE(host.start());
  // 70,000 tiny requests without a token, their answers unread: some 8 MB of answers, about
  // half of which the sockets buffer. The rest may not pile up in the server.
  TestClient client("127.0.0.1", host.port(), {}, 4096);
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += "GET / HTTP/1.1\r\n\r\n";
  for (int i = 0; i < 70 && client.send(burst); ++i) {
  }
  EXPECT_TRUE(client.closedByPeer());
}

TEST(TokenBudget, AConnectionWithoutATokenIsClosedAfterAFewRequests) {
  BridgeTestHost host({"127.0.0.1"});
  ASSERT_TRUE(host.start());
  const std::string token = host.pairDevice().second;
  const std::size_t most = bridge::ConnectionLimits{}.tokenlessRequests;
  TestClient tokenless("127.0.0.1", host.port());
  TestClient paired("127.0.0.1", host.port());
  for (std::size_t i = 0; i < most; ++i) {
    ASSERT_TRUE(tokenless.send(request("GET", "/v1/status")));
    EXPECT_TRUE(tokenless.response().value_or("").starts_with("HTTP/1.1 401"));
    ASSERT_TRUE(paired.send(request("GET", "/v1/status", {"Authorization: Bearer " + token})));
    ASSERT_TRUE(paired.response());
  }
  EXPECT_TRUE(tokenless.closedByPeer());
  ASSERT_TRUE(paired.send(request("GET", "/v1/status", {"Authorization: Bearer " + token})));
  EXPECT_TRUE(paired.response());
}

TEST(TokenBudget, APairedPhoneIsServedAheadOfAFloodOfRequestsWithoutAToken) {
  BridgeTestHost host({"127.0.0.1"});
  auto hold = std::make_shared<QueueHold>();
  host.server->setRoute([hold](const bridge::HTTPRequest&, const std::vector<std::string>& parts,
                               const bridge::Device&) {
    if (parts == std::vector<std::string>{"hold"}) hold->inRoute();
    return bridge::HTTPResponse::jsonBody("{}", 200);
  });
  ASSERT_TRUE(host.start());
  const ReleaseAtEnd releaseAtEnd{hold};
  const std::string bearer = "Authorization: Bearer " + host.pairDevice().second;
  TestClient holder("127.0.0.1", host.port());
  TestClient phone("127.0.0.1", host.port());
  ASSERT_TRUE(phone.send(request("GET", "/v1/status", {bearer})));
  ASSERT_TRUE(phone.response());
  constexpr int kFlood = 64;
  std::vector<std::unique_ptr<TestClient>> flood;
  for (int i = 0; i < kFlood; ++i)
    flood.push_back(std::make_unique<TestClient>("127.0.0.1", host.port()));
  ASSERT_TRUE(wait_test::eventually([&] { return host.server->connectionCount() == kFlood + 2; }));
  // While the queue stands in a route, every connection of the flood asks, and then the phone.
  ASSERT_TRUE(holder.send(request("GET", "/v1/hold", {bearer})));
  ASSERT_TRUE(hold->arrived(1));
  std::string burst;
  for (int i = 0; i < 4; ++i) burst += request("GET", "/v1/status");
  for (auto& client : flood) ASSERT_TRUE(client->send(burst));
  ASSERT_TRUE(phone.send(request("GET", "/v1/hold", {bearer})));
  hold->release();
  // The phone's request is served before most of the flood has had a turn.
  ASSERT_TRUE(hold->arrived(2));
  int answered = 0;
  for (auto& client : flood) answered += client->quietFor(std::chrono::milliseconds(0)) ? 0 : 1;
  EXPECT_LT(answered, kFlood / 4);
  hold->release();
  EXPECT_TRUE(phone.response().value_or("").starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(holder.response().value_or("").starts_with("HTTP/1.1 200"));
  // The flood is still answered, in its own turns.
  for (auto& client : flood) {
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(client->response().value_or("").starts_with("HTTP/1.1 401"));
  }
}

TEST(TokenBudget, ConnectionsWithoutATokenHoldAFixedTotalAndTheOldestGoFirst) {
  bridge::ConnectionLimits limits;
  limits.tokenlessBytes = 1024 * 1024;
  BridgeTestHost host({"127.0.0.1"}, 0, limits);
  ASSERT_TRUE(host.start());
  const std::string unfinished = "GET /v1/status HTTP/1.1\r\nX-Pad: " + std::string(60000, 'p');
  std::vector<std::unique_ptr<TestClient>> old;
  for (int i = 0; i < 12; ++i) {
    old.push_back(std::make_unique<TestClient>("127.0.0.1", host.port()));
    ASSERT_TRUE(old.back()->send(unfinished));
  }
  ASSERT_TRUE(wait_test::eventually([&] { return host.server->connectionCount() == 12; }));
  host.clock->advance(limits.tokenGrace);  // past their grace, still within the head's time
  std::vector<std::unique_ptr<TestClient>> young;
  for (int i = 0; i < 12; ++i) {
    young.push_back(std::make_unique<TestClient>("127.0.0.1", host.port()));
    ASSERT_TRUE(young.back()->send(unfinished));
  }
  // About a megabyte holds sixteen such heads: the oldest made room for the young.
  EXPECT_TRUE(old.front()->closedByPeer());
  EXPECT_TRUE(wait_test::eventually([&] { return host.server->connectionCount() <= 17; }));
  for (auto& client : young) EXPECT_TRUE(client->quietFor(std::chrono::milliseconds(0)));
}

TEST(TokenBudget, ANewConnectionHasItsGraceToShowAToken) {
  bridge::ConnectionLimits limits;
  limits.connections = 4;
  limits.perLoopbackPeer = 2;
  BridgeTestHost host({"127.0.0.1"}, 0, limits);
  ASSERT_TRUE(host.start());
  const std::string token = host.pairDevice().second;
  TestClient phone("127.0.0.1", host.port());
  TestClient idle("127.0.0.1", host.port());
  ASSERT_TRUE(wait_test::eventually([&] { return host.server->connectionCount() == 2; }));
  // A flood while both are young: the newcomers are refused, nobody is pushed out.
  for (int i = 0; i < 4; ++i) {
    TestClient flood("127.0.0.1", host.port());
    EXPECT_TRUE(flood.closedByPeer());
  }
  ASSERT_TRUE(phone.send(request("GET", "/v1/status", {"Authorization: Bearer " + token})));
  EXPECT_TRUE(phone.response().value_or("").starts_with("HTTP/1.1 "));
  // Past its grace, the one that showed nothing makes room; the phone keeps its place.
  host.clock->advance(limits.tokenGrace);
  TestClient late("127.0.0.1", host.port());
  EXPECT_TRUE(idle.closedByPeer());
  ASSERT_TRUE(late.send(request("GET", "/v1/status", {"Authorization: Bearer " + token})));
  EXPECT_TRUE(late.response().value_or("").starts_with("HTTP/1.1 "));
  ASSERT_TRUE(phone.send(request("GET", "/v1/status", {"Authorization: Bearer " + token})));
  EXPECT_TRUE(phone.response().value_or("").starts_with("HTTP/1.1 "));
}

TEST(TokenBudget, ABodyMustArriveByADeadlineFromItsHead) {
  BridgeTestHost host({"127.0.0.1"});
  ASSERT_TRUE(host.start());
  const std::string token = host.pairDevice().second;
  const bridge::ConnectionLimits limits;
  const std::size_t length = 1000000;
  const double deadline =
      limits.bodyTimeout + static_cast<double>(length) / static_cast<double>(limits.minBodyRate);
  for (const bool paired : {true, false}) {
    SCOPED_TRACE(paired ? "with a token" : "without a token");
    TestClient slow("127.0.0.1", host.port());
    std::vector<std::string> headers;
    if (paired) headers.push_back("Authorization: Bearer " + token);
    ASSERT_TRUE(slow.send(bodyHead("/v1/uploads", length, headers) + "b"));
    if (!paired) {
      ASSERT_TRUE(slow.response());  // refused from its head, its body dropped
    }
    // A byte every 5 s keeps it from idling, never from its deadline (the head's reading
    // may lag behind the clock a little).
    for (double waited = 0; waited < 3 * deadline; waited += 5) {
      slow.send("b");
      host.timers->advance(5);
      if (!slow.quietFor(std::chrono::milliseconds(20))) break;
    }
    EXPECT_TRUE(slow.closedByPeer());
  }
}

TEST(TokenBudget, APairingBodyIsCappedBeforeItIsRead) {
  BridgeTestHost host({"127.0.0.1"});
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.server->pairing().open(Date{host.clock->now()}, "123456"));
  TestClient client("127.0.0.1", host.port());
  const std::string body =
      R"({"code":"123456","deviceName":"Phone")" + std::string(8000, ' ') + "}";
  ASSERT_TRUE(client.send(request("POST", "/pair", {}, body)));
  EXPECT_TRUE(client.response().value_or("").starts_with("HTTP/1.1 413"));
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_TRUE(host.devices->all().empty());
}

// Whether the device's status request on the connection is answered.
bool ask(TestClient& client, const std::string& token) {
  return client.send(request("GET", "/v1/status", {"Authorization: Bearer " + token})) &&
         client.response().has_value();
}

TEST(TokenBudget, APairedDeviceHoldsItsShareOfConnectionsAndNoMore) {
  BridgeTestHost host({"127.0.0.1"});
  ASSERT_TRUE(host.start());
  const std::string flooding = host.pairDevice("Flood").second;
  const std::string other = host.pairDevice("Other").second;
  TestClient phone("127.0.0.1", host.port());
  ASSERT_TRUE(ask(phone, other));
  const std::size_t share = bridge::ConnectionLimits{}.perDevice;
  std::vector<std::unique_ptr<TestClient>> flood;
  for (std::size_t i = 0; i < share + 4; ++i) {
    flood.push_back(std::make_unique<TestClient>("127.0.0.1", host.port()));
    ASSERT_TRUE(ask(*flood.back(), flooding));
  }
  // The device's oldest made way for its newest; the other device kept its connection.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(flood[i]->closedByPeer()) << i;
  EXPECT_TRUE(ask(*flood.back(), flooding));
  EXPECT_TRUE(ask(phone, other));
  EXPECT_TRUE(wait_test::eventually([&] { return host.server->connectionCount() == share + 1; }));
}

TEST(TokenBudget, ADeviceThatOpensConnectionsPastItsBudgetHasTheNewcomersClosed) {
  BridgeTestHost host({"127.0.0.1"});
  ASSERT_TRUE(host.start());
  const std::string flooding = host.pairDevice("Flood").second;
  const std::string other = host.pairDevice("Other").second;
  // The clock stands still: the device has its burst, twice its share, and earns nothing.
  const std::size_t burst = bridge::ConnectionLimits{}.resolved().deviceOpenBurst;
  std::vector<std::unique_ptr<TestClient>> opened;
  for (std::size_t i = 0; i < burst; ++i) {
    opened.push_back(std::make_unique<TestClient>("127.0.0.1", host.port()));
    ASSERT_TRUE(ask(*opened.back(), flooding)) << i;
  }
  TestClient late("127.0.0.1", host.port());
  EXPECT_FALSE(ask(late, flooding));
  EXPECT_TRUE(late.closedByPeer());
  // What the device holds is kept, and another device is not touched.
  EXPECT_TRUE(ask(*opened.back(), flooding));
  TestClient phone("127.0.0.1", host.port());
  EXPECT_TRUE(ask(phone, other));
  // A second later the device may open a few more.
  host.clock->advance(1);
  TestClient again("127.0.0.1", host.port());
  EXPECT_TRUE(ask(again, flooding));
}

TEST(TokenBudget, APairedDeviceGetsOnlyItsShareOfCostlyLiveFrames) {
  BridgeTestHost host({"127.0.0.1"});
  ASSERT_TRUE(host.start());
  const std::string token = host.pairDevice().second;
  channel_test::Phone phone(host.port(), token, "/v1/live");
  ASSERT_TRUE(phone.upgraded());
  ASSERT_TRUE(phone.hello());
  ASSERT_TRUE(phone.frame());
  // A resync asks for a whole snapshot each time; the clock stands still, so nothing is earned.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(phone.sendText(R"({"t":"resync"})"));
  ASSERT_TRUE(phone.sendText(R"({"t":"hb"})"));
  int answered = 0;
  for (;;) {
    const auto frame = phone.frame();
    ASSERT_TRUE(frame);
    if (frame->as<LiveFrame::Heartbeat>()) break;
    ++answered;
  }
  EXPECT_LE(answered, static_cast<int>(bridge::Channels::costlyBurst));
  // A second later the device has earned a few more.
  host.clock->advance(1);
  ASSERT_TRUE(phone.sendText(R"({"t":"resync"})"));
  const auto again = phone.frame();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->as<LiveSnap>());
}

// With an hour's pause for a trickle, a request paused by mistake would never be answered.
TEST(TokenBudget, OnlyATrickleIsPausedNeverARequestWhoseHeadAndBodyArriveApart) {
  bridge::ConnectionLimits limits;
  limits.tricklePause = 3600;
  BridgeTestHost host({"127.0.0.1"}, 0, limits);
  ASSERT_TRUE(host.start());
  const std::string bearer = "Authorization: Bearer " + host.pairDevice().second;
  const std::string body = R"({"requestId":"r"})";
  const std::string post = request("POST", "/v1/status", {bearer}, body);
  const std::string head = post.substr(0, post.size() - body.size());
  // Each gap lets a piece arrive as a read of its own.
  const auto gap = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  TestClient phone("127.0.0.1", host.port());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(phone.send(head));
    gap();
    ASSERT_TRUE(phone.send(body));
    EXPECT_TRUE(phone.response()) << i;
  }
  // A byte at a time is a trickle: it waits out its pause.
  TestClient trickle("127.0.0.1", host.port());
  for (std::size_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(trickle.send(post.substr(i, 1)));
    gap();
  }
  ASSERT_TRUE(trickle.send(post.substr(6)));
  EXPECT_TRUE(trickle.quietFor(std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace nimbrel::token_budget_test
