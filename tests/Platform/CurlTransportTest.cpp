/*
 * Sends real requests through the libcurl transport to local TLS servers and compares both sides:
 * what the server received and what the caller got back. A transport is a callable that takes a
 * request and a stop token and returns either an HttpResponse or a TransportError. The first
 * fixture makes the certificates and talks HTTP/1.1 to a scripted server; the second builds on it
 * and starts nghttpd for HTTP/2 and for transports that keep their connection. Two probes run in a
 * process of their own, because they depend on what that process has loaded and on how it exits.
 */
#include "Platform/CurlTransport.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "Platform/CurlLibrary.hpp"
#include "Platform/FilesTestSupport.hpp"
#include "Platform/Http2TestServer.hpp"
#include "Platform/ProcessTestSupport.hpp"
#include "Platform/TlsTestServer.hpp"

namespace nimbrel::curl_transport_test {
namespace {

using tls_test::Certificates;
using tls_test::httpAnswer;
using tls_test::TlsTestServer;

// A GET to the test host with a secret in its Authorization header.
HttpRequest request(const std::string& token) {
  // The URL carries the public host name, but the transports built here get a connectTo value that
  // leads the connection to the local server. The certificate is still checked against the name in
  // the URL.
  return HttpRequest{
      "https://api.anthropic.com/api/oauth/usage", "GET", {{"Authorization", "Bearer " + token}}};
}

// One authority and a certificate for the test host, made once for all tests here.
class CurlTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first because the authority keeps its files in it, and issue() needs the
    // authority.
    scratch_ = new files_test::ScratchFolder;
    certificates_ = new Certificates(scratch_->path());
    usageHost_ = certificates_->issue("usage", "api.anthropic.com");
    otherHost_ = certificates_->issue("other", "elsewhere.example");
    pushHost_ = certificates_->issue("push", "push.example");
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the certificates go before the folder that holds their files.
    delete certificates_;
    delete scratch_;
  }

  static HttpTransport transportTo(const TlsTestServer& server, double maxSeconds = 20) {
    // The caFile makes the test authority the trusted one; without it no handshake with the local
    // server would succeed.
    return curlTransportForTest({certificates_->caFile(), server.connectTo(), maxSeconds});
  }

  static double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // The HTTP/2 fixture inherits the suite set-up and tear-down, so they run once for each of the
  // two suites and these pointers are set anew for the second.
  static inline files_test::ScratchFolder* scratch_ = nullptr;
  static inline Certificates* certificates_ = nullptr;
  static inline std::string usageHost_;
  static inline std::string otherHost_;
  static inline std::string pushHost_;
};

bool containsIgnoringCase(std::string text, std::string part) {
  // Both arguments are copies, so they can be lowered in place. The cast to unsigned char matters
  // because std::tolower is undefined for negative values, which a plain char above 127 may have.
  for (auto* s : {&text, &part}) {
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text.find(part) != std::string::npos;
}

TEST_F(CurlTransportTest, APostArrivesWithItsHeadersAndBody) {
  TlsTestServer server(
      usageHost_, [](const std::string&) { return httpAnswer("201 Created", R"({"id":"m-1"})"); });
  const std::string body = R"({"title":"Limit reached","body":"5-hour window at 100%"})";
  HttpRequest post{"https://api.anthropic.com/v1/messages",
                   "POST",
                   {{"Content-Type", "application/json"}, {"TTL", "60"}},
                   body};
  // The empty braces are a stop token without a source, so nothing can cancel this request.
  auto result = transportTo(server)(post, {});
  // The streamed text is built only when the assertion fails, so std::get<TransportError> does not
  // throw on a good answer.
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result))
      << std::get<TransportError>(result).text();
  const auto& response = std::get<HttpResponse>(result);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, R"({"id":"m-1"})");
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.version, HttpVersion::http1_1);  // the test server offers no HTTP/2

  ASSERT_EQ(server.requests().size(), 1u);
  const std::string received = server.requests()[0];
  EXPECT_TRUE(received.starts_with("POST /v1/messages HTTP/1.1\r\n")) << received;
  // One search string spans both headers, so they must arrive next to each other, in the order
  // given and with their spelling unchanged.
  EXPECT_NE(received.find("\r\nContent-Type: application/json\r\nTTL: 60\r\n"), std::string::npos)
      << received;
  EXPECT_NE(received.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos)
      << received;
  // The blank line followed by the body at the very end shows that nothing was added or cut off.
  EXPECT_TRUE(received.ends_with("\r\n\r\n" + body)) << received;
}

// A body goes whenever there is one, and with POST, PUT and PATCH even when empty; the method
// stays the one asked for, and no Content-Type or Expect is made up.
TEST_F(CurlTransportTest, ABodyGoesAsGivenWithTheMethodAskedFor) {
  struct Case {
    std::string method;
    std::string body;
    // Whether a Content-Length is expected. An empty POST must say "Content-Length: 0", while an
    // empty GET or DELETE says nothing about a length.
    bool sendsLength;
  } cases[] = {
      {"GET", "", false},
      {"POST", "", true},
      {"PUT", "plain text", true},
      {"PATCH", std::string(100000, 'x'), true},  // more than one TLS record
      {"DELETE", "", false},
      {"GET", "q=1", true},
  };
  for (const auto& c : cases) {
    const std::string label = c.method + " with " + std::to_string(c.body.size()) + " bytes";
    // A new server for each case keeps requests()[0] the request of that case.
    TlsTestServer server(usageHost_, [](const std::string&) { return httpAnswer("200 OK", "{}"); });
    HttpRequest sent{"https://api.anthropic.com/item", c.method, {}, c.body};
    auto result = transportTo(server)(sent, {});
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(result)) << label;
    ASSERT_EQ(server.requests().size(), 1u) << label;
    const std::string received = server.requests()[0];
    EXPECT_TRUE(received.starts_with(c.method + " /item HTTP/1.1\r\n")) << label;
    // Comparing with sendsLength tests both directions: the header must be there when true and
    // absent when false.
    EXPECT_EQ(containsIgnoringCase(received,
                                   "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"),
              c.sendsLength)
        << label;
    EXPECT_TRUE(received.ends_with("\r\n\r\n" + c.body)) << label;
    EXPECT_FALSE(containsIgnoringCase(received, "\r\nContent-Type:")) << label;
    // Left to itself, libcurl adds a form Content-Type to a POST body and may send Expect:
    // 100-continue ahead of a large one, so the transport has to suppress both.
    EXPECT_FALSE(containsIgnoringCase(received, "\r\nExpect:")) << label;
  }
}

// A capped request takes a body up to the cap and refuses a longer one, whether its length is
// announced or it simply goes on until the connection closes.
TEST_F(CurlTransportTest, ABodyCapRefusesLongerBodies) {
  // 524288 is 512 * 1024. The number also stands in the error text expected below, so the two
  // change together.
  constexpr std::uint64_t cap = 524288;
  // With no announced length there is nothing to refuse up front: the transport has to count the
  // bytes as they come in. 8 * cap is 4194304 bytes, far beyond the limit.
  const std::string streamed = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                               std::string(8 * cap, 'x');  // no length: read until closed
  struct Case {
    const char* name;
    std::string answer;
    bool accepted;
  } cases[] = {
      {"exactly the cap", httpAnswer("200 OK", std::string(cap, 'x')), true},
      {"one byte more, announced", httpAnswer("200 OK", std::string(cap + 1, 'x')), false},
      {"far more, unannounced", streamed, false},
  };
  for (const auto& c : cases) {
    TlsTestServer server(usageHost_, [&](const std::string&) { return c.answer; });
    // The cap belongs to the single request, not to the transport.
    HttpRequest capped = request("sk-test");
    capped.maxBodyBytes = cap;
    auto result = transportTo(server)(capped, {});
    if (c.accepted) {
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(result)) << c.name;
      // A body of exactly the cap passes, so the limit is inclusive.
      EXPECT_EQ(std::get<HttpResponse>(result).body.size(), cap) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<TransportError>(result)) << c.name;
      EXPECT_EQ(std::get<TransportError>(result).description,
                "the answer's body is larger than 524288 bytes")
          << c.name;
    }
  }
  // Without a cap the same long answer arrives whole.
  TlsTestServer server(usageHost_, [&](const std::string&) { return streamed; });
  auto result = transportTo(server)(request("sk-test"), {});
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));
  EXPECT_EQ(std::get<HttpResponse>(result).body.size(), 8 * cap);
}

TEST_F(CurlTransportTest, RedirectsAreNotFollowed) {
  TlsTestServer server(usageHost_, [](const std::string&) {
    return httpAnswer("302 Found", "{}", "Location: https://api.anthropic.com/elsewhere\r\n");
  });
  auto result = transportTo(server)(request("sk-test"), {});
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));
  // The caller gets the 302 itself, and the single recorded request shows that the Location was
  // not fetched.
  EXPECT_EQ(std::get<HttpResponse>(result).status, 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CurlTransportTest, UnverifiedServersAreRefused) {
  // The second authority needs a folder of its own: it also issues a certificate called "usage",
  // which must not collide with the files of the first. The folder has to exist before the
  // authority is made.
  std::filesystem::create_directories(scratch_->path() / "stranger");
  Certificates stranger(scratch_->path() / "stranger");
  // Each case gets one half right: a trusted authority with the wrong host name, then the right
  // host name from an unknown authority. Either fault alone must stop the request.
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
  // Zero handshakes show that the scheme is refused before any TLS exchange, so the token in the
  // header goes nowhere.
  EXPECT_EQ(server.handshakes(), 0);
}

TEST_F(CurlTransportTest, ASilentServerTimesOut) {
  TlsTestServer server(usageHost_, [](const std::string&) { return std::string(); });
  const auto started = std::chrono::steady_clock::now();
  // One second replaces the fixture's default limit of 20.
  auto result = transportTo(server, 1)(request("sk-test"), {});
  ASSERT_TRUE(std::holds_alternative<TransportError>(result));
  EXPECT_EQ(std::get<TransportError>(result).code, 28L);  // operation timed out
  // The bound is generous for slow machines but still below 20, so it would catch a transport that
  // ignored the limit it was given.
  EXPECT_LT(secondsSince(started), 10);
}

TEST_F(CurlTransportTest, AStopRequestEndsAWaitingRequestAtOnce) {
  TlsTestServer server(usageHost_, [](const std::string&) { return std::string(); });
  std::stop_source stop;
  // The stopper waits until the server has recorded the request, so the stop arrives while the
  // transport is waiting for an answer and not before it has begun.
  std::thread stopper([&] {
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = transportTo(server)(request("sk-test"), stop.get_token());
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable ends the process.
  stopper.join();
  ASSERT_TRUE(std::holds_alternative<TransportError>(result));
  EXPECT_EQ(std::get<TransportError>(result).description, "cancelled");
  // Less than 5 seconds, against a limit of 20, shows that the stop ended the wait and not the
  // timeout.
  EXPECT_LT(secondsSince(started), 5);
}

// nghttpd serving a folder with one file, for the host push.example.
class CurlTransportHttp2Test : public CurlTransportTest {
 protected:
  void SetUp() override {
    const auto executable = http2_test::findNghttpd();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use server_
    // without checking it.
    ASSERT_TRUE(executable) << "nghttpd is missing: install the Debian package nghttp2-server "
                               "(scripts/install-deps does)";
    folder_.emplace();
    std::filesystem::create_directory(folder_->path() / "documents");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the server starts.
    std::ofstream(folder_->path() / "documents" / "manifest.json") << manifest_;
    // The log lies beside the documents folder, not in it, and so is not among the served files.
    server_.emplace(*executable, folder_->path() / "documents", pushHost_,
                    folder_->path() / "nghttpd.log");
  }

  HttpTransport transport() const {
    return curlTransportForTest({certificates_->caFile(), server_->connectTo("push.example")});
  }

  const std::string manifest_ = R"({"version":"1.4.0"})";
  std::optional<files_test::ScratchFolder> folder_;
  // Declared after folder_ and therefore destroyed first: the server ends before the folder it
  // serves from and logs to is removed.
  std::optional<http2_test::Nghttpd> server_;
};

TEST_F(CurlTransportHttp2Test, AGetIsAnsweredOverHttp2) {
  auto result = transport()({"https://push.example/manifest.json"}, {});
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result))
      << std::get<TransportError>(result).text();
  const auto& response = std::get<HttpResponse>(result);
  EXPECT_EQ(response.version, HttpVersion::http2);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, manifest_);
  // The lookup must ignore letter case to find this name.
  EXPECT_TRUE(response.header("Last-Modified"));  // names arrive in lower case over HTTP/2
}

TEST_F(CurlTransportHttp2Test, APostArrivesWithItsHeadersAndBodyOverHttp2) {
  const std::string body = R"({"title":"Limit reached"})";
  HttpRequest post{"https://push.example/push/abc",
                   "POST",
                   {{"Content-Type", "application/json"}, {"Urgency", "high"}},
                   body};
  auto result = transport()(post, {});
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result))
      << std::get<TransportError>(result).text();
  const auto& response = std::get<HttpResponse>(result);
  EXPECT_EQ(response.version, HttpVersion::http2);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, body);  // nghttpd sends a POST's body back

  const std::string log = server_->log();
  // A client's first request on an HTTP/2 connection has stream number 1. The names are looked for
  // in lower case, as the protocol demands, although the request spelled them "Content-Type" and
  // "Urgency".
  for (const char* header :
       {":method: POST", ":path: /push/abc", "content-type: application/json", "urgency: high"}) {
    EXPECT_NE(log.find(std::string("recv (stream_id=1) ") + header), std::string::npos) << header;
  }
}

TEST_F(CurlTransportHttp2Test, AKeptTransportSendsOneRequestAfterAnotherOverOneConnection) {
  // This one transport is used for all three requests; the connection is kept inside it.
  const HttpTransport kept =
      curlKeptTransportForTest({certificates_->caFile(), server_->connectTo("push.example")});
  for (const char* body : {"first", "second", "third"}) {
    auto result = kept({"https://push.example/3/device/abc", "POST", {}, body}, {});
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(result))
        << std::get<TransportError>(result).text();
    EXPECT_EQ(std::get<HttpResponse>(result).body, body);
    EXPECT_EQ(std::get<HttpResponse>(result).version, HttpVersion::http2);
  }
  // Streams 1, 3 and 5 of one connection; a new connection would start at stream 1 again.
  const std::string log = server_->log();
  EXPECT_NE(log.find("recv (stream_id=5) :method: POST"), std::string::npos) << log;
  // Equal first and last positions mean that no second POST came in on a stream 1, which a second
  // connection would have brought.
  EXPECT_EQ(log.find("recv (stream_id=1) :method: POST"),
            log.rfind("recv (stream_id=1) :method: POST"));
}

TEST_F(CurlTransportHttp2Test, AKeptTransportCarriesRequestsMadeAtOnceOnOneConnection) {
  const HttpTransport kept =
      curlKeptTransportForTest({certificates_->caFile(), server_->connectTo("push.example")});
  std::vector<std::string> bodies(4);
  {
    // The jthreads join when this block closes, so every answer is stored before the bodies are
    // read.
    std::vector<std::jthread> senders;
    for (size_t i = 0; i < bodies.size(); ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // only its own element and the vector is never resized, so no lock is needed.
      senders.emplace_back([&, i] {
        auto result = kept(
            {"https://push.example/3/device/abc", "POST", {}, "push " + std::to_string(i)}, {});
        // A failed request leaves its element empty, and the comparison after the block reports
        // it.
        if (auto* response = std::get_if<HttpResponse>(&result)) bodies[i] = response->body;
      });
    }
  }
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], "push " + std::to_string(i));
  const std::string log = server_->log();
  // Client streams have odd numbers, so four requests on one connection use 1, 3, 5 and 7.
  EXPECT_NE(log.find("recv (stream_id=7) :method: POST"), std::string::npos) << log;
  EXPECT_EQ(log.find("recv (stream_id=1) :method: POST"),
            log.rfind("recv (stream_id=1) :method: POST"));
}

TEST_F(CurlTransportHttp2Test, AKeptTransportStopsAWaitingRequest) {
  const HttpTransport kept =
      curlKeptTransportForTest({certificates_->caFile(), server_->connectTo("push.example")});
  std::stop_source stop;
  // The stop is requested before the call, so the transport meets a token that is already stopped.
  stop.request_stop();
  auto result = kept({"https://push.example/manifest.json"}, stop.get_token());
  ASSERT_TRUE(std::holds_alternative<TransportError>(result));
  EXPECT_EQ(std::get<TransportError>(result).description, "cancelled");
  // The same transport must still answer afterwards: a cancelled request may not spoil it for the
  // next one.
  EXPECT_TRUE(
      std::holds_alternative<HttpResponse>(kept({"https://push.example/manifest.json"}, {})));
}

// Runs in a fresh process (see below): builds a transport, then registers an exit handler that
// fetches, as the usage store does, then fetches once before exiting.
TEST(Probe, DISABLED_TlsFetchInAnExitHandler) {
  // These variables come from the test that starts the probe. The DISABLED_ prefix keeps the probe
  // out of normal runs, where they are not set.
  const char* caFile = std::getenv("NIMBREL_PROBE_CA_FILE");
  const char* connectTo = std::getenv("NIMBREL_PROBE_CONNECT_TO");
  ASSERT_TRUE(caFile && connectTo);
  // Static for two reasons: the exit handler cannot capture anything, and an object built before
  // std::atexit is called is destroyed only after that handler has run. Moved below the
  // registration, it would be gone when the handler fetches.
  static HttpTransport transport = curlTransportForTest({caFile, connectTo});
  std::atexit([] {
    auto result = transport(request("sk-test"), {});
    const auto* response = std::get_if<HttpResponse>(&result);
    // The -1 stands for a transport error, so a failed fetch still prints a line that the parent
    // can compare.
    std::printf("probe atExit=%ld\n", response ? response->status : -1L);
    std::fflush(stdout);
  });
  auto result = transport(request("sk-test"), {});
  const auto* response = std::get_if<HttpResponse>(&result);
  std::printf("probe first=%ld\n", response ? response->status : -1L);
  std::fflush(stdout);
  // Runs the registered handler while the parent's server is still up.
  std::exit(0);
}

// The TLS library libcurl loads is set up never to clean itself up at exit, where it could run
// before a handler that still fetches (it would register its clean-up at the first fetch, after
// the handler).
TEST_F(CurlTransportTest, AFetchFromAnExitHandlerStillWorks) {
  TlsTestServer server(usageHost_, [](const std::string&) { return httpAnswer("200 OK", "{}"); });
  // Must be in place before the probe starts, since the child takes over the environment it finds
  // then.
  process_test::EnvScope env({{"NIMBREL_PROBE_CA_FILE", certificates_->caFile()},
                              {"NIMBREL_PROBE_CONNECT_TO", server.connectTo()}});
  const auto probe = process_test::runProbe("TlsFetchInAnExitHandler");
  // Comparing the whole map requires both results: a probe that died before its handler printed
  // would lack "atExit".
  EXPECT_EQ(probe, (std::map<std::string, std::string>{{"first", "200"}, {"atExit", "200"}}));
}

// Runs in a fresh process (see below): makes transports, then requests once, saying each time
// whether libcurl is mapped.
TEST(Probe, DISABLED_LibcurlLoadedAtTheFirstRequest) {
  const char* caFile = std::getenv("NIMBREL_PROBE_CA_FILE");
  const char* connectTo = std::getenv("NIMBREL_PROBE_CONNECT_TO");
  ASSERT_TRUE(caFile && connectTo);
  // RTLD_NOLOAD returns a handle only if the library is already mapped and never loads it, so
  // asking does not change the answer.
  const auto mapped = [] { return dlopen(curlLibraryName(), RTLD_NOW | RTLD_NOLOAD) ? 1 : 0; };
  // Never used for a request; it is here to show that making the ordinary transport maps nothing
  // either.
  const HttpTransport plain = curlTransport();
  const HttpTransport transport = curlTransportForTest({caFile, connectTo});
  std::printf("probe made=%d\n", mapped());
  // The first request of this process, and so the point at which libcurl has to appear.
  auto result = transport(request("sk-test"), {});
  const auto* response = std::get_if<HttpResponse>(&result);
  std::printf("probe requested=%d\nprobe status=%ld\n", mapped(),
              response ? response->status : -1L);
  std::fflush(stdout);
}

// Most runs make no request: they must not pay for mapping libcurl and the libraries under it.
TEST_F(CurlTransportTest, LibcurlIsLoadedAtTheFirstRequestNotWhenATransportIsMade) {
  TlsTestServer server(usageHost_, [](const std::string&) { return httpAnswer("200 OK", "{}"); });
  process_test::EnvScope env({{"NIMBREL_PROBE_CA_FILE", certificates_->caFile()},
                              {"NIMBREL_PROBE_CONNECT_TO", server.connectTo()}});
  // A separate process is needed because other tests in this one may already have loaded libcurl,
  // and "made" would then be 1.
  const auto probe = process_test::runProbe("LibcurlLoadedAtTheFirstRequest");
  EXPECT_EQ(probe, (std::map<std::string, std::string>{
                       {"made", "0"}, {"requested", "1"}, {"status", "200"}}));
}

}  // namespace
}  // namespace nimbrel::curl_transport_test
