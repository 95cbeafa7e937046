/*
 * Talks to a running BridgeServer over loopback sockets and checks the bytes it sends, when it
 * closes a connection and when it keeps one. BridgeTestHost supplies the server with a manual
 * clock and timers, and TestClient writes raw requests and cuts the replies apart again. The
 * fixture sets an echoing route and an upload store, starts the server and then pairs one device,
 * whose token bearer() puts in a header. Tests that need other hosts or no hook token build their
 * own BridgeTestHost. Work on the server's side is awaited with eventually() before a test relies
 * on it.
 */
#include "NimbrelBridge/Server/BridgeServer.hpp"

#include <gtest/gtest.h>

#include "NimbrelBridge/Server/BridgeTestHost.hpp"
#include "NimbrelBridge/Server/UploadStore.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::bridge_server_test {
namespace {

using bridge_test::BridgeTestHost;
using bridge_test::request;
using bridge_test::TestClient;
using WebSocket = bridge::WebSocket::Opcode;

// Whole responses, compared byte for byte, so a new header or another header order fails the
// tests. Content-Length counts the JSON: {"error":"Not paired"} is 22 bytes.
const std::string kNotPaired =
    "HTTP/1.1 401 Unauthorized\r\nConnection: keep-alive\r\nContent-Length: 22\r\n"
    "Content-Type: application/json\r\n\r\n{\"error\":\"Not paired\"}";
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nConnection: keep-alive\r\nContent-Length: 21\r\n"
    "Content-Type: application/json\r\n\r\n{\"error\":\"Not found\"}";
// The headers don't show that the connection ends after this answer, so tests check closedByPeer()
// as well.
const std::string kTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\nConnection: keep-alive\r\nContent-Length: 29\r\n"
    "Content-Type: application/json\r\n\r\n{\"error\":\"Request too large\"}";

// Flips the case of the first letter and stops, so hook-secret becomes Hook-secret: same length,
// one character off. A token without letters would come back unchanged.
std::string flipCase(std::string token) {
  for (char& c : token) {
    // The cast matters because isalpha is undefined for negative values, which a plain char can
    // hold.
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c)
                                                                        : std::tolower(c));
      break;
    }
  }
  return token;
}

class BridgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoes what the server passed on: /v1/n/7 from this device gives "Phone 1 GET /n/7". The
    // parts come without the v1, and /v1 alone has none.
    host.server->setRoute([](const bridge::HTTPRequest& request,
                             const std::vector<std::string>& parts, const bridge::Device& device) {
      std::string joined;
      for (const auto& part : parts) joined += "/" + part;
      return bridge::HTTPResponse{200, {}, device.name + " " + request.method + " " + joined};
    });
    // Lives in the host's temporary folder, which BridgeTestHost deletes after stopping the
    // server.
    host.server->setUploads(std::make_shared<bridge::UploadStore>(
        host.folder() / "uploads", 100 * 1024 * 1024, 7 * 86400, 512LL * 1024 * 1024));
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs against a server
    // that isn't listening.
    ASSERT_TRUE(host.start());
    std::tie(device, token) = host.pairDevice("Phone 1");
  }

  // Has no line end: request() adds it, while heads written by hand must add their own.
  std::string bearer() const { return "Authorization: Bearer " + token; }

  BridgeTestHost host;
  bridge::Device device;
  std::string token;
};

TEST_F(BridgeServerTest, ServesBothLoopbackAddresses) {
  EXPECT_EQ(host.server->boundHosts(), (std::vector<std::string>{"127.0.0.1", "::1"}));
  for (const std::string address : {"127.0.0.1", "::1"}) {
    TestClient client(address, host.port());
    ASSERT_TRUE(client.send(request("GET", "/v1/status", {bearer()})));
    EXPECT_EQ(client.response().value_or("").substr(0, 15), "HTTP/1.1 200 OK") << address;
  }
}

TEST_F(BridgeServerTest, RequestsWithoutAValidTokenAreNotPairedAndKeepTheConnection) {
  // A token counts only after Bearer in the Authorization header and in its exact case. Every
  // other form gets the same bytes, so the answer doesn't tell what was wrong.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no token", request("GET", "/v1/status")},
      {"bearer alone", request("GET", "/v1/status", {"Authorization: Bearer"})},
      {"bearer and spaces", request("GET", "/v1/status", {"Authorization: Bearer    "})},
      {"basic", request("GET", "/v1/status", {"Authorization: Basic " + token})},
      {"case flipped", request("GET", "/v1/status", {"Authorization: Bearer " + flipCase(token)})},
      {"query token", request("GET", "/v1/status?token=" + token)},
      {"cookie", request("GET", "/v1/status", {"Cookie: token=" + token})},
      {"options", request("OPTIONS", "/v1/status", {"Origin: http://evil.example"})},
      {"get pair", request("GET", "/pair")},
      {"stream upgrade",
       request("GET", "/v1/stream", {"Upgrade: websocket", "Sec-WebSocket-Key: x"})},
  };
  for (const auto& [name, bytes] : cases) {
    TestClient client("127.0.0.1", host.port());
    ASSERT_TRUE(client.send(bytes)) << name;
    const auto answer = client.response();
    EXPECT_EQ(answer, kNotPaired) << name;
  }
  // A refused request leaves the connection open for the next.
  TestClient client("127.0.0.1", host.port());
  ASSERT_TRUE(client.send(cases.front().second));
  EXPECT_EQ(client.response(), kNotPaired);
  // The token is checked before the path: without one even /pair is answered with 401, and with
  // one a path outside /v1 is 404.
  ASSERT_TRUE(client.send(request("GET", "/api/status", {bearer()})));
  EXPECT_EQ(client.response(), kNotFound);
  ASSERT_TRUE(client.send(request("GET", "/v1", {bearer()})));
  EXPECT_EQ(client.response().value_or(""),
            "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n"
            "Content-Length: 12\r\n\r\nPhone 1 GET ");
}

TEST_F(BridgeServerTest, OversizedOrMalformedRequestsAreRefusedAndClosed) {
  // The sizes sit just past the limits: 65537 is 64 KiB plus one and 1048577 is 1 MiB plus one.
  // The two uploads send only a head, so they are refused on the declared length. Without a valid
  // token they get the ordinary limit, and so 413 instead of 401.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"long head", std::string(65537, 'a')},
      {"long head in one write",
       request("GET", "/v1/x", {bearer(), "X-Pad: " + std::string(70000, 'p')})},
      {"one word", "GET\r\n\r\n"},
      {"negative length", "POST /v1/x HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
      {"over a mebibyte", "POST /v1/x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"},
      {"unpaired upload", "POST /v1/uploads HTTP/1.1\r\nContent-Length: 52428800\r\n\r\n"},
      {"bad token upload",
       "POST /v1/uploads HTTP/1.1\r\nAuthorization: Bearer nope\r\nContent-Length: "
       "52428800\r\n\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    TestClient client("127.0.0.1", host.port());
    // A request buffered behind the bad one is never answered (a head without its end has
    // nothing behind it).
    const bool endless = bytes.find("\r\n\r\n") == std::string::npos;
    ASSERT_TRUE(client.send(endless ? bytes : bytes + request("GET", "/v1/after", {bearer()})));
    EXPECT_EQ(client.response(), kTooLarge) << name;
    // Must come before the next check: it reads until the close, so an answer to /v1/after would
    // be in the buffer by then.
    EXPECT_TRUE(client.closedByPeer()) << name;
    EXPECT_EQ(client.buffered(), "") << name;
  }
}

TEST_F(BridgeServerTest, AnAuthenticatedUploadMayDeclareMoreThanAMebibyte) {
  TestClient client("127.0.0.1", host.port());
  // Two MiB, twice what other requests may declare. Only the token and the upload path make the
  // difference.
  const std::string body(2 * 1024 * 1024, 'u');
  ASSERT_TRUE(client.send(request("POST", "/v1/uploads", {bearer()}, body)));
  EXPECT_EQ(client.response().value_or("").substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(BridgeServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestClient client("127.0.0.1", host.port());
  std::string all;
  // All hundred requests go out in one string before any answer is read, so the server has to find
  // the borders between them itself.
  for (int i = 0; i < 100; ++i) all += request("GET", "/v1/n/" + std::to_string(i), {bearer()});
  ASSERT_TRUE(client.send(all));
  for (int i = 0; i < 100; ++i) {
    const auto answer = client.response();
    ASSERT_TRUE(answer);
    // Comparing the end keeps /n/1 and /n/11 apart and shows that the order was kept.
    EXPECT_TRUE(answer->ends_with("GET /n/" + std::to_string(i))) << *answer;
  }
  // A length that is no number means no body: the bytes after the head start the next request.
  ASSERT_TRUE(client.send("POST /v1/a HTTP/1.1\r\n" + bearer() + "\r\nContent-Length: abc\r\n\r\n" +
                          request("GET", "/v1/b", {bearer()})));
  EXPECT_TRUE(client.response().value_or("").ends_with("POST /a"));
  EXPECT_TRUE(client.response().value_or("").ends_with("GET /b"));
  // A chunked body is not read as one: its chunk lines are taken as the next request.
  ASSERT_TRUE(client.send("POST /v1/c HTTP/1.1\r\n" + bearer() +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
  EXPECT_TRUE(client.response().value_or("").ends_with("POST /c"));
  // After the head of /v1/c the server reads "5" as a request line. That is malformed, which gives
  // the same answer as a head that is too long.
  EXPECT_EQ(client.response(), kTooLarge);
}

// The hook has its own token in its own header; no paired device is needed.
TEST_F(BridgeServerTest, HookAcceptsOnlyTheRightTokenFromLoopback) {
  TestClient client("127.0.0.1", host.port());
  const std::string body = "{\"hook\":\"Stop\",\"text\":\"\\u00e9\"}";
  ASSERT_TRUE(
      client.send(request("POST", "/v1/hook", {"X-Nimbrel-Hook: " + host.hookToken}, body)));
  EXPECT_EQ(client.response(),
            "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(host.hooks(), std::vector<std::string>{body});

  // Near misses of the token: one character more, one less, one in the other case.
  const std::vector<std::vector<std::string>> refused = {
      {"X-Nimbrel-Hook: wrong"},
      {},
      {"X-Nimbrel-Hook: " + host.hookToken + "x"},
      {"X-Nimbrel-Hook: " + host.hookToken.substr(1)},
      {"X-Nimbrel-Hook: " + flipCase(host.hookToken)},
  };
  for (const auto& headers : refused) {
    ASSERT_TRUE(client.send(request("POST", "/v1/hook", headers, body)));
    // The same answer as for a path that doesn't exist, and the connection stays open for the next
    // try.
    EXPECT_EQ(client.response(), kNotFound);
  }
  EXPECT_EQ(host.hooks().size(), 1u);
}

TEST(BridgeServerHook, WithoutAHookTokenTheEndpointIsHidden) {
  BridgeTestHost host;
  // Undoes the token that BridgeTestHost sets in its constructor. With none set, a request that
  // carries the hook header gets the plain 404.
  host.server->setHookToken(std::nullopt);
  ASSERT_TRUE(host.start());
  TestClient client("::1", host.port());
  ASSERT_TRUE(client.send(request("POST", "/v1/hook", {"X-Nimbrel-Hook: "}, "{}")));
  EXPECT_EQ(client.response(), kNotFound);
  EXPECT_TRUE(host.hooks().empty());
}

TEST_F(BridgeServerTest, WebSocketUpgradeAndFrameErrors) {
  const std::string upgrade =
      request("GET", "/v1/live", {bearer(), "Upgrade: websocket", "Sec-WebSocket-Key: abc"});
  {
    TestClient client("127.0.0.1", host.port());
    // Without an Upgrade header the stream path is a bad request, but not one that ends the
    // connection.
    ASSERT_TRUE(client.send(request("GET", "/v1/stream", {bearer()})));
    EXPECT_EQ(client.response().value_or("").substr(0, 24), "HTTP/1.1 400 Bad Request");
    ASSERT_TRUE(client.send(request("GET", "/v1/x", {bearer()})));
    EXPECT_TRUE(client.response().value_or("").ends_with("GET /x"));
  }
  const std::string close{bridge::WebSocket::normalClose};
  // Each frame breaks one rule. The protocol requires clients to mask their frames, and encode()
  // doesn't.
  std::string unmasked = bridge::WebSocket::encode(WebSocket::text, "hi");
  std::string opcode3 = bridge::WebSocket::encodeMasked(WebSocket::text, "hi", {1, 2, 3, 4});
  // Replaces the first byte of a properly masked frame: the final bit plus opcode 3, which the
  // protocol reserves.
  opcode3[0] = static_cast<char>(0x83);
  // A masked binary frame whose second byte announces a 64-bit length. That length is 0x80 and
  // seven zero bytes, or 2^63, and its top bit must not be set. The zeros are appended separately
  // because a string literal would end at the first one.
  std::string huge = "\x82\xFF\x80";
  huge += std::string(7, '\0');
  for (const std::string& bad : {unmasked, opcode3, huge}) {
    TestClient client("127.0.0.1", host.port());
    // The frame arrives in the same write as the upgrade.
    ASSERT_TRUE(client.send(upgrade + bad));
    // The 101 has no Content-Length, so response() stops at the blank line and leaves the close
    // frame for take().
    EXPECT_EQ(client.response().value_or("").substr(0, 32), "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(client.take(4), close);
    EXPECT_TRUE(client.closedByPeer());
  }
}

TEST_F(BridgeServerTest, WebSocketsArePingedEveryTwentySeconds) {
  TestClient client("127.0.0.1", host.port());
  ASSERT_TRUE(client.send(
      request("GET", "/v1/stream", {bearer(), "Upgrade: websocket", "Sec-WebSocket-Key: k"})));
  ASSERT_TRUE(client.response());
  // The 101 may arrive before the server counts the socket. Advancing the timers too early could
  // miss it.
  ASSERT_TRUE(wait_test::eventually([&] { return host.server->hasSocketClients(); }));
  // Just short of the interval; the 0.1 below completes the 20 seconds.
  host.timers->advance(19.9);
  EXPECT_TRUE(client.quietFor(std::chrono::milliseconds(50)));
  host.timers->advance(0.1);
  // A ping without payload. The explicit length of 2 keeps the zero byte, which would otherwise
  // end the string.
  EXPECT_EQ(client.take(2), std::string("\x89\x00", 2));
  host.timers->advance(20);
  EXPECT_EQ(client.take(2), std::string("\x89\x00", 2));
  // The payload is 1000 in network byte order, the code for a normal close. The server answers
  // with its own close frame before it hangs up.
  ASSERT_TRUE(client.sendFrame(WebSocket::close, "\x03\xE8"));
  EXPECT_EQ(client.take(4), std::string(bridge::WebSocket::normalClose));
  EXPECT_TRUE(client.closedByPeer());
}

TEST_F(BridgeServerTest, PeersOutsideLoopbackAndTailscaleGetNoByte) {
  TestClient client("127.0.0.1", host.port(), "127.0.0.2");
  // The connect succeeds because the system completes it; the refusal shows only in the close that
  // follows.
  ASSERT_TRUE(client.connected());
  // The result is ignored, as the server may have closed before the bytes are sent.
  client.send(request("GET", "/v1/status", {bearer()}));
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_EQ(client.buffered(), "");
}

TEST_F(BridgeServerTest, RevokingClosesTheDevicesConnectionsOnly) {
  auto [other, otherToken] = host.pairDevice("Phone 2");
  TestClient socket("127.0.0.1", host.port());
  ASSERT_TRUE(socket.send(
      request("GET", "/v1/live", {bearer(), "Upgrade: websocket", "Sec-WebSocket-Key: k"})));
  // Reading the answer first makes sure the server has seen this connection's token before the
  // revoke. The two clients below do the same.
  ASSERT_TRUE(socket.response());
  TestClient plain("::1", host.port());
  ASSERT_TRUE(plain.send(request("GET", "/v1/a", {bearer()})));
  ASSERT_TRUE(plain.response());
  TestClient bystander("127.0.0.1", host.port());
  ASSERT_TRUE(bystander.send(request("GET", "/v1/a", {"Authorization: Bearer " + otherToken})));
  ASSERT_TRUE(bystander.response());

  host.server->revoke(device.id, "mac");
  // A WebSocket gets a close frame before the end, a plain connection just ends.
  EXPECT_EQ(socket.take(4), std::string(bridge::WebSocket::normalClose));
  EXPECT_TRUE(socket.closedByPeer());
  EXPECT_TRUE(plain.closedByPeer());
  ASSERT_TRUE(bystander.send(request("GET", "/v1/b", {"Authorization: Bearer " + otherToken})));
  EXPECT_TRUE(bystander.response().value_or("").ends_with("Phone 2 GET /b"));
  TestClient again("127.0.0.1", host.port());
  ASSERT_TRUE(again.send(request("GET", "/v1/a", {bearer()})));
  EXPECT_EQ(again.response(), kNotPaired);
  ASSERT_TRUE(host.audit->last());
  // The second argument of revoke() is named in the log, followed by the name of the device and
  // not its id.
  EXPECT_EQ(host.audit->last()->text, "revoke by mac \u00B7 Phone 1");
}

TEST_F(BridgeServerTest, AConnectionThatStopsReadingIsCutOffAlone) {
  // The fixture already started the server, so it is stopped while the route is exchanged and then
  // started again. The pairing survives, because it is in the device store.
  host.server->stop();
  host.server->setRoute(
      [](const bridge::HTTPRequest&, const std::vector<std::string>&, const bridge::Device&) {
        return bridge::HTTPResponse{200, {}, std::string(1024 * 1024, 'b')};
      });
  ASSERT_TRUE(host.start());
  TestClient stalled("127.0.0.1", host.port());
  std::string many;
  // Asks for 64 MiB of bodies with a few small requests and reads none of them, far more than the
  // socket buffers take.
  for (int i = 0; i < 64; ++i) many += request("GET", "/v1/big", {bearer()});
  ASSERT_TRUE(stalled.send(many));
  // Nothing is read until the count is zero, which shows that the server gave up by itself.
  ASSERT_TRUE(wait_test::eventually([&] { return host.server->connectionCount() == 0; }));
  EXPECT_TRUE(stalled.closedByPeer());
  // What arrives is only what was already under way, well below the 64 MiB asked for.
  EXPECT_LT(stalled.buffered().size(), 16u * 1024 * 1024);
  TestClient reader("127.0.0.1", host.port());
  ASSERT_TRUE(reader.send(request("GET", "/v1/big", {bearer()})));
  EXPECT_GT(reader.response().value_or("").size(), 1024u * 1024u);
}

TEST(BridgeServerListeners, AnUnbindableHostIsReportedAndOthersServe) {
  BridgeTestHost host({"127.0.0.1", "192.0.2.1"});
  // Waits for one host. Plain start() would wait for both and give up after ten seconds.
  ASSERT_TRUE(host.start(1));
  EXPECT_EQ(host.server->boundHosts(), std::vector<std::string>{"127.0.0.1"});
  const std::string prefix = "Can't listen on 192.0.2.1:" + std::to_string(host.port()) + ": ";
  ASSERT_TRUE(host.server->lastError());
  EXPECT_TRUE(host.server->lastError()->starts_with(prefix)) << *host.server->lastError();
  // The system's reason follows the prefix. Its wording varies, so the test only checks that there
  // is one.
  EXPECT_GT(host.server->lastError()->size(), prefix.size());

  // The next re-bind follows the hosts; the old error stays.
  host.setHosts({"::1"});
  // Runs the timer that binds again. setHosts() alone changes just the list that the server asks
  // for.
  host.timers->advance(60);
  ASSERT_TRUE(wait_test::eventually(
      [&] { return host.server->boundHosts() == std::vector<std::string>{"::1"}; }));
  EXPECT_TRUE(host.server->lastError()->starts_with(prefix));
  host.server->stop();
  EXPECT_TRUE(host.server->boundHosts().empty());
  EXPECT_FALSE(host.server->hasSocketClients());
  ASSERT_TRUE(host.start(1));
  TestClient client("::1", host.port());
  // Sent without a token: a 401 is enough to show that the restarted server answers.
  ASSERT_TRUE(client.send(request("GET", "/v1/a")));
  EXPECT_EQ(client.response(), kNotPaired);
}

}  // namespace
}  // namespace nimbrel::bridge_server_test
