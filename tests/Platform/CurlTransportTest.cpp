#include "NimbrelCore/PlanUsage/CurlTransport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/PlanUsage/LiveUsageStore.hpp"
#include "NimbrelCore/PlanUsage/TlsTestServer.hpp"
#include "NimbrelCore/PlanUsage/UsageAPI.hpp"

namespace nimbrel {
namespace {

using tls_test::Certificates;
using tls_test::httpAnswer;
using tls_test::TlsTestServer;

// One authority and a certificate for the usage host, made once for all tests here.
class CurlTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new core_test::ScratchFolder;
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

  static inline core_test::ScratchFolder* scratch_ = nullptr;
  static inline Certificates* certificates_ = nullptr;
  static inline std::string usageHost_;
  static inline std::string otherHost_;
};

TEST_F(CurlTransportTest, FetchesUsageOverVerifiedTls) {
  TlsTestServer server(usageHost_, [](const std::string&) {
    return httpAnswer("200 OK", R"({"five_hour": {"utilization": 21.5}, "seven_day": 40})",
                      "Retry-After: 7\r\n");
  });
  auto result = transportTo(server)(UsageAPI::request("sk-test"), {});
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result))
      << std::get<TransportError>(result).text();
  const auto& response = std::get<HttpResponse>(result);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("retry-after"), "7");
  EXPECT_TRUE(UsageAPI::parse(response.body, Date{0}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& head = requests[0];
  EXPECT_TRUE(head.starts_with("GET /api/oauth/usage HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nHost: api.anthropic.com\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAuthorization: Bearer sk-test\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nanthropic-beta: oauth-2025-04-20\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nUser-Agent: nimbrel\r\n"), std::string::npos);
}

TEST_F(CurlTransportTest, TheStoreReadsUsageThroughTheRealTransport) {
  TlsTestServer server(usageHost_, [](const std::string&) {
    return httpAnswer("200 OK", R"({"five_hour": {"utilization": 21.5}, "seven_day": 40})");
  });
  auto login = [](const CLIConfigDir&) -> UsageResult<OAuthToken> {
    return OAuthToken{"sk-store", std::nullopt, std::nullopt};
  };
  LiveUsageStore store(login, login, transportTo(server), systemClock(), false);
  CLIConfigDir dir("/home/someone/.claude", true, "/home/someone", std::nullopt);
  auto status = store.fetchNow(dir, UsageAccess::onRequest, UsageLoginPolicy::Trigger::poll,
                               Date{1715680800});
  ASSERT_TRUE(status.reading) << (status.error ? status.error->description() : "");
  EXPECT_EQ(status.reading->fiveHour, 21.5);
  EXPECT_EQ(status.reading->weekly, 40);
}

TEST_F(CurlTransportTest, RedirectsAreNotFollowed) {
  TlsTestServer server(usageHost_, [](const std::string&) {
    return httpAnswer("302 Found", "{}", "Location: https://api.anthropic.com/elsewhere\r\n");
  });
  auto result = transportTo(server)(UsageAPI::request("sk-test"), {});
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
    auto result = transportTo(server)(UsageAPI::request("sk-secret"), {});
    ASSERT_TRUE(std::holds_alternative<TransportError>(result)) << c.name;
    const auto& error = std::get<TransportError>(result);
    EXPECT_EQ(error.code, 60L) << c.name << ": " << error.text();  // peer verification failed
    EXPECT_TRUE(server.requests().empty()) << c.name;              // the token never left
  }
}

TEST_F(CurlTransportTest, OnlyHttpsIsSpoken) {
  TlsTestServer server(usageHost_, [](const std::string&) { return httpAnswer("200 OK", "{}"); });
  HttpRequest plain = UsageAPI::request("sk-secret");
  plain.url = "http://api.anthropic.com/api/oauth/usage";
  auto result = transportTo(server)(plain, {});
  ASSERT_TRUE(std::holds_alternative<TransportError>(result));
  EXPECT_EQ(std::get<TransportError>(result).code, 1L);  // unsupported protocol
  EXPECT_EQ(server.handshakes(), 0);
}

TEST_F(CurlTransportTest, ASilentServerTimesOut) {
  TlsTestServer server(usageHost_, [](const std::string&) { return std::string(); });
  const auto started = std::chrono::steady_clock::now();
  auto result = transportTo(server, 1)(UsageAPI::request("sk-test"), {});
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
  auto result = transportTo(server)(UsageAPI::request("sk-test"), stop.get_token());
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
    auto result = transport(UsageAPI::request("sk-test"), {});
    const auto* response = std::get_if<HttpResponse>(&result);
    std::printf("probe atExit=%ld\n", response ? response->status : -1L);
    std::fflush(stdout);
  });
  auto result = transport(UsageAPI::request("sk-test"), {});
  const auto* response = std::get_if<HttpResponse>(&result);
  std::printf("probe first=%ld\n", response ? response->status : -1L);
  std::fflush(stdout);
  std::exit(0);
}

// The TLS library cleans up in its own exit handler: it must run after every handler that may
// still fetch, so the transport sets it up when it is made, not in its first fetch.
TEST_F(CurlTransportTest, AFetchFromAnExitHandlerStillWorks) {
  TlsTestServer server(usageHost_, [](const std::string&) { return httpAnswer("200 OK", "{}"); });
  core_test::EnvScope env({{"NIMBREL_PROBE_CA_FILE", certificates_->caFile()},
                           {"NIMBREL_PROBE_CONNECT_TO", server.connectTo()}});
  const auto probe = core_test::runProbe("TlsFetchInAnExitHandler");
  EXPECT_EQ(probe, (std::map<std::string, std::string>{{"first", "200"}, {"atExit", "200"}}));
}

}  // namespace
}  // namespace nimbrel
