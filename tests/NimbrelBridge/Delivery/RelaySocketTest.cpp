/*
 * Checks how a relay socket opens, whom it trusts and when it gives up. The TLS test uses a real
 * server with certificates issued on the spot; the time-out tests play the relay by hand over
 * loopback TCP while the client's limits run on a manual clock. Those tests first take the
 * client's upgrade request, so that the client is known to be waiting for an answer, and then move
 * the clock. Bytes still travel in real time on the network queue, so results are awaited with a
 * patience instead of being read at once.
 */
#include "NimbrelBridge/Delivery/RelaySocket.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cmath>
#include <future>
#include <mutex>

#include "NimbrelBridge/Delivery/RelayStream.hpp"
#include "NimbrelBridge/Server/WebSocket.hpp"
#include "NimbrelProtocol/Relay/Base64.hpp"
#include "NimbrelProtocol/Relay/RelayCrypto.hpp"
#include "Platform/FilesTestSupport.hpp"
#include "Platform/ManualExecutor.hpp"
#include "Platform/TlsTestServer.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::relay_socket_test {
namespace {

using bridge::RelaySocket;

// Answers the upgrade like a relay would, over TLS.
std::string upgradeAnswer(const std::string& request) {
  const std::string marker = "Sec-WebSocket-Key: ";
  const std::size_t at = request.find(marker);
  if (at == std::string::npos) return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
  // The value runs from the end of the marker to the end of its line. With the marker at 50 and 19
  // characters long, and the line ending at 93, that is 93 - 50 - 19 = 24 characters from position
  // 69.
  const std::string key =
      request.substr(at + marker.size(), request.find("\r\n", at) - at - marker.size());
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         bridge::WebSocket::acceptKey(key) + "\r\n\r\n";
}

// Turns the callback into a return value: it blocks until the opening reports and hands that
// status on, or gives an error of its own after 20 s of real time.
nimbrel::Status open(const std::string& url, const std::string& caFile) {
  std::promise<nimbrel::Status> opened;
  auto future = opened.get_future();
  RelaySocket::Options options;
  options.caFile = caFile;
  auto socket = RelaySocket::connect(
      *Url::parse(url), options, [&opened](nimbrel::Status status) { opened.set_value(status); });
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    return Error{"no answer"};
  }
  return future.get();
}

TEST(RelaySocketTls, ChecksThePeersCertificateAndHostName) {
  files_test::ScratchFolder folder;
  tls_test::Certificates certificates(folder.path());
  tls_test::TlsTestServer server(certificates.issue("relay", "localhost"), upgradeAnswer);
  const std::string port = std::to_string(server.port());
  EXPECT_TRUE(open("wss://localhost:" + port + "/v1/mac/id", certificates.caFile()));
  EXPECT_FALSE(open("wss://localhost:" + port + "/v1/mac/id", ""));  // unknown authority
  EXPECT_FALSE(open("wss://127.0.0.1:" + port + "/v1/mac/id", certificates.caFile()));  // name
}

TEST(RelaySocket, AnAddressThatIsNotAWebSocketFailsAtOnce) {
  auto failed = open("https://127.0.0.1:1/x", "");
  ASSERT_FALSE(failed);
  // The message tells a refused address from a failed connection: the scheme is turned down before
  // the port matters.
  EXPECT_EQ(failed.error().message, "Bad relay address.");
}

// A relay on 127.0.0.1 played by hand: the kernel completes the TCP connect, and the test
// decides what (if anything) the relay answers.
class HandRelay {
 public:
  HandRelay() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at zero, so the kernel picks a free one, and getsockname reads it back for
    // the address given to the client.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
  }
  ~HandRelay() {
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }
  std::string base() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return base() + "/v1/mac/id"; }

  // Accepts the client and reads its upgrade request; the client is then past its connect.
  std::string takeRequest() {
    // Gives an empty string if no client came, and whatever had arrived if the client stopped
    // halfway.
    if (!readable(listener_)) return {};
    peer_ = ::accept(listener_, nullptr, nullptr);
    std::string request;
    // TCP may deliver the request in pieces, so reading goes on until the blank line that ends the
    // headers.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const std::string more = readSome();
      if (more.empty()) break;
      request += more;
    }
    return request;
  }
  void write(const std::string& bytes) {
    // Without MSG_NOSIGNAL, writing to a client that has already closed would raise SIGPIPE and
    // end the whole test process; with it, send returns -1 and the assertion reports it.
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Empty at end of file (or when nothing came within the patience).
  std::string readSome() {
    if (!readable(peer_)) return {};
    char chunk[4096];
    const ssize_t got = ::recv(peer_, chunk, sizeof chunk, 0);
    return got > 0 ? std::string(chunk, static_cast<std::size_t>(got)) : std::string();
  }
  // Throws away what still arrives before the end. A receive error, such as a reset connection,
  // counts as the end too; silence for the whole patience does not.
  bool sawEndOfFile() {
    while (true) {
      if (!readable(peer_)) return false;
      char chunk[4096];
      const ssize_t got = ::recv(peer_, chunk, sizeof chunk, 0);
      if (got <= 0) return true;
    }
  }

 private:
  static bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    const int patience = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(wait_test::kPatience).count());
    // One entry is watched, so 1 means it is ready, which includes a peer that hung up; a time-out
    // (0) or an error (-1) gives false.
    return ::poll(&entry, 1, patience) == 1;
  }
  int listener_ = -1;
  int peer_ = -1;
  std::uint16_t port_ = 0;
};

// A socket opening against a hand-played relay, its opening time-outs on a manual clock.
class Opening {
 public:
  Opening(double requestTimeout, double idleTimeout) {
    RelaySocket::Options options;
    options.requestTimeout = requestTimeout;
    options.idleTimeout = idleTimeout;
    options.timers = clock;
    // The callback holds the shared result and not this object, so a report that comes after the
    // Opening is gone still writes to living memory.
    socket = RelaySocket::connect(*Url::parse(relay.url()), options,
                                  [result = result](nimbrel::Status status) {
                                    std::lock_guard lock(result->mutex);
                                    result->opened = std::move(status);
                                  });
  }
  ~Opening() { socket->cancel(1000); }

  std::optional<nimbrel::Status> outcome() {
    std::lock_guard lock(result->mutex);
    return result->opened;
  }
  // Moves the clock on, then lets the network queue run whatever the due timers handed it.
  void advance(double seconds) {
    // Due timers may only hand work to the network queue. Waiting for the posted marker gives that
    // work its turn, so a check that nothing has happened yet isn't made too early.
    clock->advance(seconds);
    std::promise<void> ran;
    asio::post(RelaySocket::network(), [&ran] { ran.set_value(); });
    ran.get_future().wait();
  }
  // True once the earliest pending timer falls due in `seconds`.
  bool nextTimerIn(double seconds) {
    // The relay's bytes reach the client in real time, so a test must wait here until the client
    // has read them and set its timer anew before moving the clock. The small tolerance absorbs
    // rounding in the clock's sums.
    return wait_test::eventually([&] {
      auto next = clock->nextTimerIn();
      return next && std::abs(*next - seconds) < 1e-6;
    });
  }
  bool timedOut() {
    // The wait comes first and cuts the expression short if it fails, so the outcome is
    // dereferenced only once it exists.
    return wait_test::eventually([&] { return outcome().has_value(); }) && !*outcome() &&
           outcome()->error().message == "The relay didn't answer in time.";
  }

  // Written by the socket's callback and read by the test's thread, hence the mutex. An empty
  // opened means that nothing has been reported yet.
  struct Result {
    std::mutex mutex;
    std::optional<nimbrel::Status> opened;
  };
  HandRelay relay;
  std::shared_ptr<ManualExecutor> clock = std::make_shared<ManualExecutor>();
  std::shared_ptr<Result> result = std::make_shared<Result>();
  std::shared_ptr<RelaySocket> socket;
};

TEST(RelaySocketOpening, ARelayThatNeverAnswersTheUpgradeTimesOut) {
  struct Case {
    double requestTimeout;
    double idleTimeout;
    double failsAt;
  };
  // The shorter limit decides, whichever it is: idle at 20 s in the first case, the request's at 5
  // s in the second. Each is probed half a second early and then on the dot.
  for (const Case& c : {Case{60, 20, 20}, Case{5, 20, 5}}) {
    SCOPED_TRACE(c.failsAt);
    Opening opening(c.requestTimeout, c.idleTimeout);
    ASSERT_NE(opening.relay.takeRequest(), "");
    opening.advance(c.failsAt - 0.5);
    EXPECT_FALSE(opening.outcome());
    opening.advance(0.5);
    EXPECT_TRUE(opening.timedOut());
    // Reporting the time-out is not enough: the client must also let go of its TCP connection.
    EXPECT_TRUE(opening.relay.sawEndOfFile());
  }
}

TEST(RelaySocketOpening, EachAnswerRestartsTheIdleLimitButNotTheRequestLimit) {
  Opening opening(60, 20);
  ASSERT_NE(opening.relay.takeRequest(), "");
  // A relay that trickles its answer: every part comes 15 s after the last.
  double elapsed = 0;
  for (const std::string part : {"HTTP/1.1 101 ", "Switching ", "Protocols\r\n"}) {
    opening.advance(15);
    elapsed += 15;
    opening.relay.write(part);
    // After the parts at 15, 30 and 45 s, the request limit has 45, 30 and 15 s left. The next
    // timer is therefore due in 20, 20 and then 15 s, the last one set by the request limit.
    ASSERT_TRUE(opening.nextTimerIn(std::min(20.0, 60 - elapsed)));
  }
  opening.advance(14.5);  // 59.5 s in, 14.5 s after the last part
  EXPECT_FALSE(opening.outcome());
  // This makes 60 s. The idle limit, restarted at 45 s, would have run until 65 s, so it is the
  // request limit that fires.
  opening.advance(0.5);
  EXPECT_TRUE(opening.timedOut());
}

TEST(RelaySocketOpening, AnOpenSocketOutlivesBothLimits) {
  Opening opening(5, 2);
  const std::string request = opening.relay.takeRequest();
  ASSERT_NE(request, "");
  opening.relay.write(upgradeAnswer(request));
  ASSERT_TRUE(wait_test::eventually([&] { return opening.outcome().has_value(); }));
  ASSERT_TRUE(*opening.outcome());
  // Once the socket is open, no timer of the opening may be left, or the 100 s that follow would
  // close it.
  EXPECT_EQ(opening.clock->pendingTimers(), 0u);
  opening.advance(100);
  // 0x81 marks a final text frame and 0x02 is its length with the mask bit clear, as frames from a
  // server must be.
  opening.relay.write(std::string("\x81\x02hi", 4));  // an unmasked text frame
  std::promise<Expected<RelaySocket::Message>> received;
  opening.socket->receive(
      [&received](Expected<RelaySocket::Message> message) { received.set_value(message); });
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(wait_test::kPatience), std::future_status::ready);
  auto message = future.get();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, "hi");
}

TEST(RelaySocketOpening, APhoneDialingARelayThatNeverAnswersTimesOutOnItsClock) {
  HandRelay relay;
  auto clock = std::make_shared<ManualExecutor>();
  auto macKey = relay::X25519PrivateKey::generate()->publicKey();
  ASSERT_TRUE(macKey);
  // A real public key keeps the info valid, so that the relay's silence is what makes the dial
  // fail.
  const RelayInfo info{relay.base(), "abcdefghijklmnopqrstuvwxyz", relay::base64Encode(*macKey)};
  std::promise<Error> failed;
  bridge::RelayStream::dial(info, 10, clock, {},
                            [&failed](Expected<bridge::RelayStream::Dialed> dialed) {
                              failed.set_value(dialed ? Error{"opened"} : dialed.error());
                            });
  // Taking the request first makes sure that the client has connected and is waiting for the
  // answer when the clock jumps.
  ASSERT_NE(relay.takeRequest(), "");
  clock->advance(20);
  auto future = failed.get_future();
  ASSERT_EQ(future.wait_for(wait_test::kPatience), std::future_status::ready);
  EXPECT_EQ(future.get().message, "The relay didn't answer in time.");
}

}  // namespace
}  // namespace nimbrel::relay_socket_test
