#include "Platform/CurlTransport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "Platform/FilesTestSupport.hpp"
#include "Platform/ProcessTestSupport.hpp"
#include "Platform/TlsTestServer.hpp"

namespace nimbrel {
namespace {

using tls_test::Certificates;
using tls_test::httpAnswer;
using tls_test::TlsTestServer;

// A GET to the test host with a secret in its Authorization header.
HttpRequest request(const std::string& token) {
  return HttpRequest{"https://api.anthropic.com/api/oauth/usage", "GET",
                     {{"Authorization", "Bearer " + token}}};
}

// One authority and a certificate for the test host, made once for all tests here.
class CurlTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new files_test::ScratchFolder;
    certificates_ = new Certificates(scratch_->path());
    usageHost_ = certificates_->issue("usage", "api.anthropic.com");
    otherHost_ = certificates_->issue("other", "elsewhere.example");
  }
  static void TearDownTestSuite() {
    delete certificates_;
    delete scratch_;
  }

  static HttpTransport transportTo(const TlsTestServer& server, double maxSeconds = 20) {
    return curlTransportForTest({certificates_->caFile(), server.connectTo(), maxSeconds});
  }

  static double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  static inline files_test::ScratchFolder* scratch_ = nullptr;
  static inline Certificates* certificates_ = nullptr;
  static inline std::string usageHost_;
  static inline std::string otherHost_;
};

TEST_F(CurlTransportTest, RedirectsAreNotFollowed) {
  TlsTestServer server(usageHost_, [](const std::string&) {
    return httpAnswer("302 Found", "{}", "Location: https://api.anthropic.com/elsewhere\r\n");
  });
  auto result = transportTo(server)(request("sk-test"), {});
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));
  EXPECT_EQ(std::get<HttpResponse>(result).status, 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CurlTransportTest, UnverifiedServersAreRefused) {
  std::filesystem::create_directories(scratch_->path() / "stranger");
  Certificates stranger(scratch_->path() / "stranger");
  struct Case {
    const char* name;
    std::string certificate;
  } cases[] = {
      {"certificate for another host", otherHost_},
      {"certificate of an authority not trusted", stranger.issue("usage", "api.anthropic.com")},
  };
  for (const auto& c : cases) {
    TlsTestServer server(c.certificate, [](const std::string&) {
      return httpAnswer("200 OK", R"({"five_hour": 1})");
    });
    auto result = transportTo(server)(request("sk-secret"), {});
    ASSERT_TRUE(std::holds_alternative<TransportError>(result)) << c.name;
    const auto& error = std::get<TransportError>(result);
    EXPECT_EQ(error.code, 60L) << c.name << ": " << error.text();  // peer verification failed
    EXPECT_TRUE(server.requests().empty()) << c.name;              // the token never left
  }
}

TEST_F(CurlTransportTest, OnlyHttpsIsSpoken) {
  TlsTestServer server(usageHost_, [](const std::string&) { return httpAnswer("200 OK", "{}"); });
  HttpRequest plain = request("sk-secret");
  plain.url = "http://api.anthropic.com/api/oauth/usage";
  auto result = transportTo(server)(plain, {});
  ASSERT_TRUE(std::holds_alternative<TransportError>(result));
  EXPECT_EQ(std::get<TransportError>(result).code, 1L);  // unsupported protocol
  EXPECT_EQ(server.handshakes(), 0);
}

TEST_F(CurlTransportTest, ASilentServerTimesOut) {
  TlsTestServer server(usageHost_, [](const std::string&) { return std::string(); });
  const auto started = std::chrono::steady_clock::now();
  auto result = transportTo(server, 1)(request("sk-test"), {});
  ASSERT_TRUE(std::holds_alternative<TransportError>(result));
  EXPECT_EQ(std::get<TransportError>(result).code, 28L);  // operation timed out
  EXPECT_LT(secondsSince(started), 10);
}

TEST_F(CurlTransportTest, AStopRequestEndsAWaitingRequestAtOnce) {
  TlsTestServer server(usageHost_, [](const std::string&) { return std::string(); });
  std::stop_source stop;
  std::thread stopper([&] {
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = transportTo(server)(request("sk-test"), stop.get_token());
  stopper.join();
  ASSERT_TRUE(std::holds_alternative<TransportError>(result));
  EXPECT_EQ(std::get<TransportError>(result).description, "cancelled");
  EXPECT_LT(secondsSince(started), 5);
}

// Runs in a fresh process (see below): builds a transport, then registers an exit handler that
// fetches, as the usage store does, then fetches once before exiting.
TEST(Probe, DISABLED_TlsFetchInAnExitHandler) {
  const char* caFile = std::getenv("NIMBREL_PROBE_CA_FILE");
  const char* connectTo = std::getenv("NIMBREL_PROBE_CONNECT_TO");
  ASSERT_TRUE(caFile && connectTo);
  static HttpTransport transport = curlTransportForTest({caFile, connectTo});
  std::atexit([] {
    auto result = transport(request("sk-test"), {});
    const auto* response = std::get_if<HttpResponse>(&result);
    std::printf("probe atExit=%ld\n", response ? response->status : -1L);
    std::fflush(stdout);
  });
  auto result = transport(request("sk-test"), {});
  const auto* response = std::get_if<HttpResponse>(&result);
  std::printf("probe first=%ld\n", response ? response->status : -1L);
  std::fflush(stdout);
  std::exit(0);
}

// The TLS library cleans up in its own exit handler: it must run after every handler that may
// still fetch, so the transport sets it up when it is made, not in its first fetch.
TEST_F(CurlTransportTest, AFetchFromAnExitHandlerStillWorks) {
  TlsTestServer server(usageHost_, [](const std::string&) { return httpAnswer("200 OK", "{}"); });
  process_test::EnvScope env({{"NIMBREL_PROBE_CA_FILE", certificates_->caFile()},
                           {"NIMBREL_PROBE_CONNECT_TO", server.connectTo()}});
  const auto probe = process_test::runProbe("TlsFetchInAnExitHandler");
  EXPECT_EQ(probe, (std::map<std::string, std::string>{{"first", "200"}, {"atExit", "200"}}));
}

}  // namespace
}  // namespace nimbrel
