#include "NimbrelCore/Prompts/PromptTool.hpp"

#include <gtest/gtest.h>

#include "NimbrelCore/Prompts/PromptTestSupport.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::prompt_tool_test {
namespace {

using json::Node;
using prompt_test::FakeBroker;

Node parsed(std::string_view text) {
  return json::parse(text).value();
}

// Notes the arguments of each question and returns the preset `answer`. The function from `fn`
// points back at this object, so the object must outlive it and must not be moved meanwhile.
struct RecordingAsk {
  std::vector<std::tuple<std::string, Node, std::optional<std::string>>> calls;
  PromptTool::Answer answer;
  PromptTool::Ask fn() {
    return
        [this](const std::string& tool, const Node& input, const std::optional<std::string>& id) {
          calls.emplace_back(tool, input, id);
          return answer;
        };
  }
};

// Turns the reply into text so that whole messages can be compared, including their key order.
// Nullopt stands for a message that gets no reply.
std::optional<std::string> replyText(const Node& message, const PromptTool::Ask& ask) {
  auto reply = PromptTool::handle(message, ask);
  if (!reply) return std::nullopt;
  return json::write(*reply, json::Style::outside()).value();
}

TEST(PromptTool, AnswersTheProtocolMessages) {
  RecordingAsk ask;
  // The reply repeats the caller's id with its type: a number, a string or null. A requested
  // protocol version is echoed, and without one the reply names 2025-06-18. The initialized
  // notification and a method that isn't a string get no reply, while a ping without an id is
  // still answered, with a null id.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases{
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"nimbrel","version":"1"}}})"},
      {R"({"id":"a","method":"initialize"})",
       R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"nimbrel","version":"1"}}})"},
      {R"({"method":"notifications/initialized"})", std::nullopt},
      {R"({"id":7,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":2,"method":5})", std::nullopt},
      {R"({"id":3,"method":"tools/list"})",
       R"({"id":3,"jsonrpc":"2.0","result":{"tools":[{"description":"Asks the user on their phone whether a tool may run.","inputSchema":{"properties":{"input":{"type":"object"},"tool_name":{"type":"string"},"tool_use_id":{"type":"string"}},"required":["tool_name","input"],"type":"object"},"name":"approve"}]}})"},
  };
  for (const auto& [message, expected] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(replyText(parsed(message), ask.fn()), expected);
  }
  // Nothing but a tool call may bother the user, so none of the messages above may have reached
  // the question.
  EXPECT_TRUE(ask.calls.empty());
}

TEST(PromptTool, ToolCallsBecomeVerdicts) {
  struct Case {
    const char* arguments;
    PromptTool::Answer answer;
    const char* verdict;
  };
  // An allowed call must carry an input: the original `ls` comes back when the answer has no
  // replacement, and `pwd` takes its place when it has one. A denial without a message gets the
  // default text, and one with a message keeps it.
  const std::vector<Case> cases{
      {R"({"tool_name":"Bash","input":{"command":"ls"}})",
       {true, {}, {}},
       R"({"behavior":"allow","updatedInput":{"command":"ls"}})"},
      {R"({"tool_name":"Bash","input":{"command":"ls"}})",
       {true, {}, json::Value(parsed(R"({"command":"pwd"})"))},
       R"({"behavior":"allow","updatedInput":{"command":"pwd"}})"},
      {R"({})", {false, {}, {}}, R"({"behavior":"deny","message":"Denied from the phone"})"},
      {R"({})", {false, "Nimbrel quit", {}}, R"({"behavior":"deny","message":"Nimbrel quit"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    RecordingAsk ask;
    ask.answer = c.answer;
    const Node message = {{"id", 9},
                          {"method", "tools/call"},
                          {"params", {{"name", "approve"}, {"arguments", parsed(c.arguments)}}}};
    const auto reply = PromptTool::handle(message, ask.fn());
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["result"]["content"][0]["type"], "text");
    // The verdict is itself JSON, but it travels as a string inside a text content item, so it is
    // compared as text and not as nested nodes.
    EXPECT_EQ((*reply)["result"]["content"][0]["text"], c.verdict);
  }
  // A call without any params still asks, with the name `tool`, an empty object as input and no
  // id. The preset answer plays no part here.
  RecordingAsk bare;
  PromptTool::handle(parsed(R"({"id":1,"method":"tools/call"})"), bare.fn());
  ASSERT_EQ(bare.calls.size(), 1u);
  EXPECT_EQ(std::get<0>(bare.calls[0]), "tool");
  EXPECT_EQ(std::get<1>(bare.calls[0]), Node::object());
  EXPECT_EQ(std::get<2>(bare.calls[0]), std::nullopt);
}

TEST(PromptTool, AsksTheBrokerWithoutTheHookKeys) {
  FakeBroker broker([](FakeBroker& b, int fd) {
    b.line(fd);
    prompt_test::sendAll(fd, R"({"decision":"allow","updatedInput":{"answers":{"q":"a"}}})"
                             "\n");
  });
  // The missing tool use id is passed on purpose: the request must still have the key, with an
  // empty string as its value.
  const auto answer = PromptTool::ask(broker.path(), "chat-1", "AskUserQuestion",
                                      parsed(R"({"questions":[]})"), std::nullopt);
  EXPECT_TRUE(answer.allow);
  ASSERT_TRUE(answer.updatedInput);
  EXPECT_EQ(answer.updatedInput->node(), parsed(R"({"answers":{"q":"a"}})"));
  // The size is checked first because the next line indexes the list.
  ASSERT_EQ(broker.requests().size(), 1u);
  const Node request = parsed(broker.requests()[0]);
  EXPECT_EQ(request["sessionId"], "chat-1");
  EXPECT_EQ(request["toolUseId"], "");
  EXPECT_EQ(request["input"], parsed(R"({"questions":[]})"));
  // These keys must be left out altogether; an empty value would fail the check as well.
  for (const char* absent : {"hook", "wait", "cwd", "suggestions", "agent"}) {
    EXPECT_FALSE(request.contains(absent)) << absent;
  }
}

TEST(PromptTool, BrokerRepliesThatDeny) {
  // Only an explicit allow may let a tool run. A deferral and a reply that isn't JSON both deny
  // with an empty message, which `handle` later fills with its default text. The last case sends
  // no bytes before closing, and that counts as not reaching the broker.
  const std::vector<std::pair<const char*, PromptTool::Answer>> cases{
      {"{\"decision\":\"defer\"}\n", {false, {}, {}}},
      {"{\"decision\":\"deny\",\"message\":\"No answer from the phone within 10 minutes\"}\n",
       {false, "No answer from the phone within 10 minutes", {}}},
      {"not json\n", {false, {}, {}}},
      {"", {false, "Couldn't reach Nimbrel to ask for approval", {}}},
  };
  for (const auto& [reply, expected] : cases) {
    SCOPED_TRACE(reply);
    // The script runs on the broker's thread and keeps its own copy of the reply.
    FakeBroker broker([reply = std::string(reply)](FakeBroker& b, int fd) {
      b.line(fd);
      prompt_test::sendAll(fd, reply);
    });
    EXPECT_EQ(PromptTool::ask(broker.path(), "c", "Bash", Node::object(), "tu"), expected);
  }
  // A path with no socket behind it gives the same message as a connection closed without a reply.
  EXPECT_EQ(PromptTool::ask("/tmp/nimbrel-no-such-socket", "c", "Bash", Node::object(), {}).message,
            "Couldn't reach Nimbrel to ask for approval");
}

}  // namespace
}  // namespace nimbrel::prompt_tool_test
