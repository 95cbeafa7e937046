#include "NimbrelProtocol/Api/ChatMessage.hpp"

#include <gtest/gtest.h>

#include "WireTestSupport.hpp"

namespace nimbrel::chat_message_test {
namespace {

using testing::reads;
using testing::wire;

TEST(ChatMessage, WireFormLeavesOutAbsentToolFields) {
  ChatMessage user{"u1",
                   ChatMessage::Kind::user,
                   Date{1700000000.25},
                   "hi/there",
                   std::nullopt,
                   std::nullopt,
                   std::nullopt};
  EXPECT_EQ(wire(user), R"({"at":1700000000.25,"id":"u1","kind":"user","text":"hi\/there"})");
  EXPECT_EQ(json::decode<ChatMessage>(wire(user)).valueOr({}), user);

  ChatMessage tool{"t1:2", ChatMessage::Kind::tool, Date{5}, "Ran ls", "Bash", false, "toolu_1"};
  EXPECT_EQ(wire(tool), R"({"at":5,"id":"t1:2","kind":"tool","text":"Ran ls","toolName":"Bash",)"
                        R"("toolOK":false,"toolUseId":"toolu_1"})");
  EXPECT_EQ(json::decode<ChatMessage>(wire(tool)).valueOr({}), tool);

  ChatMessage unknown = tool;
  unknown.toolOK.reset();
  EXPECT_NE(unknown, tool);
  ChatMessage succeeded = tool;
  succeeded.toolOK = true;
  EXPECT_NE(unknown, succeeded);
}

TEST(ChatMessage, KindsAndRequiredKeys) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"id":"a","kind":"tool","at":1,"text":""})", true},
      {R"({"id":"a","kind":"error","at":1,"text":"","extra":[1]})", true},
      {R"({"id":"a","kind":"system","at":1,"text":""})", false},
      {R"({"kind":"user","at":1,"text":""})", false},
      {R"({"id":"a","kind":"user","text":""})", false},
      {R"({"id":"a","kind":"user","at":1})", false},
      {R"({"id":"a","kind":"user","at":1,"text":"","toolOK":"yes"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads<ChatMessage>(c.text), c.ok) << c.text;
  auto noOutcome = json::decode<ChatMessage>(R"({"id":"a","kind":"tool","at":1,"text":"x"})");
  ASSERT_TRUE(noOutcome);
  EXPECT_FALSE(noOutcome->toolOK.has_value());
}

TEST(MessagesPage, WireFormAndOlder) {
  MessagesPage empty;
  EXPECT_EQ(wire(empty), R"({"messages":[]})");
  auto read = json::decode<MessagesPage>(R"({"messages":[]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, empty);
  EXPECT_FALSE(read->older());
  EXPECT_FALSE(reads<MessagesPage>(R"({"before":3})"));
  EXPECT_FALSE(reads<MessagesPage>(
      R"({"messages":[{"id":"a","kind":"system","at":1,"text":""}],"before":3})"));

  MessagesPage page{{ChatMessage{"m", ChatMessage::Kind::assistant, Date{2}, "ok"}}, 40, "o:12:0"};
  EXPECT_EQ(wire(page),
            R"({"before":40,"cursor":"o:12:0","messages":[{"at":2,"id":"m","kind":"assistant",)"
            R"("text":"ok"}]})");
  EXPECT_EQ(json::decode<MessagesPage>(wire(page)).valueOr({}), page);

  struct Case {
    std::optional<std::string> cursor;
    std::optional<std::int64_t> before;
    std::optional<OlderCursor> older;
  } cases[] = {
      {"o:12:0", 40, OlderCursor{std::string("o:12:0")}},
      {"", 40, OlderCursor{std::string()}},
      {std::nullopt, 40, OlderCursor{std::int64_t{40}}},
      {std::nullopt, 0, OlderCursor{std::int64_t{0}}},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((MessagesPage{{}, c.before, c.cursor}.older()), c.older);
  }
}

}  // namespace
}  // namespace nimbrel::chat_message_test
