#include "NimbrelBridge/Delivery/RelaySocket.hpp"

#include <gtest/gtest.h>

#include <future>

#include "NimbrelBridge/Server/WebSocket.hpp"
#include "Platform/FilesTestSupport.hpp"
#include "Platform/TlsTestServer.hpp"

namespace nimbrel::relay_socket_test {
namespace {

using bridge::RelaySocket;

// Answers the upgrade like a relay would, over TLS.
std::string upgradeAnswer(const std::string& request) {
  const std::string marker = "Sec-WebSocket-Key: ";
  const std::size_t at = request.find(marker);
  if (at == std::string::npos) return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
  const std::string key =
      request.substr(at + marker.size(), request.find("\r\n", at) - at - marker.size());
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         bridge::WebSocket::acceptKey(key) + "\r\n\r\n";
}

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
  EXPECT_EQ(failed.error().message, "Bad relay address.");
}

}  // namespace
}  // namespace nimbrel::relay_socket_test
