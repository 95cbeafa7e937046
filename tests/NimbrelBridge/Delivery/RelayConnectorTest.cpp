#include "NimbrelBridge/Delivery/RelayConnector.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>

#include "NimbrelBridge/Delivery/FakeRelay.hpp"
#include "NimbrelBridge/Delivery/RelayTestPhone.hpp"
#include "NimbrelProtocol/Relay/Base64.hpp"
#include "Platform/ManualExecutor.hpp"
#include "Platform/SecureRandom.hpp"

namespace nimbrel::relay_connector_test {
namespace {

using bridge::RelayConnector;
using bridge::RelayIdentity;
using fake_relay::EchoServer;
using fake_relay::FakeRelay;
using fake_relay::Faults;
using relay_test_phone::pumpUntil;
using relay_test_phone::TestPhone;
using Status = RelayConnector::Status;

RelayIdentity testIdentity() {
  auto key = *relay::X25519PrivateKey::generate();
  return {"abcdefghijklmnopqrstuvwxyz", "secret-secret", relay::base64Encode(key.raw)};
}

class RelayConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override { makeConnector(relay.url()); }

  void makeConnector(const std::string& url, std::string secret = {},
                     RelayConnector::Timing timing = {}) {
    connector.reset();
    RelayConnector::Setup setup;
    setup.url = url;
    setup.identity = identity;
    if (!secret.empty()) setup.identity.macSecret = secret;
    setup.localPort = echo.port;
    setup.timing = timing;
    setup.queue = queue;
    setup.unit = [] { return 0.0; };
    setup.tokenShown = tokenShown;
    setup.askedWithoutToken = askedWithoutToken;
    auto made = RelayConnector::make(std::move(setup));
    ASSERT_TRUE(made);
    connector = std::move(*made);
    connector->setOnStatus([this](const Status& status) {
      std::lock_guard lock(mutex);
      statuses.push_back(status);
    });
  }

  std::vector<Status> seen() {
    std::lock_guard lock(mutex);
    return statuses;
  }
  bool pumpUntil(const std::function<bool()>& done) {
    return relay_test_phone::pumpUntil(done, pump);
  }
  bool reach(const Status& status) {
    return pumpUntil([&] { return connector->status() == status; });
  }
  RelayInfo info() { return *connector->info(); }
  bool dialed(TestPhone& phone) {
    return phone.dial(info(), pump) && phone.send("x") && phone.receiveBytes(1, pump);
  }
  bool listed(const std::set<std::uint16_t>& ports, std::uint16_t port) {
    std::lock_guard lock(portsMutex);
    return ports.count(port) > 0;
  }
  // A connector of two streams at most, whose bridge stands in the two port sets: the piped
  // streams that showed a token, and those refused for want of one.
  void startTwoStreamsBesideTheSets() {
    tokenShown = [this](std::uint16_t port) { return listed(shownPorts, port); };
    askedWithoutToken = [this](std::uint16_t port) { return listed(askedPorts, port); };
    makeConnector(relay.url());
    connector->setMaxStreams(2);
    connector->start();
  }
  // A phone dialed through it whose token the bridge saw.
  bool pairedPhoneDialed(TestPhone& phone) {
    if (!reach(Status::connected()) || !dialed(phone) ||
        !pumpUntil([&] { return echo.connections == 1; })) {
      return false;
    }
    std::lock_guard lock(portsMutex);
    shownPorts = echo.peerPorts();
    return true;
  }

  RelayIdentity identity = testIdentity();
  FakeRelay relay{identity.macId, identity.macSecret};
  EchoServer echo;
  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
  std::function<void()> pump = [this] { queue->runReady(); };
  std::mutex mutex;
  std::vector<Status> statuses;
  std::mutex portsMutex;
  std::set<std::uint16_t> shownPorts, askedPorts;
  std::function<bool(std::uint16_t)> tokenShown;
  std::function<bool(std::uint16_t)> askedWithoutToken;
  std::unique_ptr<RelayConnector> connector;
};

std::string randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::mt19937_64 generator(7);
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

TEST_F(RelayConnectorTest, ConnectsAndPipesFiveMebibytesExactly) {
  connector->start();
  connector->start();  // a second start opens nothing more
  ASSERT_TRUE(reach(Status::connected()));
  EXPECT_EQ(seen(), (std::vector<Status>{Status::connecting(), Status::connected()}));
  EXPECT_EQ(relay.controlConnections(), 1);
  EXPECT_EQ(relay.controlTexts().at(0), R"({"t":"ping"})");

  TestPhone phone;
  ASSERT_TRUE(phone.dial(info(), pump));
  ASSERT_TRUE(pumpUntil([&] { return connector->streamCount() == 1; }));
  const std::string payload = randomBytes(5 * 1024 * 1024);
  std::thread sender([&] {
    for (std::size_t at = 0; at < payload.size(); at += 65536) {
      ASSERT_TRUE(phone.send(std::string_view(payload).substr(at, 65536)));
    }
  });
  auto echoed = phone.receiveBytes(payload.size());
  sender.join();
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_TRUE(*echoed == payload);
  EXPECT_LE(relay.largestMacMessage(), relay::kMaxFrameBytes);
  EXPECT_GT(relay.largestMacMessage(), 1000u);

  // The phone leaves: both ends of the pipe go down and the pipe is forgotten.
  phone.socket->cancel(1000);
  ASSERT_TRUE(pumpUntil([&] { return echo.ends == 1 && connector->streamCount() == 0; }));
}

TEST_F(RelayConnectorTest, TamperedDroppedOrReorderedFramesCloseBothEnds) {
  connector->start();
  ASSERT_TRUE(reach(Status::connected()));
  struct Case {
    const char* name;
    Faults faults;
    std::string control;  // a text the relay slips in before the second frame
  };
  Faults flipped;
  flipped.flipBitAt = 1;
  Faults dropped;
  dropped.dropAt = 1;
  Faults swapped;
  swapped.swapAt = 1;
  Faults spaced;
  spaced.injectTextBefore[2] = R"({"t": "ping"})";
  const std::vector<Case> cases{{"flipped bit", flipped, ""},
                                {"dropped", dropped, ""},
                                {"reordered", swapped, ""},
                                {"control text with a space", spaced, ""}};
  int ends = 0;
  for (const Case& c : cases) {
    relay.setNextFaults(c.faults);
    TestPhone phone;
    ASSERT_TRUE(phone.dial(info(), pump)) << c.name;
    ASSERT_TRUE(phone.send("one")) << c.name;
    (void)phone.send("two");  // may find the stream already closed by the first fault
    ++ends;
    EXPECT_TRUE(pumpUntil([&] { return echo.ends == ends; })) << c.name;
    EXPECT_TRUE(pumpUntil([&] { return connector->streamCount() == 0; })) << c.name;
    // The relay passes the Mac's close on: the phone's socket ends too.
    auto rest = phone.receive();
    while (rest) rest = phone.receive();
  }
}

TEST_F(RelayConnectorTest, ControlTextsAreSkippedOnlyOnceThePipeRuns) {
  connector->start();
  ASSERT_TRUE(reach(Status::connected()));
  Faults running;
  running.injectTextBefore[1] = R"({"t":"ping"})";
  running.injectTextBefore[2] = R"({"t":"pong"})";
  relay.setNextFaults(running);
  TestPhone phone;
  ASSERT_TRUE(phone.dial(info(), pump));
  ASSERT_TRUE(phone.send("abc"));
  ASSERT_TRUE(phone.send("def"));
  auto echoed = phone.receiveBytes(6, pump);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "abcdef");

  // Before the hello it is taken as the hello and fails the handshake.
  Faults early;
  early.injectTextBefore[0] = R"({"t":"ping"})";
  relay.setNextFaults(early);
  TestPhone second;
  EXPECT_FALSE(second.dial(info(), pump));
  EXPECT_TRUE(pumpUntil([&] { return !relay.streamCloseCodes().empty(); }));
  EXPECT_EQ(relay.streamCloseCodes().back(), 1000);
  EXPECT_EQ(echo.connections, 1);
}

// A stream without a hello has no token either, so the token's time-out, the shorter of the
// two, is what closes it.
TEST_F(RelayConnectorTest, NoHelloClosesTheStreamWith1000AndNeverReachesTheBridge) {
  static_assert(RelayConnector::tokenTimeout < RelayConnector::helloTimeout);
  connector->start();
  ASSERT_TRUE(reach(Status::connected()));
  auto presence = info().phonePresenceURL();
  auto silentPhone = bridge::RelaySocket::connect(*presence, {}, [](nimbrel::Status) {});
  ASSERT_TRUE(pumpUntil([&] { return relay.openMacStreams() == 1; }));
  queue->advance(RelayConnector::tokenTimeout - 0.1);
  EXPECT_TRUE(relay.streamCloseCodes().empty());
  queue->advance(0.1);
  EXPECT_TRUE(pumpUntil([&] { return relay.streamCloseCodes().size() == 1; }));
  EXPECT_EQ(relay.streamCloseCodes().at(0), 1000);
  EXPECT_EQ(echo.connections, 0);
  silentPhone->cancel(1000);
}

TEST_F(RelayConnectorTest, AnOfflineMacIsReportedWithTheRelaysReason) {
  TestPhone phone;
  auto dialed = phone.dial(info(), pump);
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message, relay.offlineReason);
}

TEST_F(RelayConnectorTest, SilenceGivesUpAndBacksOff) {
  relay.silent = true;
  connector->start();
  ASSERT_TRUE(pumpUntil([&] { return relay.controlConnections() == 1; }));
  queue->advance(14.9);
  EXPECT_EQ(connector->status(), Status::connecting());
  queue->advance(0.1);
  EXPECT_EQ(connector->status(), Status::failed("The relay didn't answer within 15 s."));
  queue->advance(1);  // the first delay, unit 0
  EXPECT_EQ(connector->status(), Status::connecting());
  ASSERT_TRUE(pumpUntil([&] { return relay.controlConnections() == 2; }));

  // Heard once, then silent for 50 s.
  relay.sendControl(R"({"t":"hello"})");
  ASSERT_TRUE(reach(Status::connected()));
  queue->advance(50);
  EXPECT_EQ(connector->status(), Status::failed("No answer from the relay for 50 s."));
}

TEST_F(RelayConnectorTest, AReplacedConnectionWaitsTheReplacedDelay) {
  struct Case {
    std::uint16_t code;
    std::string reason;
    bool reasonIsMessage;
  };
  for (const Case& c :
       {Case{4409, "", false}, Case{4000, "replaced by a newer connection", true}}) {
    makeConnector(relay.url());
    const int before = relay.controlConnections();
    connector->start();
    ASSERT_TRUE(reach(Status::connected()));
    relay.closeControl(c.code, c.reason);
    ASSERT_TRUE(pumpUntil([&] { return connector->status().kind == Status::Kind::failed; }));
    if (c.reasonIsMessage) {
      EXPECT_EQ(connector->status().message, c.reason);
    }
    queue->advance(59.9);
    EXPECT_EQ(relay.controlConnections(), before + 1);
    queue->advance(0.1);
    EXPECT_TRUE(pumpUntil([&] { return relay.controlConnections() == before + 2; }));
    // The old socket's late end and its liveness timer are stale: they change nothing.
    ASSERT_TRUE(reach(Status::connected()));
    queue->advance(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue->runReady();
    EXPECT_EQ(connector->status(), Status::connected());
    EXPECT_EQ(relay.controlConnections(), before + 2);
    connector->stop();
    queue->runReady();
  }
}

TEST_F(RelayConnectorTest, OpenRequestsNeedStringValuesAndAFreeSlot) {
  connector->start();
  ASSERT_TRUE(reach(Status::connected()));
  relay.sendControl(R"({"t":"open","sid":"x1","n":1})");
  std::vector<std::unique_ptr<TestPhone>> phones;
  for (int i = 0; i < RelayConnector::defaultMaxStreams; ++i) {
    phones.push_back(std::make_unique<TestPhone>());
    ASSERT_TRUE(phones.back()->dial(info(), pump)) << i;
  }
  ASSERT_TRUE(pumpUntil([&] { return connector->streamCount() == 32; }));
  EXPECT_EQ(relay.macStreams(), 32);  // the object with a number opened nothing

  relay.sendControl(R"({"t":"open","sid":"x2"})");
  queue->runReady();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  queue->runReady();
  EXPECT_EQ(relay.macStreams(), 32);  // the 33rd is ignored while 32 pipes live

  phones.front()->socket->cancel(1000);
  ASSERT_TRUE(pumpUntil([&] { return connector->streamCount() == 31; }));
  relay.sendControl(R"({"t":"open","sid":"x3"})");
  EXPECT_TRUE(pumpUntil([&] { return relay.macStreams() == 33; }));
}

// A burst of opens never gets past the cap; at the cap, the oldest stream still in its
// handshake makes room, so a phone gets in beside a flood of opens that never say hello.
TEST_F(RelayConnectorTest, AFloodOfOpensStaysAtTheCapAndMakesRoomFromHandshakes) {
  connector->start();
  ASSERT_TRUE(reach(Status::connected()));
  const int cap = RelayConnector::defaultMaxStreams;
  const int flood = 400;
  relay.announceSilentStreams(flood);
  ASSERT_TRUE(pumpUntil([&] { return relay.openMacStreams() >= cap; }));
  const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  pumpUntil([&] { return std::chrono::steady_clock::now() > settle; });
  // Never more than the cap open on the Mac's side: every stream past it closed one before
  // (or was given up before its socket reached the relay).
  EXPECT_TRUE(pumpUntil([&] { return relay.liveMacStreams() <= cap; }));
  const auto closed = relay.streamCloseCodes();
  EXPECT_EQ(closed, std::vector<std::uint16_t>(closed.size(), 1000));
  EXPECT_EQ(echo.connections, 0);

  TestPhone phone;
  ASSERT_TRUE(phone.dial(info(), pump));
  ASSERT_TRUE(phone.send("still here"));
  auto echoed = phone.receiveBytes(10, pump);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "still here");
  // The handshakes left run out of time; the phone's stream stays.
  queue->advance(RelayConnector::tokenTimeout);
  ASSERT_TRUE(pumpUntil([&] { return relay.liveMacStreams() == 1; }));
  EXPECT_EQ(connector->streamCount(), 1u);
}

// A piped stream must show a device's token by its time-out; at the cap, one without a token
// past its grace makes room for a newcomer, one with a token never does.
TEST_F(RelayConnectorTest, AStreamWithoutATokenIsClosedInTimeAndMakesRoomFirst) {
  startTwoStreamsBesideTheSets();
  TestPhone paired;
  ASSERT_TRUE(pairedPhoneDialed(paired));
  TestPhone unpaired;
  ASSERT_TRUE(dialed(unpaired));
  queue->advance(RelayConnector::tokenGrace);
  TestPhone newcomer;
  ASSERT_TRUE(dialed(newcomer));  // the unpaired stream made room
  EXPECT_TRUE(paired.send("y") && paired.receiveBytes(1, pump));
  // Past the time-out, the newcomer that never showed a token goes too.
  queue->advance(RelayConnector::tokenTimeout);
  ASSERT_TRUE(pumpUntil([&] { return connector->streamCount() == 1; }));
  EXPECT_TRUE(paired.send("z") && paired.receiveBytes(1, pump));
}

// A piped stream that the bridge has refused for want of a token has had its chance to show
// one: within its grace it still makes room for a newcomer, so a peer that keeps reopening
// streams and asking without a token can't keep a phone out.
TEST_F(RelayConnectorTest, AStreamRefusedForWantOfATokenMakesRoomWithinItsGrace) {
  startTwoStreamsBesideTheSets();
  TestPhone paired;
  ASSERT_TRUE(pairedPhoneDialed(paired));
  TestPhone unpaired;
  ASSERT_TRUE(dialed(unpaired));
  ASSERT_TRUE(pumpUntil([&] { return echo.connections == 2; }));
  {
    std::lock_guard lock(portsMutex);
    for (const auto port : echo.peerPorts()) {
      if (!shownPorts.count(port)) askedPorts.insert(port);  // the bridge refused it
    }
  }
  TestPhone newcomer;  // the clock stands still: the refused stream is within its grace
  ASSERT_TRUE(dialed(newcomer));
  EXPECT_TRUE(paired.send("y") && paired.receiveBytes(1, pump));
  EXPECT_EQ(connector->streamCount(), 2u);
}

TEST_F(RelayConnectorTest, GoAwaySaysWhyAndClosesWith1001) {
  connector->start();
  ASSERT_TRUE(reach(Status::connected()));
  std::atomic<int> done{0};
  connector->goAway("sleep", [&] { ++done; });
  ASSERT_TRUE(pumpUntil([&] { return done == 1 && !relay.controlCloseCodes().empty(); }));
  const auto texts = relay.controlTexts();
  EXPECT_EQ(texts.back(), R"({"t":"away","why":"sleep"})");
  EXPECT_EQ(relay.controlCloseCodes().at(0), 1001);
  EXPECT_EQ(connector->status(), Status::off());

  connector->goAway("gone", [&] { ++done; });  // no control socket: only done
  ASSERT_TRUE(pumpUntil([&] { return done == 2; }));
  connector->stop();
  queue->runReady();
  EXPECT_EQ(seen().back(), Status::off());
  EXPECT_EQ(seen().size(), 3u);  // stop() while off calls nothing
}

TEST_F(RelayConnectorTest, RefusedAddressesAndBearers) {
  for (const std::string url : {"ws://relay.example", "http://127.0.0.1:1", "not a url"}) {
    makeConnector(url);
    connector->start();
    queue->runReady();
    EXPECT_EQ(connector->status(), Status::failed("Bad relay address.")) << url;
    EXPECT_EQ(queue->pendingTimers(), 0u) << url;  // no retry
  }
  makeConnector(relay.url(), "wrong-secret");
  connector->start();
  ASSERT_TRUE(pumpUntil([&] { return connector->status().kind == Status::Kind::failed; }));
  EXPECT_EQ(relay.refusedBearers(), 1);
  EXPECT_EQ(relay.controlConnections(), 0);
}

// Listens on 127.0.0.1, takes the upgrade request and never answers it.
struct SilentListener {
  SilentListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    url = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~SilentListener() {
    if (peer >= 0) ::close(peer);
    ::close(fd);
  }
  // True once the whole request came, so the client is past its connect.
  bool takeRequest() {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 10000) != 1) return false;
    peer = ::accept(fd, nullptr, nullptr);
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd reading{peer, POLLIN, 0};
      char chunk[4096];
      if (::poll(&reading, 1, 10000) != 1) return false;
      const ssize_t got = ::recv(peer, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      request.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int peer = -1;
  std::string url;
};

TEST_F(RelayConnectorTest, AControlSocketThatNeverOpensTimesOutOnTheQueuesClock) {
  SilentListener silent;
  RelayConnector::Timing timing;
  timing.connectTimeout = 100;  // so the opening's own limit comes first
  makeConnector(silent.url, {}, timing);
  connector->start();
  queue->runReady();
  ASSERT_TRUE(silent.takeRequest());
  queue->advance(19.9);
  EXPECT_EQ(connector->status(), Status::connecting());
  queue->advance(0.1);
  EXPECT_TRUE(reach(Status::failed("The relay didn't answer in time.")));
}

TEST(RelayConnectorMake, ABrokenStaticKeyMakesNoConnector) {
  RelayConnector::Setup setup;
  setup.url = "wss://relay.example";
  setup.identity = {"id", "secret", "bm90IGEga2V5"};
  setup.queue = std::make_shared<ManualExecutor>();
  EXPECT_FALSE(RelayConnector::make(std::move(setup)));
}

}  // namespace
}  // namespace nimbrel::relay_connector_test
