/*
 * Checks the steps of a permission hook, from its JSON input to the text it prints. shouldSkip
 * decides from input and environment whether to ask at all, request builds the message for the
 * broker, and decision and output turn the reply into the hook's answer. These are tested on
 * parsed text alone; the last test joins them through run, with a FakeBroker at the other end.
 */
#include "NimbrelCore/Prompts/PromptHook.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "NimbrelCore/Prompts/PromptTestSupport.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::prompt_hook_test {
namespace {

using json::Node;
using prompt_test::FakeBroker;

// Only for text that parses, since value() throws when there is no result.
Node parsed(std::string_view text) {
  return json::parse(text).value();
}

// A missing event name is accepted, another event's is not, and the session id must be non-empty
// text. NIMBREL_HEADLESS counts as soon as it is set, even to nothing, while an empty
// CLAUDE_CODE_HOST_SESSION_ID has no effect.
TEST(PromptHook, SkipRules) {
  struct Case {
    const char* input;
    PromptHook::Environment env;
    bool skip;
  };
  const std::vector<Case> cases{
      {R"({"session_id":"s"})", {}, false},
      {R"({"session_id":"s","hook_event_name":"PermissionRequest"})", {}, false},
      {R"({"session_id":"s","hook_event_name":"Stop"})", {}, true},
      {R"({"hook_event_name":"PermissionRequest"})", {}, true},
      {R"({"session_id":""})", {}, true},
      {R"({"session_id":7})", {}, true},
      {R"({"session_id":"s"})", {{"NIMBREL_HEADLESS", ""}}, true},
      {R"({"session_id":"s"})", {{"CLAUDE_CODE_HOST_SESSION_ID", ""}}, false},
      {R"({"session_id":"s"})", {{"CLAUDE_CODE_HOST_SESSION_ID", "h"}}, true},
      {R"({"session_id":"s"})", {{"CLAUDE_CODE_ENTRYPOINT", "sdk-x"}}, true},
      {R"({"session_id":"s"})", {{"CLAUDE_CODE_ENTRYPOINT", "claude-desktop"}}, true},
      {R"({"session_id":"s"})", {{"CLAUDE_CODE_ENTRYPOINT", "cli"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(PromptHook::shouldSkip(parsed(c.input), c.env), c.skip);
  }
}

TEST(PromptHook, RequestKeys) {
  // The wait is cut to whole seconds, not rounded: 14400.9 becomes 14400.
  const Node plain = PromptHook::request(
      parsed(R"({"session_id":"s1","tool_name":"Bash","tool_input":{"command":"ls"},
                 "tool_use_id":"tu","cwd":"/w","permission_suggestions":[]})"),
      14400.9);
  EXPECT_EQ(plain["sessionId"], "s1");
  EXPECT_EQ(plain["toolName"], "Bash");
  EXPECT_EQ(plain["toolUseId"], "tu");
  EXPECT_EQ(plain["hook"], true);
  EXPECT_EQ(plain["wait"], 14400);
  EXPECT_EQ(plain["cwd"], "/w");
  EXPECT_TRUE(plain["summary"].is_string() && !plain["summary"].get<std::string>().empty());
  EXPECT_TRUE(plain["detail"].is_string());
  // A Bash call sends its summary and detail instead of its input, and an empty list of
  // suggestions is left out.
  for (const char* absent : {"input", "suggestions", "agent"}) EXPECT_FALSE(plain.contains(absent));

  // With only a session id, the tool name falls back to "tool" and the other texts are empty
  // rather than missing.
  const Node bare = PromptHook::request(parsed(R"({"session_id":"s"})"), 1);
  EXPECT_EQ(bare["toolName"], "tool");
  EXPECT_EQ(bare["toolUseId"], "");
  EXPECT_EQ(bare["cwd"], "");

  // A plan does send its input in full, and a list of suggestions with an entry is passed on
  // unchanged.
  const Node plan = PromptHook::request(
      parsed(R"({"session_id":"s","tool_name":"ExitPlanMode","tool_input":{"plan":"p"},
                 "permission_suggestions":[{"type":"addRules"}]})"),
      5);
  EXPECT_EQ(plan["input"], parsed(R"({"plan":"p"})"));
  EXPECT_EQ(plan["suggestions"], parsed(R"([{"type":"addRules"}])"));
}

TEST(PromptHook, AgentLabelFromTheSubagentsMetadata) {
  prompt_test::ShortFolder folder;
  const auto meta = folder.path() / "t" / "subagents";
  std::filesystem::create_directories(meta);
  // The unnamed stream closes at the end of the statement, so the metadata is on disk before
  // agentLabel reads it.
  std::ofstream(meta / "agent-a1.meta.json") << R"({"description":"Find the bug"})";
  const std::string transcript = (folder.path() / "t.jsonl").string();
  EXPECT_EQ(
      PromptHook::agentLabel(parsed(
          R"({"agent_id":"a1","agent_type":"Explore","transcript_path":")" + transcript + R"("})")),
      "Explore: Find the bug");
  // The path may also be the subagent's own transcript, with the metadata right beside it. Without
  // a type, the label is the description alone.
  EXPECT_EQ(PromptHook::agentLabel(parsed(R"({"agent_id":"a1","transcript_path":")" +
                                          (meta / "agent-a1.jsonl").string() + R"("})")),
            "Find the bug");
  // An agent id without metadata still gets a general label, while an empty id means no subagent
  // at all.
  EXPECT_EQ(PromptHook::agentLabel(parsed(R"({"agent_id":"zz"})")), "sub-agent");
  EXPECT_EQ(PromptHook::agentLabel(parsed(R"({"agent_id":""})")), std::nullopt);
}

// Output is compared as text, so the order of its keys counts. Only the exact words "allow" and
// "deny" decide; anything else gives no output. An updatedInput that is not an object is dropped,
// and a missing deny message gets the standard one, but an empty message is kept.
TEST(PromptHook, DecisionsAndTheirOutput) {
  struct Case {
    const char* reply;
    std::optional<std::string> output;
  };
  const std::vector<Case> cases{
      {R"({"decision":"allow"})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"},
      {R"({"decision":"allow","updatedInput":{"a":"b/c"},"updatedPermissions":[{"x":1}]})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedInput":{"a":"b/c"},"updatedPermissions":[{"x":1}]},"hookEventName":"PermissionRequest"}})"},
      {R"({"decision":"allow","updatedInput":"text"})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"},
      {R"({"decision":"deny","message":"No"})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"No"},"hookEventName":"PermissionRequest"}})"},
      {R"({"decision":"deny"})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"Denied from the phone"},"hookEventName":"PermissionRequest"}})"},
      {R"({"decision":"deny","message":""})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":""},"hookEventName":"PermissionRequest"}})"},
      {R"({"decision":"defer"})", std::nullopt},
      {R"({"decision":"Allow"})", std::nullopt},
      {R"({"decision":7})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const Node reply = parsed(c.reply);
    EXPECT_EQ(PromptHook::output(PromptHook::decision(&reply)), c.output);
  }
  // A null pointer stands for no reply and gives no output, like a reply without a decision.
  EXPECT_EQ(PromptHook::output(PromptHook::decision(nullptr)), std::nullopt);
}

// Numbers are held between 1 and 18000, and text that is not a number gives 300. "nan" does parse
// as a number and ends at the lower bound, while a leading space makes " 5" unreadable.
TEST(PromptHook, WaitOption) {
  const std::vector<std::pair<std::optional<std::string>, double>> cases{
      {"0.5", 1}, {"99999", 18000}, {"ten", 300}, {std::nullopt, 300},
      {"nan", 1}, {"14400", 14400}, {"", 300},    {" 5", 300},
  };
  for (const auto& [text, wait] : cases) {
    SCOPED_TRACE(text.value_or("(absent)"));
    EXPECT_EQ(PromptHook::waitOption(text), wait);
  }
}

TEST(PromptHook, RunAsksTheBrokerOnlyWhenItShould) {
  // Reads the request line before replying, and would allow whatever reached it, so an empty
  // result below comes from run itself.
  FakeBroker broker([](FakeBroker& b, int fd) {
    b.line(fd);
    prompt_test::sendAll(fd, "{\"decision\":\"allow\"}\n");
  });
  const std::string input =
      R"({"session_id":"s","tool_name":"Bash","tool_input":{"command":"ls"}})";
  EXPECT_TRUE(PromptHook::run(input, broker.path(), 1, {}));
  EXPECT_FALSE(PromptHook::run("not json", broker.path(), 1, {}));
  EXPECT_FALSE(PromptHook::run(input, broker.path(), 1, {{"NIMBREL_HEADLESS", "1"}}));
  EXPECT_FALSE(PromptHook::run(input, broker.path() + "-missing", 1, {}));
  // Of the four runs only the first may reach the broker: the others stop at unreadable input, a
  // skip rule and a path without a broker.
  ASSERT_EQ(broker.requests().size(), 1u);
  const Node request = parsed(broker.requests()[0]);
  EXPECT_EQ(request["wait"], 1);
  EXPECT_EQ(request["toolName"], "Bash");
}

}  // namespace
}  // namespace nimbrel::prompt_hook_test
