/*
 * Sends requests to the bridge's /v1 routes as a paired device and checks both ends of the
 * exchange: the status and body that come back, and the call the fake host recorded. A test seeds
 * the fake's answers as JSON fixtures, sends with routes.ask, then looks in fake.calls(name),
 * where the newest call is last. That log grows through a test, so checks either compare its
 * length before and after a request or read back(). Device changes are read from the host's device
 * store instead.
 */
#include "NimbrelBridge/Server/BridgeRoutes.hpp"

#include <gtest/gtest.h>

#include "RoutesTestHost.hpp"

namespace nimbrel::bridge_routes_test {
namespace {

using bridge_test::bodyOf;
using bridge_test::errorOf;
using bridge_test::FakeBridgeHandler;
using bridge_test::Reply;
using bridge_test::RoutesTestHost;
using nlohmann::json;

// Ids run from m0 and times go up one second per message from 1700000000, so chat(120) ends with
// m119. Fields of the page other than messages keep their defaults, also for a count of 0.
MessagesPage chat(int count) {
  MessagesPage page;
  for (int i = 0; i < count; ++i) {
    page.messages.push_back(ChatMessage{"m" + std::to_string(i), ChatMessage::Kind::user,
                                        Date{1700000000.0 + i}, "text " + std::to_string(i)});
  }
  return page;
}

class BridgeRoutes : public ::testing::Test {
 protected:
  RoutesTestHost routes;
  // Must stay below routes: members are initialised in the order they are declared, and this
  // reference is bound through routes.handler.
  FakeBridgeHandler& fake = *routes.handler;
};

// Each row is one query and the single messages() call it has to cause. A failed parse falls back
// to the default and never to an error status.
TEST_F(BridgeRoutes, MessagePagesPassLimitsAndCursorsOn) {
  fake.writeFixture("chats/c1.json", chat(120));
  struct Case {
    std::string query;
    std::string call;
    // What the host receives: 50 when the limit is missing or no number, 500 for anything larger,
    // and zero or a negative number unchanged.
    json limit;
    json position;  // "before" or "cursor" as the host received it
  } cases[] = {
      {"", "messages", 50, nullptr},
      {"?limit=1000", "messages", 500, nullptr},
      {"?limit=500", "messages", 500, nullptr},
      {"?limit=abc", "messages", 50, nullptr},
      {"?limit=0", "messages", 0, nullptr},
      {"?limit=-1", "messages", -1, nullptr},
      {"?before=40", "messages", 50, 40},
      {"?before=x", "messages", 50, nullptr},
      // A cursor, even empty, wins over before; the default reading of cursors then asks
      // messages() with the index it names.
      {"?cursor=&before=10", "messages", 50, nullptr},
      {"?cursor=40&before=10", "messages", 50, 40},
      {"?cursor=%2B7", "messages", 50, 7},
      {"?cursor=-3", "messages", 50, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Taken before the request, so that the check below proves exactly one new call and back()
    // can't be one left by an earlier row.
    const auto before = fake.calls("messages").size();
    // The query goes out as written, so %2B7 is still encoded on the wire. The server decodes it
    // to +7 and reads that as 7.
    const auto reply = routes.ask("GET", "/v1/chats/c1/messages" + c.query);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    const auto calls = fake.calls("messages");
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back()["chatId"], "c1");
    EXPECT_EQ(calls.back()["limit"], c.limit);
    EXPECT_EQ(calls.back()["before"], c.position);
  }

  // Cursors that are not a decimal index that fits give an empty page without asking.
  for (const std::string cursor : {"abc", "4x", "99999999999999999999"}) {
    // An unchanged count after the request shows that the host was not asked. 4x must not pass as
    // 4, and the twenty nines are beyond even an unsigned 64-bit number.
    const auto before = fake.calls("messages").size();
    const auto reply = routes.ask("GET", "/v1/chats/c1/messages?cursor=" + cursor);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << cursor;
    // Comparing the whole text also shows that an empty page carries neither before nor cursor.
    EXPECT_EQ(reply->body, R"({"messages":[]})") << cursor;
    EXPECT_EQ(fake.calls("messages").size(), before) << cursor;
  }

  // The page's index comes back as its cursor.
  const json page = bodyOf(routes.ask("GET", "/v1/chats/c1/messages?cursor=100&limit=10"));
  // Cursor 100 with limit 10 covers indexes 90 to 99 of the 120 messages, so the next older page
  // starts from 100 - 10 = 90.
  EXPECT_EQ(page["messages"].size(), 10u);
  EXPECT_EQ(page["before"], 90);
  // The same index as before, but as a string, which a client can send back unchanged.
  EXPECT_EQ(page["cursor"], "90");
}

// The path is split at its slashes before the parts are decoded, so an encoded slash stays inside
// one id. Decoding first would turn a%2Fb into two parts and no message route would match.
TEST_F(BridgeRoutes, IdsAreOpaque) {
  fake.writeFixture("chats/c 1.json", chat(2));
  const auto spaced = routes.ask("GET", "/v1/chats/c%201/messages");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->status, 200);
  EXPECT_EQ(bodyOf(spaced)["messages"].size(), 2u);

  const auto slashed = routes.ask("GET", "/v1/chats/a%2Fb/messages");
  ASSERT_TRUE(slashed);
  EXPECT_EQ(slashed->status, 404);
  EXPECT_EQ(errorOf(slashed), "No such chat");
  // The id reached the host whole. The 404 above is therefore the host's missing chat and not an
  // unknown path, which would say "Not found".
  EXPECT_EQ(fake.calls("messages").back()["chatId"], "a/b");

  const auto usage = routes.ask("GET", "/v1/accounts/..%2F..%2Fetc/usage");
  ASSERT_TRUE(usage);
  // With no fixture for usage the answer is an empty list and not a 404.
  EXPECT_EQ(usage->body, "[]");
  EXPECT_EQ(fake.calls("usage").back()["profile"], "../../etc");
}

// The failing paths have to run first, while the fake has no fixtures. Once the status, snapshot
// and folder files are written the same reads succeed.
TEST_F(BridgeRoutes, ReadsAnswerFromTheHost) {
  struct Case {
    std::string path;
    int status;
    // Tells apart answers with the same status: a chat the host doesn't have, a feature it lacks,
    // and a path with no route.
    std::string error;
  } missing[] = {
      {"/v1/snapshot", 503, "No data yet"},
      {"/v1/system", 503, "No reading yet"},
      {"/v1/chats/nope/messages", 404, "No such chat"},
      {"/v1/folders/check?path=/tmp", 404, "Not found"},
      {"/v1/chats/c1/agents/a1/messages", 404,
       "This Mac can't show sub-agents. Update Nimbrel on the Mac."},
      {"/v1/chats/c1", 404, "Not found"},
      {"/v1/chats/c1/messages/extra", 404, "Not found"},
      {"/v1/nothing", 404, "Not found"},
  };
  for (const Case& c : missing) {
    const auto reply = routes.ask("GET", c.path);
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, c.status) << c.path;
    EXPECT_EQ(errorOf(reply), c.error) << c.path;
  }

  BridgeStatus status;
  status.macName = "Test Mac";
  status.version = "1.0";
  fake.writeFixture("status.json", status);
  const json answered = bodyOf(routes.ask("GET", "/v1/status"));
  EXPECT_EQ(answered["macName"], "Test Mac");
  // The fixture leaves deviceId unset; the answer names the device that asked.
  EXPECT_EQ(answered["deviceId"], routes.device.id);

  fake.writeFixture("snapshot.json", Snapshot{Date{1700000000}, {}, {}, true});
  const auto snapshot = routes.ask("GET", "/v1/snapshot");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->status, 200);
  EXPECT_EQ(bodyOf(snapshot)["engineOwner"], true);

  fake.write("folders.json", R"([{"cwd":"/src","lastUsedAt":1700000000,"trusted":true}])");
  // The slash comes back as \/ although the fixture has a plain one, so the reply is encoded anew
  // and not copied from the file.
  EXPECT_EQ(routes.ask("GET", "/v1/folders")->body,
            R"([{"cwd":"\/src","lastUsedAt":1700000000,"trusted":true}])");
  // A missing profile reaches the host as an empty string, as does a missing path below.
  EXPECT_EQ(fake.calls("folders").back()["profile"], "");
  routes.ask("GET", "/v1/folders?profile=work");
  EXPECT_EQ(fake.calls("folders").back()["profile"], "work");

  fake.write("check.json", R"({"path":"/src","exists":true,"trusted":false})");
  routes.ask("GET", "/v1/folders/check");
  EXPECT_EQ(fake.calls("checkFolder").back()["path"], "");
  EXPECT_EQ(bodyOf(routes.ask("GET", "/v1/folders/check?path=/src"))["exists"], true);
}

TEST_F(BridgeRoutes, WithoutTheHostEveryRouteIsStarting) {
  // An empty handler stands for a host that isn't there yet. This is checked before the route, so
  // even /v1/nothing gives 503 here and not 404.
  routes.host.server->setHandler({});
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/v1/status"},
                                                        {"GET", "/v1/nothing"},
                                                        {"POST", "/v1/chats/c1/draft"},
                                                        {"POST", "/v1/chats/c1/stop"},
                                                        {"POST", "/v1/uploads"},
                                                        {"DELETE", "/v1/devices/self"}}) {
    const auto reply = routes.ask(method, path, "{}");
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 503) << path;
    EXPECT_EQ(errorOf(reply), "The Mac app is starting") << path;
  }
  // DELETE /v1/devices/self was among the requests, yet the device is still paired: a 503 has no
  // side effects.
  EXPECT_TRUE(routes.host.devices->authenticate(routes.token));
  EXPECT_TRUE(fake.calls().empty());
}

// Follows one device through several registrations: a field left out keeps its stored value, and
// an empty string clears it.
TEST_F(BridgeRoutes, DevicesRegisterForPushes) {
  const auto empty = routes.ask("POST", "/v1/devices", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(errorOf(empty), "Bad body");
  // A body that can't be read must not announce a change, while the empty object below is valid
  // and does.
  EXPECT_EQ(routes.devicesChanged, 0);

  const auto nothing = routes.ask("POST", "/v1/devices", "{}");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->status, 200);
  EXPECT_EQ(bodyOf(nothing)["deviceId"], routes.device.id);
  EXPECT_EQ(routes.devicesChanged, 1);  // the server's onDevicesChanged, as the host set it

  // Reads the store again on each use, so the checks see what was saved. It needs a token that is
  // still paired, since the result is dereferenced unchecked.
  auto stored = [&] { return *routes.host.devices->authenticate(routes.token); };
  routes.ask("POST", "/v1/devices",
             R"({"apnsToken":"push-1","notify":{"prompt":false},"activityToken":"act-1"})");
  EXPECT_EQ(stored().apnsToken, "push-1");
  // The request named no environment, so this is the default.
  EXPECT_EQ(stored().apnsEnvironment, "production");
  EXPECT_EQ(stored().activityToken, "act-1");
  EXPECT_EQ(stored().activityStartedAt, Date{routes.host.clock->now()});
  const auto started = stored().activityStartedAt;

  // Moves the clock so that a second stamp would show. The same activityToken is sent again, and
  // its start time has to stay the first one.
  routes.host.clock->advance(60);
  const auto merged =
      routes.ask("POST", "/v1/devices",
                 R"({"environment":"sandbox","notify":{"system":false},"activityToken":"act-1"})");
  EXPECT_EQ(stored().apnsToken, "push-1");
  EXPECT_EQ(stored().apnsEnvironment, "sandbox");
  EXPECT_EQ(stored().activityStartedAt, started);
  // notify is merged key by key: prompt comes from the first request and system from the second.
  EXPECT_EQ(stored().notify, (std::map<std::string, bool>{{"prompt", false}, {"system", false}}));
  // The reply is the status of the device as stored after the change.
  EXPECT_EQ(bodyOf(merged)["notify"], (json{{"prompt", false}, {"system", false}}));

  routes.ask("POST", "/v1/devices",
             R"({"activityToken":"","activityStartToken":"","liveActivity":true})");
  EXPECT_EQ(stored().activityToken, std::nullopt);
  // The start time goes together with the token it belongs to.
  EXPECT_EQ(stored().activityStartedAt, std::nullopt);
  EXPECT_EQ(stored().activityStartToken, std::nullopt);
  EXPECT_EQ(stored().liveActivity, true);
}

TEST_F(BridgeRoutes, Drafts) {
  const auto saved = routes.ask("POST", "/v1/chats/c1/draft", R"({"text":"half a thought"})");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 204);
  // Compares the whole recorded call, so an extra field would fail too. The device id comes from
  // the token, as the body holds only text.
  EXPECT_EQ(fake.calls("setDraft").back(), (json{{"call", "setDraft"},
                                                 {"chatId", "c1"},
                                                 {"text", "half a thought"},
                                                 {"device", routes.device.id}}));
  EXPECT_EQ(routes.ask("POST", "/v1/chats/c1/draft", "")->status, 400);
  // From here the fake turns drafts down, which the route reports as an unknown chat.
  fake.setDraftsAccepted(false);
  const auto unknown = routes.ask("POST", "/v1/chats/c9/draft", R"({"text":"x"})");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(errorOf(unknown), "No such chat");
}

TEST_F(BridgeRoutes, DeviceUnpairsItself) {
  // One connection is kept for both requests, so the test can see that the 404 leaves it open and
  // that unpairing closes it.
  bridge_test::TestClient client("127.0.0.1", routes.host.port());
  const auto other = routes.ask(client, "DELETE", "/v1/devices/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  const auto self = routes.ask(client, "DELETE", "/v1/devices/self");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->status, 204);
  // The 204 has been read by now: the device gets its answer before the connection ends.
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_FALSE(routes.host.devices->authenticate(routes.token));
  EXPECT_EQ(routes.ask("GET", "/v1/status")->status, 401);
}

}  // namespace
}  // namespace nimbrel::bridge_routes_test
