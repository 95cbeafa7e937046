// What a phone sends is kept within bounds, however much it sends: request ids, the
// capabilities of a live hello and device names.

#include <gtest/gtest.h>

#include <malloc.h>

#include "ChannelTestSupport.hpp"
#include "NimbrelBridge/Server/CommandBounds.hpp"
#include "NimbrelBridge/Server/JobBook.hpp"
#include "RoutesTestHost.hpp"
#include "tests/Platform/SanitizerSupport.hpp"

// The address sanitizer's count of the bytes its allocator holds.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();

namespace nimbrel::bounded_input_test {
namespace {

using bridge_test::errorOf;
using bridge_test::request;
using bridge_test::RoutesTestHost;
using bridge_test::TestClient;

// Bytes the process holds in live allocations now.
std::size_t allocatedBytes() {
  // The sanitizer replaces malloc, so glibc's own statistics would not count its allocations; its
  // counter is read instead.
  if constexpr (sanitizer_test::addressSanitizer) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 info = ::mallinfo2();
  // Large blocks are mapped separately and are not part of uordblks, so both numbers are needed to
  // see big buffers.
  return info.uordblks + info.hblkhd;
}

TEST(BoundedInput, RequestIdsOfMoreThan128BytesAreABadBody) {
  RoutesTestHost routes;
  const auto stop = [&](std::size_t length) {
    return routes.ask("POST", "/v1/chats/c1/stop",
                      R"({"requestId":")" + std::string(length, 'r') + R"("})");
  };
  const auto kept = stop(128);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 202);
  const auto refused = stop(129);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(errorOf(refused), "Bad body");
  // Two requests were sent and one run was recorded: the 129-byte id was refused before the
  // handler saw it.
  EXPECT_EQ(routes.handler->calls("run").size(), 1u);
}

TEST(BoundedInput, AnIdFromACommandsPathIsBoundedLikeARequestIdBeforeItIsRecorded) {
  RoutesTestHost routes;
  // Each length also gets its own short request id, such as "r128" and "r129", so no request can
  // pass for a repeat of an earlier one. The limit is inclusive: 128 bytes pass and 129 do not.
  for (const std::size_t length : {std::size_t{128}, std::size_t{129}, std::size_t{60000}}) {
    SCOPED_TRACE(length);
    const auto reply = routes.ask("POST", "/v1/chats/" + std::string(length, 'c') + "/stop",
                                  R"({"requestId":"r)" + std::to_string(length) + R"("})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, length <= 128 ? 202 : 400);
    if (length > 128) {
      EXPECT_EQ(errorOf(reply), "Bad body");
    }
  }
  EXPECT_EQ(routes.handler->calls("run").size(), 1u);
  // A refused command leaves no job either, so a 60,000-byte id from the path is not kept in the
  // book.
  EXPECT_EQ(routes.host.server->jobs().size(), 1u);
}

TEST(BoundedInput, AnotherDevicesCommandsNeverPushARunningJobOutOfTheBook) {
  RoutesTestHost routes;
  const std::string other = routes.host.pairDevice("Other phone").second;
  const auto stop = [&](TestClient& client, const std::string& requestId,
                        const std::string& bearer) {
    return routes.ask(client, "POST", "/v1/chats/c1/stop",
                      R"({"requestId":")" + requestId + R"("})", {}, bearer);
  };
  TestClient phone("127.0.0.1", routes.host.port());
  const auto first = stop(phone, "mine", routes.token);  // runs until the test says
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 202);
  // This changes how later commands finish; the phone's first job keeps running while the flood's
  // jobs complete at once.
  routes.handler->finishWith(bridge_test::FakeBridgeHandler::Finish::doneInside);
  TestClient flood("127.0.0.1", routes.host.port());
  // The flood comes from another paired device with 600 different request ids, so each one is a
  // new job competing for room in the book.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(stop(flood, "r" + std::to_string(i), other));
  // The repeat is recognised: the same job, not a second run.
  const auto again = stop(phone, "mine", routes.token);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 202);
  EXPECT_EQ(nlohmann::json::parse(again->body)["job"]["id"],
            nlohmann::json::parse(first->body)["job"]["id"]);
  // One run for the phone and 600 for the flood make 601; a repeat that was not recognised would
  // make it 602.
  EXPECT_EQ(routes.handler->calls("run").size(), 601u);
  EXPECT_LE(routes.host.server->jobs().size(), bridge::JobBook::capacity);
}

TEST(BoundedInput, ARequestIdIsJudgedOnItsLengthBeforeTheBodyIsParsed) {
  using bridge::CommandBounds::requestIdWithin;
  const std::string longId(129, 'r');
  // The padding puts a closing bracket, a closing brace and an escaped quote inside a string. A
  // scan that counts brackets without following strings and escapes would lose its place before it
  // reaches the request id.
  const std::string bulky = R"("pad":[)" + std::string(1000, '1') + R"(,{"x":"]}\""}],)";
  const struct {
    std::string body;
    bool within;
  } cases[] = {
      {R"({"requestId":")" + std::string(128, 'r') + R"("})", true},
      {R"({"requestId":")" + longId + R"("})", false},
      {"{" + bulky + R"( "requestId" : ")" + longId + R"(", "x":1})", false},
      {"{" + bulky + R"("requestId":"short"})", true},
      {R"({"text":"requestId","requestId":"ok"})", true},
      {R"({"nested":{"requestId":")" + longId + R"("}})", true},      // not the command's own
      {R"({"requestId":")" + std::string(900000, 'r'), false},        // cut off: too long anyway
      {R"({"requestId":")" + std::string(40, '\\') + R"("})", true},  // escapes decode shorter
      {"not json", true},
  };
  // Only the length is judged here, so "not json" counts as within. The message is cut to 80
  // characters because one body is about 900,000 bytes long.
  for (const auto& [body, within] : cases) {
    EXPECT_EQ(requestIdWithin(body), within) << body.substr(0, 80);
  }
}

TEST(BoundedInput, ALiveSocketKeepsOnlyTheCapabilitiesItKnows) {
  bridge_test::BridgeTestHost host({"127.0.0.1"});
  ASSERT_TRUE(host.start());
  const std::string token = host.pairDevice().second;
  // Each repeated entry takes four bytes, so a hello of a million bytes names about 250,000
  // capabilities. At 32 bytes for a typical std::string object, that is the 8 MB per socket
  // mentioned below.
  std::string hello = R"({"t":"hello","proto":1,"caps":["patch")";
  while (hello.size() < 1000000) hello += R"(,"x")";
  hello += "]}";
  constexpr int kSockets = 4;
  std::vector<std::unique_ptr<channel_test::Phone>> phones;
  for (int i = 0; i < kSockets; ++i) {
    phones.push_back(std::make_unique<channel_test::Phone>(host.port(), token, "/v1/live"));
    ASSERT_TRUE(phones.back()->upgraded());
  }
  // The baseline is taken once all four sockets are open, so the cost of the connections is not
  // counted as growth. Keeping the full lists would add about 32 MB, far above the 4 MB allowed.
  const std::size_t before = allocatedBytes();
  for (auto& phone : phones) {
    ASSERT_TRUE(phone->sendText(hello));
    const auto answer = phone->frame();  // the snapshot that answers it
    ASSERT_TRUE(answer && answer->as<LiveSnap>());
  }
  for (auto& phone : phones) {  // a round trip each: the server is done with the hellos
    ASSERT_TRUE(phone->sendText(R"({"t":"hb"})"));
    const auto answer = phone->frame();
    ASSERT_TRUE(answer && answer->as<LiveFrame::Heartbeat>());
  }
  // A list of every capability sent would hold some 8 MB per socket.
  EXPECT_LT(allocatedBytes(), before + 4 * 1024 * 1024);
}

TEST(BoundedInput, ADeviceNameIsCutInBytesToo) {
  bridge_test::BridgeTestHost host({"127.0.0.1"});
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.server->pairing().open(Date{host.clock->now()}, "123456"));
  // U+0301 is a combining accent of two bytes in UTF-8. The name is therefore 1 + 1500 * 2 = 3001
  // bytes but displays as a single accented letter, so a limit on visible characters alone would
  // let it through.
  std::string name = "a";
  for (int i = 0; i < 1500; ++i) name += "\u0301";  // within a pairing body's few KiB
  TestClient client("127.0.0.1", host.port());
  ASSERT_TRUE(client.send(
      request("POST", "/pair", {}, R"({"code":"123456","deviceName":")" + name + R"("})")));
  // An overlong name does not fail the pairing; it is accepted and stored shortened.
  EXPECT_TRUE(client.response().value_or("").starts_with("HTTP/1.1 200 OK"));
  const auto devices = host.devices->all();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_LE(devices[0].name.size(), bridge::DeviceStore::maxNameBytes);
  // The beginning of the name survives, with the first accent whole.
  EXPECT_TRUE(devices[0].name.starts_with("a\u0301"));
}

}  // namespace
}  // namespace nimbrel::bounded_input_test
