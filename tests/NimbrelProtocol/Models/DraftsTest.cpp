/*
 * Checks the JSON contract of drafts, scheduled continues and edit notes. Each type is encoded in
 * wire style, compared with an exact string and decoded back to an equal value. Hand-written JSON
 * then shows which keys are required, which may be absent or null, and which values are refused. A
 * map of drafts also goes through the Node tree directly, without becoming text.
 */
#include "NimbrelProtocol/Models/Drafts.hpp"

#include <gtest/gtest.h>

#include <map>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::models_drafts_test {
namespace {

TEST(ChatDraft, WireFormAndDecodes) {
  // The text holds a quote and a slash because wire style escapes both, the slash as \/. The half
  // second shows that fractions of a date are kept; .5 is exact in a double, so the comparison
  // needs no tolerance.
  ChatDraft draft{"fix the \"build\"/tests", ChatDraft::Source::desktop, Date{1700000000.5}};
  auto bytes = json::encode(draft, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"at":1700000000.5,"source":"desktop","text":"fix the \"build\"\/tests"})");
  EXPECT_EQ(json::decode<ChatDraft>(*bytes).valueOr({}), draft);

  // The flag says whether the text must decode. An unknown extra key is ignored, while a missing
  // key, a null source or a source in the wrong case is refused.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"text":"","source":"phone","at":1})", true},
      {R"({"text":"t","source":"desktop","at":1,"extra":[]})", true},
      {R"({"text":"t","source":"phone"})", false},
      {R"({"text":"t","source":"watch","at":1})", false},
      {R"({"text":"t","source":"Phone","at":1})", false},
      {R"({"text":"t","source":null,"at":1})", false},
      {R"({"source":"phone","at":1})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(json::decode<ChatDraft>(c.text)), c.ok) << c.text;
}

TEST(ChatDraft, DictionaryOfDraftsRoundTrips) {
  std::map<std::string, ChatDraft> drafts{
      {"chat-1", {"hello", ChatDraft::Source::phone, Date{1}}},
      {"chat-2", {"", ChatDraft::Source::desktop, Date{2}}},
  };
  // Writing to a Node and reading from it exercises the map conversion by itself, with chat ids as
  // object keys.
  json::Node node;
  json::writeValue(node, drafts, json::Context{});
  std::map<std::string, ChatDraft> back;
  json::readValue(node, back, json::Context{});
  EXPECT_EQ(back, drafts);
}

TEST(ScheduledContinue, NoteIsOptional) {
  ScheduledContinue entry{"chat-1",         "default",  "Refactor",  Date{1700003600},
                          Date{1700000000}, "continue", std::nullopt};
  // The chat id doubles as the entry's identity.
  EXPECT_EQ(entry.id(), "chat-1");
  auto bytes = json::encode(entry, json::Style::wire());
  ASSERT_TRUE(bytes);
  // An absent note leaves no key behind, and whole seconds are written without a decimal part.
  EXPECT_EQ(*bytes, R"({"chatId":"chat-1","createdAt":1700000000,"fireAt":1700003600,)"
                    R"("profileId":"default","text":"continue","title":"Refactor"})");
  EXPECT_EQ(json::decode<ScheduledContinue>(*bytes).valueOr({}), entry);

  ScheduledContinue postponed = entry;
  postponed.note = "postponed: the account is limited";
  EXPECT_NE(entry, postponed);
  auto postponedBytes = json::encode(postponed, json::Style::wire());
  ASSERT_TRUE(postponedBytes);
  EXPECT_EQ(json::decode<ScheduledContinue>(*postponedBytes).valueOr({}), postponed);

  // An explicit null must read the same as a missing key.
  auto withNull = json::decode<ScheduledContinue>(
      R"({"chatId":"c","profileId":"p","title":"t","fireAt":2,"createdAt":1,"text":"x","note":null})");
  ASSERT_TRUE(withNull);
  EXPECT_FALSE(withNull->note);
}

TEST(ScheduledContinue, RequiredKeys) {
  const char* keys[] = {"chatId", "profileId", "title", "fireAt", "createdAt", "text"};
  // Each pass leaves out one key and fills in the other five, so the refusal can be put down to
  // that key.
  for (const char* left : keys) {
    json::Node node = json::Node::object();
    for (const char* key : keys) {
      // Comparing pointers is enough here, as both come from the same array.
      if (key == left) continue;
      // The dates need numbers; a string there would fail the decode for the wrong reason and hide
      // a key that had become optional.
      if (std::string(key) == "fireAt" || std::string(key) == "createdAt") {
        node[key] = 1.0;
      } else {
        node[key] = "v";
      }
    }
    auto text = json::write(node, json::Style::wire());
    ASSERT_TRUE(text);
    EXPECT_FALSE(json::decode<ScheduledContinue>(*text)) << left;
  }
}

TEST(ChatEditNote, WireForm) {
  ChatEditNote note{"edit-1", "Archive waits until the \u201cWork\u201d window closes",
                    std::nullopt};
  auto bytes = json::encode(note, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"id":"edit-1","text":"Archive waits until the )"
                    "\u201cWork\u201d"
                    R"( window closes"})");
  EXPECT_EQ(json::decode<ChatEditNote>(*bytes).valueOr({}), note);

  ChatEditNote withWhy = note;
  withWhy.why = "the desktop app is open";
  EXPECT_NE(note, withWhy);
  EXPECT_EQ(json::decode<ChatEditNote>(json::encode(withWhy, json::Style::wire()).valueOr(""))
                .valueOr({}),
            withWhy);

  // Both id and text are required, and a why doesn't make up for a missing id.
  EXPECT_FALSE(json::decode<ChatEditNote>(R"({"id":"e"})"));
  EXPECT_FALSE(json::decode<ChatEditNote>(R"({"text":"t","why":"w"})"));
  EXPECT_TRUE(json::decode<ChatEditNote>(R"({"id":"e","text":"t","why":null})"));
}

}  // namespace
}  // namespace nimbrel::models_drafts_test
