/*
 * Runs the two child commands with JSON as their input, while this process plays both the broker
 * and the phone. Each half keeps one order: the child starts on its own thread, the test waits for
 * one listed prompt, checks it and answers it, then joins the thread before it reads the exit code
 * and output. Both halves share one harness, so the first prompt has to be gone before the second
 * is looked up.
 */
#include <gtest/gtest.h>

#include <thread>

#include "NimbrelBridge/Delivery/BrokerTestSupport.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::prompt_broker_end_to_end_test {
namespace {

using bridge::HookHold;
using broker_test::BrokerHarness;
using ChildRun = prompt_test::Run;
using prompt_test::runWithInput;

// The real `nimbrel prompt-hook` and `nimbrel prompt-tool` against a broker in this process.
TEST(PromptBrokerEndToEnd, TheHookAndTheToolGetThePhonesAnswers) {
  BrokerHarness harness;
  // Without a hold the broker defers a hook request at once, and no prompt would be listed to
  // answer.
  harness.broker->holdHook = [](const std::string&) { return HookHold::hold; };
  ASSERT_FALSE(harness.broker->start());

  ChildRun hook;
  // The child ends only after the answer given further down, so waiting for it here would block
  // the test.
  std::thread hookRun([&] {
    hook = runWithInput(
        harness.folder(), {"prompt-hook", "--socket", harness.path(), "--wait", "60"},
        R"({"hook_event_name":"PermissionRequest","session_id":"s1","tool_use_id":"tu-1","tool_name":"Bash","tool_input":{"command":"ls"},"cwd":"/work/site","permission_suggestions":[{"type":"addRules"}]})");
  });
  ASSERT_TRUE(harness.listed(1));
  const PendingPrompt asked = harness.broker->prompts()[0];
  EXPECT_TRUE(asked.id.starts_with("k-"));
  EXPECT_EQ(asked.chatId, "s1");
  EXPECT_EQ(asked.toolName, "Bash");
  // The request has no title, so the last part of its cwd is used.
  EXPECT_EQ(asked.chatTitle, "site");
  // Needs a suggestion in the request; allowAlways hands the same entry back as
  // updatedPermissions.
  EXPECT_TRUE(asked.canAllowAlways);
  EXPECT_EQ(harness.broker->toolUseId(asked.id), "tu-1");
  EXPECT_EQ(harness.broker->answer(asked.id, PromptDecision::allowAlways, std::nullopt),
            std::nullopt);
  hookRun.join();
  EXPECT_EQ(hook.exitCode, 0);
  EXPECT_EQ(
      json::parse(hook.out).value(),
      json::parse(
          R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedPermissions":[{"type":"addRules"}]},"hookEventName":"PermissionRequest"}})")
          .value());

  ChildRun tool;
  std::thread toolRun([&] {
    tool = runWithInput(
        harness.folder(), {"prompt-tool", "--socket", harness.path(), "--session", "s2"},
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"Write","input":{"file_path":"a"}}}})"
        "\n");
  });
  ASSERT_TRUE(harness.listed(1));
  const PendingPrompt toolAsk = harness.broker->prompts()[0];
  EXPECT_TRUE(toolAsk.id.starts_with("p-"));
  EXPECT_EQ(toolAsk.chatId, "s2");
  EXPECT_EQ(harness.broker->answer(toolAsk.id, PromptDecision::deny, std::nullopt), std::nullopt);
  toolRun.join();
  EXPECT_EQ(tool.exitCode, 0);
  // The tool's decision is JSON text inside a JSON string, which is why the quotes around behavior
  // carry backslashes in the output.
  EXPECT_NE(tool.out.find("Denied from the phone"), std::string::npos) << tool.out;
  EXPECT_NE(tool.out.find(R"(\"behavior\":\"deny\")"), std::string::npos) << tool.out;
}

}  // namespace
}  // namespace nimbrel::prompt_broker_end_to_end_test
