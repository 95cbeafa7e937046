// The usage endpoint's request and the usage store, through the real HTTPS transport to a local
// server that holds a certificate for the usage host.
#include <gtest/gtest.h>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/PlanUsage/LiveUsageStore.hpp"
#include "NimbrelCore/PlanUsage/UsageAPI.hpp"
#include "Platform/CurlTransport.hpp"
#include "Platform/TlsTestServer.hpp"

namespace nimbrel::usage_over_tls_test {
namespace {

using tls_test::Certificates;
using tls_test::httpAnswer;
using tls_test::TlsTestServer;

// The scratch folder, the certificate authority and the host certificate are made once for the
// suite, while each test starts a server of its own with its own answer.
class UsageOverTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new core_test::ScratchFolder;
    certificates_ = new Certificates(scratch_->path());
    // Issued for the public host name, because the request keeps that name while its connection
    // goes to the local server.
    usageHost_ = certificates_->issue("usage", "api.anthropic.com");
  }
  static void TearDownTestSuite() {
    // Deleted before the folder it was built on.
    delete certificates_;
    delete scratch_;
  }

  static HttpTransport transportTo(const TlsTestServer& server) {
    return curlTransportForTest({certificates_->caFile(), server.connectTo()});
  }

  static inline core_test::ScratchFolder* scratch_ = nullptr;
  static inline Certificates* certificates_ = nullptr;
  static inline std::string usageHost_;
};

TEST_F(UsageOverTlsTest, TheRequestArrivesWithItsHeadersAndItsAnswerParses) {
  TlsTestServer server(usageHost_, [](const std::string&) {
    return httpAnswer("200 OK", R"({"five_hour": {"utilization": 21.5}, "seven_day": 40})",
                      "Retry-After: 7\r\n");
  });
  auto result = transportTo(server)(UsageAPI::request("sk-test"), {});
  // The message may read the TransportError, as it is evaluated only when the assertion has
  // failed.
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result))
      << std::get<TransportError>(result).text();
  const auto& response = std::get<HttpResponse>(result);
  EXPECT_EQ(response.status, 200);
  // The server wrote Retry-After, so this also shows that a lower-case name finds the header.
  EXPECT_EQ(response.header("retry-after"), "7");
  EXPECT_TRUE(UsageAPI::parse(response.body, Date{0}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& head = requests[0];
  EXPECT_TRUE(head.starts_with("GET /api/oauth/usage HTTP/1.1\r\n")) << head;
  // The line breaks on both sides pin the match to a whole header line, so a longer value or a
  // name with a prefix doesn't pass.
  EXPECT_NE(head.find("\r\nHost: api.anthropic.com\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAuthorization: Bearer sk-test\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nanthropic-beta: oauth-2025-04-20\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nUser-Agent: nimbrel\r\n"), std::string::npos);
}

TEST_F(UsageOverTlsTest, TheStoreReadsUsageThroughTheRealTransport) {
  TlsTestServer server(usageHost_, [](const std::string&) {
    return httpAnswer("200 OK", R"({"five_hour": {"utilization": 21.5}, "seven_day": 40})");
  });
  // Stands in for both login sources of the store; the token has neither of its optional parts.
  auto login = [](const CLIConfigDir&) -> UsageResult<OAuthToken> {
    return OAuthToken{"sk-store", std::nullopt, std::nullopt};
  };
  LiveUsageStore store(login, login, transportTo(server), systemClock(), false);
  CLIConfigDir dir("/home/someone/.claude", true, "/home/someone", std::nullopt);
  auto status = store.fetchNow(dir, UsageAccess::onRequest, UsageLoginPolicy::Trigger::poll,
                               Date{1715680800});
  // The message falls back to empty text, since the status may hold neither a reading nor an
  // error.
  ASSERT_TRUE(status.reading) << (status.error ? status.error->description() : "");
  EXPECT_EQ(status.reading->fiveHour, 21.5);
  EXPECT_EQ(status.reading->weekly, 40);
}

}  // namespace
}  // namespace nimbrel::usage_over_tls_test
