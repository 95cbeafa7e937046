#include "NimbrelProtocol/Api/ChatBodies.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Api/Attachments.hpp"
#include "WireTestSupport.hpp"

namespace nimbrel::chat_bodies_test {
namespace {

using testing::reads;
using testing::wire;

TEST(ReplyBody, WireForm) {
  auto plain = json::decode<ReplyBody>(R"({"requestId":"r","text":"hi"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (ReplyBody{"r", "hi", std::nullopt}));
  EXPECT_EQ(wire(*plain), R"({"requestId":"r","text":"hi"})");

  auto empty = json::decode<ReplyBody>(R"({"requestId":"r","text":"hi","attachments":[]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->attachments, std::vector<std::string>{});
  EXPECT_EQ(wire(*empty), R"({"attachments":[],"requestId":"r","text":"hi"})");

  EXPECT_FALSE(reads<ReplyBody>(R"({"requestId":"r"})"));
  EXPECT_FALSE(reads<ReplyBody>(R"({"requestId":"r","text":null})"));
  EXPECT_FALSE(reads<ReplyBody>(R"({"requestId":"r","text":"x","attachments":[1]})"));
  EXPECT_TRUE(reads<ReplyBody>(R"({"requestId":"r","text":"x","attachments":null})"));
}

TEST(ReplyBody, TextToSend) {
  ReplyBody blank{"r", " \n\t", std::nullopt};
  EXPECT_EQ(blank.textToSend({}), std::nullopt);
  EXPECT_EQ(blank.textToSend({"/up/a.png"}),
            std::string(NewChatAttachments::heading) + "\n- /up/a.png");
  ReplyBody spaced{"r", "  go on \n", std::nullopt};
  EXPECT_EQ(spaced.textToSend({}), "  go on \n");
}

TEST(PromptAnswerBody, WireForm) {
  auto always = json::decode<PromptAnswerBody>(
      R"({"requestId":"r","promptId":"p","decision":"allowAlways"})");
  ASSERT_TRUE(always);
  EXPECT_EQ(always->decision, PromptDecision::allowAlways);
  EXPECT_FALSE(always->answers);

  PromptAnswerBody answered{"r", "p", PromptDecision::allow, {{{"Which one?", "B / C"}}}};
  const std::string bytes = wire(answered);
  EXPECT_EQ(
      bytes,
      R"({"answers":{"Which one?":"B \/ C"},"decision":"allow","promptId":"p","requestId":"r"})");
  EXPECT_EQ(json::decode<PromptAnswerBody>(bytes).valueOr({}), answered);

  for (const char* bad :
       {R"({"requestId":"r","promptId":"p","decision":"always"})",
        R"({"requestId":"r","promptId":"p","decision":"Allow"})",
        R"({"requestId":"r","promptId":"p"})",
        R"({"requestId":"r","promptId":"p","decision":"deny","answers":{"q":1}})"}) {
    EXPECT_FALSE(reads<PromptAnswerBody>(bad)) << bad;
  }
  EXPECT_EQ(allPromptDecisions.front(), PromptDecision::allow);
  EXPECT_EQ(allPromptDecisions.back(), PromptDecision::allowAlways);
}

TEST(NewChatBody, OptionalFieldsAndHowTheMacReadsThem) {
  const std::string required = R"("requestId":"r","profileId":"default","cwd":"/w","prompt":"")";
  auto bare = json::decode<NewChatBody>("{" + required + "}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(wire(*bare), R"({"cwd":"\/w","profileId":"default","prompt":"","requestId":"r"})");
  EXPECT_EQ(bare->chosenTarget(), NewChatTarget::desktop);
  EXPECT_FALSE(bare->trusts());
  EXPECT_FALSE(bare->opensWindow());

  struct Case {
    std::string extra;
    bool opensWindow;
  } cases[] = {
      {R"("target":"desktop","openWindow":true)", false},
      {R"("target":"terminal","openWindow":true)", true},
      {R"("target":"terminal","openWindow":false)", false},
      {R"("target":"terminal")", false},
      {R"("openWindow":true)", false},
  };
  for (const auto& c : cases) {
    auto body = json::decode<NewChatBody>("{" + required + "," + c.extra + "}");
    ASSERT_TRUE(body) << c.extra;
    EXPECT_EQ(body->opensWindow(), c.opensWindow) << c.extra;
  }

  NewChatBody full{"r",  "terminal:work",         "/w", "go",
                   true, NewChatTarget::terminal, true, std::vector<std::string>{"u1"}};
  EXPECT_EQ(wire(full),
            R"({"attachments":["u1"],"cwd":"\/w","openWindow":true,"profileId":"terminal:work",)"
            R"("prompt":"go","requestId":"r","target":"terminal","trust":true})");
  EXPECT_EQ(json::decode<NewChatBody>(wire(full)).valueOr({}), full);

  EXPECT_FALSE(reads<NewChatBody>("{" + required + R"(,"target":"Terminal"})"));
  EXPECT_FALSE(reads<NewChatBody>("{" + required + R"(,"trust":"yes"})"));
  EXPECT_FALSE(reads<NewChatBody>(R"({"requestId":"r","profileId":"p","cwd":"/w"})"));
}

}  // namespace
}  // namespace nimbrel::chat_bodies_test
