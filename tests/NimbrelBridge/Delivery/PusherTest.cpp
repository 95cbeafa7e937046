#include "NimbrelBridge/Delivery/Pusher.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "NimbrelBridge/Delivery/PushTestKeys.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/CurlTransport.hpp"
#include "Platform/FakeSecretStore.hpp"
#include "Platform/FilesTestSupport.hpp"
#include "Platform/Http2TestServer.hpp"
#include "Platform/TlsTestServer.hpp"

namespace nimbrel::pusher_test {
namespace {

using bridge::ActivityPush;
using bridge::APNsKey;
using bridge::Device;
using bridge::Pusher;
using bridge::PushHosts;
using bridge::PushNote;

const std::string kToken(64, 'a');
const std::string kOtherToken(64, 'b');

APNsKey testKey(const char* pem = push_test_keys::kP256Pkcs8) {
  return APNsKey{"KEY123", "TEAM45", pem, "app.example.phone"};
}

Device phone(std::optional<std::string> environment = std::nullopt) {
  Device device;
  device.id = "d1";
  device.apnsToken = kToken;
  device.apnsEnvironment = std::move(environment);
  return device;
}

// Records every request and answers each with the next scripted result (200 when none is left).
struct FakeService {
  std::mutex mutex;
  std::vector<HttpRequest> requests;
  std::vector<TransportResult> answers;

  HttpTransport transport() {
    return [this](const HttpRequest& request, std::stop_token) -> TransportResult {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      if (answers.empty()) return HttpResponse{200, "", {}, HttpVersion::http2};
      TransportResult next = answers.front();
      answers.erase(answers.begin());
      return next;
    };
  }
};

HttpResponse answer(long status, std::string body = "") {
  return HttpResponse{status, std::move(body), {}, HttpVersion::http2};
}

std::string base64urlDecode(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
                                   : 63;
    buffer = buffer << 6 | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(buffer >> bits & 0xFF);
    }
  }
  return out;
}

std::vector<std::string> partsOf(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  parts.push_back(token.substr(start));
  return parts;
}

class PusherTest : public ::testing::Test {
 protected:
  std::unique_ptr<Pusher> make(std::optional<APNsKey> key = testKey()) {
    return std::make_unique<Pusher>(
        std::move(key),
        bridge::PusherSetup{service_.transport(), [](std::function<void()> work) { work(); },
                            clock_, PushHosts{"prod.test", "sandbox.test"}});
  }
  std::optional<std::string> header(size_t index, std::string_view name) {
    return headerValue(service_.requests.at(index).headers, name);
  }

  FakeService service_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000.7);
};

TEST_F(PusherTest, TheProviderTokenIsSignedByteExactAndReusedFor3000Seconds) {
  auto pusher = make();
  const auto token = pusher->jwt(Date{1'700'000'000.7});
  ASSERT_TRUE(token.ok()) << token.error().message;
  const auto parts = partsOf(*token);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(base64urlDecode(parts[0]), R"({"alg":"ES256","kid":"KEY123"})");
  EXPECT_EQ(base64urlDecode(parts[1]), R"({"iat":1700000000,"iss":"TEAM45"})");
  EXPECT_EQ(token->find_first_of("+/="), std::string::npos);
  const auto key = testKey().signingKey().value();
  EXPECT_TRUE(key.verify(parts[0] + "." + parts[1], base64urlDecode(parts[2])));
  EXPECT_FALSE(key.verify(parts[0] + "." + parts[0], base64urlDecode(parts[2])));

  EXPECT_EQ(pusher->jwt(Date{1'700'000'000.7 + 2999}).value(), *token);
  EXPECT_EQ(pusher->jwt(Date{1'700'000'000.7 - 50}).value(), *token);
  const auto renewed = pusher->jwt(Date{1'700'000'000.7 + 3000});
  EXPECT_NE(renewed.value(), *token);

  EXPECT_EQ(make(std::nullopt)->jwt(Date{0}).error().message, "No APNs key");
}

TEST_F(PusherTest, KeysOtherThanPlainP256AreRefused) {
  EXPECT_TRUE(testKey(push_test_keys::kP256Sec1).signingKey().ok());
  for (const char* pem : {push_test_keys::kRsa, push_test_keys::kEd25519, push_test_keys::kP384,
                          push_test_keys::kEncryptedP256, "garbage", ""}) {
    const auto key = testKey(pem).signingKey();
    EXPECT_FALSE(key.ok()) << pem;
  }
  auto pusher = make(testKey(push_test_keys::kRsa));
  pusher->send(PushNote::make("CHAT", "t", "b"), phone());
  EXPECT_TRUE(service_.requests.empty());
  EXPECT_EQ(pusher->lastError(), Pusher::signFailure);
}

TEST_F(PusherTest, AlertRequestsCarryTheirHeadersAndBody) {
  auto pusher = make();
  pusher->setMacId("mac-1");
  PushNote note = PushNote::make("CHAT", "t", "b", std::nullopt, "prompt-c1", {{"macId", "own"}});
  pusher->send(note, phone());
  note.collapseId.reset();
  pusher->send(note, phone("sandbox"));
  note.collapseId = "prompt-c1\r\nx-evil: 1";
  pusher->send(note, phone("production"));
  ASSERT_EQ(service_.requests.size(), 3u);

  const auto& first = service_.requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.url, "https://prod.test/3/device/" + kToken);
  EXPECT_EQ(first.timeoutSeconds, 60);
  EXPECT_EQ(header(0, "authorization"), "bearer " + pusher->jwt(Date{clock_->now()}).value());
  EXPECT_EQ(header(0, "apns-topic"), "app.example.phone");
  EXPECT_EQ(header(0, "apns-push-type"), "alert");
  EXPECT_EQ(header(0, "apns-priority"), "10");
  EXPECT_EQ(header(0, "apns-collapse-id"), "prompt-c1");
  EXPECT_EQ(first.body, R"({"aps":{"alert":{"body":"b","title":"t"},"category":"CHAT",)"
                        R"("sound":"default"},"deviceId":"d1","macId":"own"})");

  EXPECT_EQ(service_.requests[1].url, "https://sandbox.test/3/device/" + kToken);
  EXPECT_FALSE(header(1, "apns-collapse-id"));
  EXPECT_EQ(service_.requests[2].url, "https://prod.test/3/device/" + kToken);
  EXPECT_FALSE(header(2, "apns-collapse-id"));  // a header value with line breaks is left out
}

TEST_F(PusherTest, NothingIsSentWithoutAKeyOrAUsableToken) {
  auto unkeyed = make(std::nullopt);
  unkeyed->send(PushNote::make("CHAT", "t", "b"), phone());
  unkeyed->sendClear({"a"}, phone());
  long status = -1;
  unkeyed->send(ActivityPush{}, kToken, std::nullopt, {}, [&](long s) { status = s; });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(unkeyed->isConfigured());
  EXPECT_FALSE(unkeyed->lastError());

  auto pusher = make();
  Device noToken = phone();
  noToken.apnsToken = "";
  pusher->send(PushNote::make("CHAT", "t", "b"), noToken);
  pusher->sendClear({}, phone());
  EXPECT_FALSE(pusher->lastError());
  for (const std::string& bad :
       std::vector<std::string>{"abc", std::string(201, 'a'), kToken + "/../x", "zz" + kToken}) {
    Device odd = phone();
    odd.apnsToken = bad;
    pusher->send(PushNote::make("CHAT", "t", "b"), odd);
    EXPECT_EQ(pusher->lastError(), Pusher::badDeviceToken);  // the key is fine
    EXPECT_FALSE(pusher->clearRequest({"a"}, bad, std::nullopt));
    EXPECT_FALSE(pusher->request(ActivityPush{}, bad, std::nullopt));
  }
  EXPECT_TRUE(service_.requests.empty());
}

TEST_F(PusherTest, BackgroundAndLiveActivityRequests) {
  auto pusher = make();
  pusher->sendClear({"c1/t1", "c2/t2"}, phone());
  ASSERT_EQ(service_.requests.size(), 1u);
  EXPECT_EQ(service_.requests[0].body,
            R"({"aps":{"content-available":1},"clearPrompts":"c1\/t1,c2\/t2"})");
  EXPECT_EQ(header(0, "apns-push-type"), "background");
  EXPECT_EQ(header(0, "apns-priority"), "5");
  EXPECT_EQ(header(0, "apns-topic"), "app.example.phone");
  EXPECT_FALSE(header(0, "apns-collapse-id"));

  ActivityPush update{
      ActivityPush::Event::update, LiveLimits{}, "Mac", false, Date{5}, std::nullopt};
  long status = -1;
  pusher->send(update, kOtherToken, "sandbox", {}, [&](long s) { status = s; });
  EXPECT_EQ(status, 200);
  ASSERT_EQ(service_.requests.size(), 2u);
  EXPECT_EQ(service_.requests[1].url, "https://sandbox.test/3/device/" + kOtherToken);
  EXPECT_EQ(header(1, "apns-topic"), "app.example.phone.push-type.liveactivity");
  EXPECT_EQ(header(1, "apns-push-type"), "liveactivity");
  EXPECT_EQ(header(1, "apns-priority"), "5");
  EXPECT_FALSE(header(1, "apns-collapse-id"));
  EXPECT_EQ(service_.requests[1].body, update.payload());
  update.important = true;
  EXPECT_EQ(headerValue(pusher->request(update, kToken, std::nullopt)->headers, "apns-priority"),
            "10");
}

TEST_F(PusherTest, AlertAnswersSetTheLastErrorAndReportDeadTokens) {
  struct Case {
    TransportResult result;
    std::optional<std::string> lastError;
    bool invalid;
  };
  const std::vector<Case> cases{
      {answer(410), "Push failed: HTTP 410", true},
      {answer(400, R"({"reason":"BadDeviceToken"})"), "Push failed: BadDeviceToken", true},
      {answer(410, R"({"reason":"Unregistered"})"), "Push failed: Unregistered", true},
      {answer(500, "not json"), "Push failed: HTTP 500", false},
      {TransportError{7, "Couldn't connect to server"}, "Push failed: Couldn't connect to server",
       false},
      {answer(200), std::nullopt, false},
  };
  auto pusher = make();
  std::vector<std::string> invalid;
  pusher->setOnInvalidToken([&](const std::string& id) { invalid.push_back(id); });
  for (const auto& [result, lastError, isInvalid] : cases) {
    service_.answers = {result};
    invalid.clear();
    pusher->send(PushNote::make("CHAT", "t", "b"), phone());
    EXPECT_EQ(pusher->lastError(), lastError);
    EXPECT_EQ(invalid, isInvalid ? std::vector<std::string>{"d1"} : std::vector<std::string>{});
  }
}

TEST_F(PusherTest, TheLastErrorIsOneShortLineWhateverTheServiceSays) {
  const std::string hostile = "Bad\x1b[31m\r\nthing\x07\t" + std::string(60000, 'x');
  auto reasonBody = [](const std::string& reason) {
    json::Node body = json::Node::object();
    body["reason"] = reason;
    return json::write(body, json::Style::wire()).value();
  };
  auto pusher = make();
  const std::vector<TransportResult> results{answer(400, reasonBody(hostile)),
                                             TransportError{7, hostile}};
  for (const auto& result : results) {
    service_.answers = {result};
    pusher->send(PushNote::make("CHAT", "t", "b"), phone());
    const std::string expected = "Push failed: Bad[31m thing " + std::string(200, 'x');
    EXPECT_EQ(pusher->lastError(), expected.substr(0, Pusher::maxErrorCharacters));

    service_.answers = {result};
    pusher->send(ActivityPush{}, kToken, std::nullopt, {});
    const std::string live = "Live Activity push failed: Bad[31m thing " + std::string(200, 'x');
    EXPECT_EQ(pusher->lastError(), live.substr(0, Pusher::maxErrorCharacters));
  }
  // One character of 10,000 combining marks (20,000 bytes) is cut in bytes too, between
  // characters: it does not fit, so none of it is kept; a shorter one after it still would be.
  // (The service's answer, its marks escaped, stays within what is read of it.)
  std::string marks = "a";
  for (int i = 0; i < 10000; ++i) marks += "\u0301";
  for (const auto& [reason, kept] :
       {std::pair{marks, std::string("Push failed: ")},
        std::pair{"e\u0301 " + marks, std::string("Push failed: e\u0301 ")}}) {
    service_.answers = {answer(400, reasonBody(reason))};
    pusher->send(PushNote::make("CHAT", "t", "b"), phone());
    EXPECT_EQ(pusher->lastError(), kept);
  }
}

TEST_F(PusherTest, AnExpiredProviderTokenIsRenewedForAlertsOnly) {
  auto pusher = make();
  const auto signedAt = pusher->jwt(Date{clock_->now()}).value();
  long status = -1;
  bool gone = false;
  service_.answers = {answer(403, R"({"reason":"ExpiredProviderToken"})")};
  pusher->send(
      ActivityPush{}, kToken, std::nullopt, [&] { gone = true; }, [&](long s) { status = s; });
  EXPECT_EQ(status, 403);
  EXPECT_FALSE(gone);
  EXPECT_EQ(pusher->lastError(), "Live Activity push failed: ExpiredProviderToken");
  EXPECT_EQ(pusher->jwt(Date{clock_->now()}).value(), signedAt);

  service_.answers = {answer(403, R"({"reason":"ExpiredProviderToken"})")};
  pusher->send(PushNote::make("CHAT", "t", "b"), phone());
  EXPECT_EQ(pusher->lastError(), "Push failed: ExpiredProviderToken");
  clock_->advance(1);  // a new signature for a new time
  EXPECT_NE(pusher->jwt(Date{clock_->now()}).value(), signedAt);

  service_.answers = {answer(410)};
  pusher->send(
      ActivityPush{}, kToken, std::nullopt, [&] { gone = true; }, [&](long s) { status = s; });
  EXPECT_TRUE(gone);
  EXPECT_EQ(status, 410);
}

TEST_F(PusherTest, DeliveriesAfterThePusherWentLeaveItAlone) {
  std::vector<std::function<void()>> later;
  auto pusher = std::make_unique<Pusher>(
      testKey(), bridge::PusherSetup{service_.transport(),
                                     [&](std::function<void()> work) { later.push_back(work); },
                                     clock_, PushHosts{"prod.test", "sandbox.test"}});
  pusher->send(PushNote::make("CHAT", "t", "b"), phone());
  long status = -1;
  bool gone = false;
  pusher->send(
      ActivityPush{}, kToken, std::nullopt, [&] { gone = true; }, [&](long s) { status = s; });
  pusher.reset();
  service_.answers = {answer(410), answer(410)};
  for (auto& work : later) work();
  EXPECT_EQ(service_.requests.size(), 2u);
  EXPECT_TRUE(gone);
  EXPECT_EQ(status, 410);
}

TEST(APNsKeyStore, SavedOnceAndLoadedBack) {
  FakeSecretStore store;
  EXPECT_FALSE(APNsKey::load(store));
  ASSERT_TRUE(testKey().save(store).ok());
  APNsKey second = testKey();
  second.keyId = "KEY999";
  ASSERT_TRUE(second.save(store).ok());
  EXPECT_EQ(APNsKey::load(store), second);
  ASSERT_TRUE(store.write("nimbrel-apns", "key", "{not json").ok());
  EXPECT_FALSE(APNsKey::load(store));
}

// The real transport against nghttpd over HTTP/2 with a verified certificate.
TEST(PusherOverHttp2, AnAlertArrivesWithItsMethodPathHeadersAndBody) {
  const auto executable = http2_test::findNghttpd();
  ASSERT_TRUE(executable) << "nghttpd is missing: install the Debian package nghttp2-server";
  files_test::ScratchFolder folder;
  tls_test::Certificates certificates(folder.path());
  const std::string host = "push.test";
  const auto base = certificates.issue("push", host);
  std::filesystem::create_directory(folder.path() / "documents");
  http2_test::Nghttpd server(*executable, folder.path() / "documents", base,
                             folder.path() / "nghttpd.log");

  Pusher pusher(
      testKey(),
      bridge::PusherSetup{curlKeptTransportForTest({certificates.caFile(), server.connectTo(host)}),
                          [](std::function<void()> work) { work(); }, systemClock(),
                          PushHosts{host, "sandbox.invalid"}});
  const PushNote note = PushNote::make("CHAT", "Done", "All good", std::nullopt, "prompt-c1");
  pusher.send(note, phone());
  EXPECT_FALSE(pusher.lastError()) << *pusher.lastError();  // nghttpd's 200 echoes the body

  const std::string log = server.log();
  const std::string token = pusher.jwt(Date{systemClock()->now()}).value();
  for (const std::string& header : std::vector<std::string>{
           ":method: POST", ":path: /3/device/" + kToken, "authorization: bearer " + token,
           "apns-topic: app.example.phone", "apns-push-type: alert", "apns-priority: 10",
           "apns-collapse-id: prompt-c1"}) {
    EXPECT_NE(log.find(header), std::string::npos) << header;
  }
  EXPECT_NE(log.find("DATA"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::pusher_test
