/*
 * Checks where a chat is stored and the chat record that carries this location. Building a
 * location fills in empty names, whereas decoding one keeps the values as they were written, so
 * the two paths can give different results for the same input. The id is computed from three
 * fields and isn't part of the JSON.
 */
#include "NimbrelProtocol/Models/ChatLocation.hpp"

#include <gtest/gtest.h>

namespace nimbrel::chat_location_test {
namespace {

// The check is for an empty string, so a single space is kept. An empty label falls back to the
// profile id even when a name is given: "Work" with no label gives "work".
TEST(ChatLocation, ConstructorReplacesOnlyEmptyNamesWithTheProfileId) {
  struct Case {
    std::string name;
    std::string label;
    std::string expectedName;
    std::string expectedLabel;
  } cases[] = {
      {"", "", "work", "work"},
      {" ", " ", " ", " "},
      {"Work", "", "Work", "work"},
      {"", "Work · Acme", "work", "Work · Acme"},
  };
  for (const auto& c : cases) {
    ChatLocation location{"work", "acct", "org", c.name, c.label, 3};
    EXPECT_EQ(location.profileName, c.expectedName) << "[" << c.name << "]";
    EXPECT_EQ(location.label, c.expectedLabel) << "[" << c.label << "]";
    EXPECT_EQ(location.chatCount, 3);
  }
}

TEST(ChatLocation, IdJoinsProfileAccountAndOrganisation) {
  EXPECT_EQ((ChatLocation{"default", "a-1", "o-2", "Claude", "Claude · Acme", 0}.id()),
            "default/a-1/o-2");
  // Empty parts keep their separators, so the id has two slashes here too.
  EXPECT_EQ((ChatLocation{"", "", "", "", "", 0}.id()), "//");
}

TEST(ChatLocation, WireFormAndReadingTakesValuesAsTheyAre) {
  ChatLocation location{"default", "a-1", "o-2", "Claude", "Claude · Acme", 12};
  auto bytes = json::encode(location, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            R"({"accountUuid":"a-1","chatCount":12,"label":"Claude · Acme","orgUuid":"o-2",)"
            R"("profileId":"default","profileName":"Claude"})");
  EXPECT_EQ(json::decode<ChatLocation>(*bytes).valueOr({}), location);

  // Decoding must not apply the constructor's fallback: both names stay empty although the profile
  // id is p. The id key is ignored as unknown.
  auto empty = json::decode<ChatLocation>(
      R"({"profileId":"p","accountUuid":"a","orgUuid":"o","profileName":"","label":"",)"
      R"("chatCount":0,"id":"ignored"})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->profileName, "");
  EXPECT_EQ(empty->label, "");

  // In turn, the count is missing, the count is not whole, and a required string is null.
  const char* failing[] = {
      R"({"profileId":"p","accountUuid":"a","orgUuid":"o","profileName":"n","label":"l"})",
      R"({"profileId":"p","accountUuid":"a","orgUuid":"o","profileName":"n","label":"l",)"
      R"("chatCount":1.5})",
      R"({"profileId":"p","accountUuid":null,"orgUuid":"o","profileName":"n","label":"l",)"
      R"("chatCount":1})",
  };
  for (const char* text : failing) EXPECT_FALSE(json::decode<ChatLocation>(text)) << text;

  // The count takes part in equality but not in the id, so a location keeps its id while its chats
  // come and go.
  ChatLocation other = location;
  other.chatCount = 13;
  EXPECT_NE(other, location);
  EXPECT_EQ(other.id(), location.id());
}

TEST(ChatRecord, OptionalSessionIdAndNestedLocation) {
  ChatRecord record{"local_1",
                    std::nullopt,
                    "Fix it",
                    "/home/a/src",
                    Date{1700000000},
                    false,
                    ChatLocation{"default", "a", "o", "Claude", "Claude · a", 1}};
  // The empty cliSessionId is left out of the bytes, and the location is nested with its own keys
  // sorted.
  auto bytes = json::encode(record, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            R"({"cwd":"\/home\/a\/src","id":"local_1","isArchived":false,)"
            R"("lastActivityAt":1700000000,"location":{"accountUuid":"a","chatCount":1,)"
            R"("label":"Claude · a","orgUuid":"o","profileId":"default","profileName":"Claude"},)"
            R"("title":"Fix it"})");
  EXPECT_EQ(json::decode<ChatRecord>(*bytes).valueOr({}), record);

  // With the session id set, the round trip has to carry it; losing it would make the records
  // differ.
  record.cliSessionId = "5c3e";
  auto withSession = json::encode(record, json::Style::wire());
  ASSERT_TRUE(withSession);
  EXPECT_EQ(json::decode<ChatRecord>(*withSession).valueOr({}), record);

  // The location is required, and an incomplete one fails the whole record instead of being filled
  // with defaults.
  EXPECT_FALSE(json::decode<ChatRecord>(
      R"({"id":"x","title":"t","cwd":"\/","lastActivityAt":1,"isArchived":true})"));
  EXPECT_FALSE(json::decode<ChatRecord>(
      R"({"id":"x","title":"t","cwd":"\/","lastActivityAt":1,"isArchived":true,)"
      R"("location":{"profileId":"p"}})"));
}

}  // namespace
}  // namespace nimbrel::chat_location_test
