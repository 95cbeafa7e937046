// A line Claude Code appends to a chat's transcript reaches a paired phone's live replica, and
// the phone's chat is the one `nimbrel status --json` prints.
#include <gtest/gtest.h>

#include "NimbrelBridge/Server/ChannelTestSupport.hpp"
#include "RoadTestSupport.hpp"
#include "nimbrel/CliTestSupport.hpp"

namespace nimbrel::status_road_test {
namespace {

using road_test::Json;
using road_test::RoadHome;

// The chat of that id in `status --json` output.
std::optional<Json> statusChat(const Json& status, const std::string& chatId) {
  for (const auto& account : status["accounts"]) {
    for (const auto& chat : account["sessions"]) {
      if (chat["info"]["id"] == chatId) return chat;
    }
  }
  return std::nullopt;
}

TEST(StatusRoad, AnAppendedLineReachesThePhoneAsTheStatusCommandSeesIt) {
  RoadHome home;
  road_host::RoadHost host({});
  ASSERT_TRUE(host.started());
  const auto [device, token] = host.bridge().pairDevice();
  channel_test::Phone phone(host.bridge().port(), token, "/v1/live");
  ASSERT_TRUE(phone.upgraded());
  ASSERT_TRUE(phone.hello());

  const auto chat = [&]() -> const SessionStatus* {
    const auto& chats = phone.replica.entities().chats;
    const auto found = chats.find(RoadHome::chatId);
    return found == chats.end() ? nullptr : &found->second;
  };
  while (!chat() || !phone.replica.isLoaded()) ASSERT_TRUE(phone.frame());
  const auto lastAt = [&] { return chat()->tail.lastAt.value_or(Date{0}).seconds; };
  const double at = road_test::wallNow();
  EXPECT_LT(lastAt(), at);

  home.append({RoadHome::userLine(at, "Now run the tests"),
               RoadHome::reply(at + 1, "msg-2", "All 12 tests pass.")});
  const std::uint64_t before = phone.replica.seq();
  while (lastAt() != at + 1) {
    const auto frame = phone.frame();
    ASSERT_TRUE(frame) << "no delta brought the appended line";
  }
  EXPECT_GT(phone.replica.seq(), before);

  const auto status = cli_test::runNimbrel(home.home.home(), {"status", "--json"});
  ASSERT_EQ(status.exitCode, 0) << status.err;
  const auto printed = statusChat(Json::parse(status.out), RoadHome::chatId);
  ASSERT_TRUE(printed) << status.out;
  // The live hub sends a chat whose activity stays the same at most once a second, so a
  // later delta may still be on its way.
  while (road_test::statusForm(*chat()) != *printed) {
    ASSERT_TRUE(phone.frame()) << road_test::statusForm(*chat()) << "\n" << *printed;
  }
  EXPECT_EQ(phone.numberingFaults, 0);
}

}  // namespace
}  // namespace nimbrel::status_road_test
