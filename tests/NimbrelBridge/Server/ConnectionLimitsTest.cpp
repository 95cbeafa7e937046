#include "NimbrelBridge/Server/ConnectionLimits.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "NimbrelBridge/Server/BridgeTestHost.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::connection_limits_test {
namespace {

using bridge_test::BridgeTestHost;
using bridge_test::request;
using bridge_test::TestClient;
using Opcode = bridge::WebSocket::Opcode;

// In a child process with few descriptors: the server runs out of them while a connection
// waits, and serves it once they are back. The exit status names the step that failed.
int serveAfterRunningOutOfDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
  limit.rlim_cur = 128;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 11;
  BridgeTestHost host({"127.0.0.1"});
  if (!host.start()) return 12;
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  if (errno != EMFILE || filler.empty()) return 13;
  ::close(filler.back());  // room for the client's socket, none for the server's
  filler.pop_back();
  TestClient client("127.0.0.1", host.port());
  if (!client.connected() || !client.send(request("GET", "/v1/status"))) return 14;
  // The server cannot take the connection: it pauses accepting, its listener kept.
  if (!wait_test::eventually([&] {
        return host.timers->nextTimerIn().value_or(1) < bridge::BridgeServer::acceptPause * 2;
      })) {
    return 15;
  }
  for (int fd : filler) ::close(fd);
  host.timers->advance(bridge::BridgeServer::acceptPause);
  if (!client.response().value_or("").starts_with("HTTP/1.1 401")) return 16;
  if (host.server->boundHosts() != std::vector<std::string>{"127.0.0.1"}) return 17;
  TestClient next("127.0.0.1", host.port());
  if (!next.send(request("GET", "/v1/status")) || !next.response()) return 18;
  return 0;
}

TEST(BridgeServerAccepting, GoesOnAfterRunningOutOfDescriptors) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(serveAfterRunningOutOfDescriptors());
  int status = 0;
  const bool ended =
      wait_test::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The payload of the next text frame the server sends, skipping its pings.
std::optional<std::string> nextText(TestClient& client) {
  for (;;) {
    auto head = client.take(2);
    if (!head) return std::nullopt;
    auto payload = client.take(static_cast<unsigned char>((*head)[1]) & 0x7F);
    if (!payload) return std::nullopt;
    if ((static_cast<unsigned char>((*head)[0]) & 0x0F) == 1) return payload;
  }
}

std::string upgrade(const std::string& token) {
  return request("GET", "/v1/live",
                 {"Authorization: Bearer " + token, "Upgrade: websocket", "Sec-WebSocket-Key: k"});
}

TEST(BridgeServerCaps, AFullPeerOrServerMakesRoomFromConnectionsWithoutAToken) {
  bridge::ConnectionLimits limits;
  limits.connections = 4;
  limits.perLoopbackPeer = 3;
  BridgeTestHost host({"127.0.0.1", "::1"}, 0, limits);
  ASSERT_TRUE(host.start());
  const auto [device, token] = host.pairDevice();
  const auto paired = [&, &token = token](TestClient& client) {
    return client.send(request("GET", "/v1/status", {"Authorization: Bearer " + token})) &&
           client.response().has_value();
  };
  // 127.0.0.1 holds its share: one paired connection and two that sent nothing.
  TestClient first("127.0.0.1", host.port());
  ASSERT_TRUE(paired(first));
  TestClient idle1("127.0.0.1", host.port());
  TestClient idle2("127.0.0.1", host.port());
  ASSERT_TRUE(wait_test::eventually([&] { return host.server->connectionCount() == 3; }));
  host.clock->advance(limits.tokenGrace);
  // Each newcomer pushes out the oldest that showed no token and had its grace to show one.
  TestClient second("127.0.0.1", host.port());
  ASSERT_TRUE(paired(second));
  EXPECT_TRUE(idle1.closedByPeer());
  TestClient third("127.0.0.1", host.port());
  ASSERT_TRUE(paired(third));
  EXPECT_TRUE(idle2.closedByPeer());
  // Only paired connections left at this address: the newcomer is refused without a byte.
  TestClient refused("127.0.0.1", host.port());
  EXPECT_TRUE(refused.closedByPeer());
  EXPECT_EQ(refused.buffered(), "");
  ASSERT_TRUE(paired(first));

  // The server's total holds across addresses too.
  TestClient other("::1", host.port());
  ASSERT_TRUE(other.send(request("GET", "/v1/status")));
  ASSERT_TRUE(other.response());
  host.clock->advance(limits.tokenGrace);
  TestClient another("::1", host.port());
  ASSERT_TRUE(paired(another));
  EXPECT_TRUE(other.closedByPeer());
  EXPECT_EQ(host.server->connectionCount(), 4u);
}

TEST(BridgeServerTimeouts, LateHeadsAndIdleConnectionsAreClosed) {
  BridgeTestHost host({"127.0.0.1"});
  ASSERT_TRUE(host.start());
  const auto [device, token] = host.pairDevice();
  TestClient silent("127.0.0.1", host.port());
  TestClient partial("127.0.0.1", host.port());
  ASSERT_TRUE(partial.send("GET /v1/status HTTP/1.1\r\nHost: mac\r\n"));
  TestClient served("127.0.0.1", host.port());
  ASSERT_TRUE(served.send(request("GET", "/v1/status")));
  ASSERT_TRUE(served.response());
  TestClient answering("127.0.0.1", host.port());
  TestClient deaf("127.0.0.1", host.port());
  for (TestClient* socket : {&answering, &deaf}) {
    ASSERT_TRUE(socket->send(upgrade(token)));
    ASSERT_TRUE(socket->response());
  }
  ASSERT_TRUE(wait_test::eventually([&] { return host.server->connectionCount() == 5; }));

  host.timers->advance(10);
  EXPECT_TRUE(silent.closedByPeer());
  EXPECT_TRUE(partial.closedByPeer());
  ASSERT_TRUE(served.send(request("GET", "/v1/status")));
  ASSERT_TRUE(served.response());  // a keep-alive connection has longer

  // The pings come every 20 s: one socket answers them, the other never does.
  const std::string heartbeat = R"({"t":"hb"})";
  for (int ping = 0; ping < 4; ++ping) {
    host.timers->advance(ping == 0 ? 10 : 20);
    ASSERT_EQ(answering.take(2), std::string("\x89\x00", 2));
    ASSERT_TRUE(answering.sendFrame(Opcode::pong, ""));
    ASSERT_TRUE(answering.sendFrame(Opcode::text, heartbeat));
    ASSERT_TRUE(nextText(answering));  // the answer: the pong was read before it
  }
  // 80 s on: more than 60 s since the deaf socket or the keep-alive connection said anything.
  EXPECT_TRUE(deaf.closedByPeer());
  EXPECT_TRUE(deaf.buffered().ends_with(std::string(bridge::WebSocket::normalClose)));
  EXPECT_TRUE(served.closedByPeer());
  // Closed connections linger a moment for what their peers still send, then go.
  EXPECT_TRUE(wait_test::eventually([&] { return host.server->connectionCount() == 1; }));
}

}  // namespace
}  // namespace nimbrel::connection_limits_test
