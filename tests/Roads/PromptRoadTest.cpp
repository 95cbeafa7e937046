// A permission prompt from a terminal chat, asked by the real `nimbrel prompt-hook` and answered
// on the phone: the live replica and the push server see it, the phone's answer is what the
// hook prints.
#include <gtest/gtest.h>

#include <thread>

#include "NimbrelBridge/Delivery/PushTestKeys.hpp"
#include "NimbrelBridge/Server/ChannelTestSupport.hpp"
#include "NimbrelCore/Prompts/PromptTestSupport.hpp"
#include "Platform/CurlTransport.hpp"
#include "Platform/FilesTestSupport.hpp"
#include "Platform/Http2TestServer.hpp"
#include "Platform/TlsTestServer.hpp"
#include "RoadTestSupport.hpp"

namespace nimbrel::prompt_road_test {
namespace {

using road_test::Json;
using road_test::RoadHome;

std::string hookInput(const std::string& toolUseId) {
  return Json{{"hook_event_name", "PermissionRequest"},
              {"session_id", RoadHome::chatId},
              {"tool_use_id", toolUseId},
              {"tool_name", "Bash"},
              {"tool_input", {{"command", "rm -rf build"}}},
              {"cwd", "/work/app"},
              {"permission_suggestions", Json::array({{{"type", "addRules"}}})}}
      .dump();
}

prompt_test::Run askHook(const RoadHome& home, const std::string& toolUseId,
                         const std::string& wait) {
  return prompt_test::runWithInput(
      home.home.home(), {"prompt-hook", "--socket", home.socket().string(), "--wait", wait},
      hookInput(toolUseId));
}

// The engine has shown the chat to the host, so the broker knows it for a terminal chat.
bool chatKnown(road_host::RoadHost& host) {
  return wait_test::eventually(
      [&] { return road_test::publishedChat(host, RoadHome::chatId).has_value(); });
}

TEST(PromptRoad, AnsweredOnThePhoneTheHookPrintsTheAllow) {
  const auto nghttpd = http2_test::findNghttpd();
  ASSERT_TRUE(nghttpd) << "nghttpd is missing: install the Debian package nghttp2-server";
  files_test::ScratchFolder scratch;
  tls_test::Certificates certificates(scratch.path());
  const std::string pushHost = "push.test";
  const auto base = certificates.issue("push", pushHost);
  std::filesystem::create_directory(scratch.path() / "documents");
  http2_test::Nghttpd pushServer(*nghttpd, scratch.path() / "documents", base,
                                 scratch.path() / "nghttpd.log", true);

  RoadHome home;
  road_host::RoadHost::Push push{
      bridge::APNsKey{"KEY123", "TEAM45", push_test_keys::kP256Pkcs8, "app.example.phone"},
      curlKeptTransportForTest({certificates.caFile(), pushServer.connectTo(pushHost)}),
      bridge::PushHosts{pushHost, "sandbox.invalid"}};
  road_host::RoadHost host({push, std::nullopt});
  ASSERT_TRUE(host.started());
  const auto [device, token] = host.bridge().pairDevice();
  const std::string apnsToken(64, 'a');
  host.bridge().devices->update(device.id, [&](bridge::Device& d) { d.apnsToken = apnsToken; });
  channel_test::Phone phone(host.bridge().port(), token, "/v1/live");
  ASSERT_TRUE(phone.upgraded());
  ASSERT_TRUE(phone.hello());
  ASSERT_TRUE(chatKnown(host));

  prompt_test::Run hook;
  std::thread asking([&] { hook = askHook(home, "toolu_01", "60"); });
  const auto& prompts = phone.replica.entities().prompts;
  while (prompts.empty()) ASSERT_TRUE(phone.frame()) << "the prompt never reached the phone";
  const PendingPrompt asked = prompts.begin()->second;
  EXPECT_EQ(asked.chatId, RoadHome::chatId);
  EXPECT_EQ(asked.toolName, "Bash");
  EXPECT_TRUE(asked.canAllowAlways);
  EXPECT_EQ(asked.chatTitle, road_test::publishedChat(host, RoadHome::chatId)->info.title);

  // The alert, as the push server read it: to the phone's token, with the prompt's category.
  EXPECT_TRUE(wait_test::eventually([&] {
    return pushServer.received().find(R"("category":"PROMPT_SHELL_ALWAYS")") != std::string::npos;
  })) << pushServer.log();
  EXPECT_NE(pushServer.log().find(":path: /3/device/" + apnsToken), std::string::npos);
  EXPECT_FALSE(host.pusher()->lastError()) << *host.pusher()->lastError();

  bridge_test::TestClient answering("127.0.0.1", host.bridge().port());
  answering.send(bridge_test::request(
      "POST", "/v1/chats/" + std::string(RoadHome::chatId) + "/prompt",
      {"Authorization: Bearer " + token},
      Json{{"requestId", "answer-1"}, {"promptId", asked.id}, {"decision", "allow"}}.dump()));
  const auto accepted = answering.response();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->starts_with("HTTP/1.1 202")) << *accepted;

  asking.join();
  EXPECT_EQ(hook.exitCode, 0) << hook.err;
  ASSERT_FALSE(hook.out.empty()) << hook.err;
  EXPECT_EQ(Json::parse(hook.out)["hookSpecificOutput"]["decision"]["behavior"], "allow")
      << hook.out;

  const auto done = [&] {
    const auto job = phone.replica.entities().job("answer-1");
    return job && job->status == JobStatus::done;
  };
  while (!done() || !prompts.empty()) ASSERT_TRUE(phone.frame()) << "the job never finished";
  EXPECT_EQ(phone.numberingFaults, 0);
}

// Without a paired phone the hook hands the prompt back at once; with one that never answers,
// at the end of its wait. Either way it prints nothing and Claude Code asks in the terminal.
TEST(PromptRoad, HandedBackOrTimedOutTheHookPrintsNothing) {
  RoadHome home;
  road_host::RoadHost host({});
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(chatKnown(host));

  const auto handedBack = askHook(home, "toolu_02", "60");
  EXPECT_EQ(handedBack.exitCode, 0) << handedBack.err;
  EXPECT_EQ(handedBack.out, "");
  EXPECT_EQ(host.broker().hookOutcome(RoadHome::chatId, "toolu_02", Date{road_test::wallNow()}),
            bridge::HookOutcome::noPhone);

  host.bridge().pairDevice();
  const auto timedOut = askHook(home, "toolu_03", "1");
  EXPECT_EQ(timedOut.exitCode, 0) << timedOut.err;
  EXPECT_EQ(timedOut.out, "");
  EXPECT_EQ(host.broker().hookOutcome(RoadHome::chatId, "toolu_03", Date{road_test::wallNow()}),
            bridge::HookOutcome::timedOut);
}

}  // namespace
}  // namespace nimbrel::prompt_road_test
