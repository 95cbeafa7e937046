/*
 * Checks the JSON messages that client and server exchange over the stream. The type key selects
 * the kind, and the other keys are then read strictly for that kind. On the server side the
 * payload is a variant, so the tests first assert that reading worked and then take the expected
 * alternative with std::get.
 */
#include "NimbrelProtocol/Api/Stream.hpp"

#include <gtest/gtest.h>

#include "WireTestSupport.hpp"

namespace nimbrel::stream_test {
namespace {

using testing::reads;
using testing::wire;

TEST(WSClientMessage, ReadsTheFiveKinds) {
  auto subscribe = json::decode<WSClientMessage>(R"({"type":"subscribe"})");
  ASSERT_TRUE(subscribe);
  EXPECT_EQ(*subscribe,
            (WSClientMessage{WSClientMessage::Kind::subscribe, std::nullopt, std::nullopt}));
  for (const char* kind : {"unsubscribe", "ping", "watchSystem", "unwatchSystem"}) {
    EXPECT_TRUE(reads<WSClientMessage>(std::string(R"({"type":")") + kind + "\"}")) << kind;
  }
  // Kinds are matched by case. An optional key with a wrong type fails the message instead of
  // counting as missing.
  for (const char* bad :
       {R"({"type":"Subscribe"})", R"({"type":"watchsystem"})", "{}",
        R"({"type":"subscribe","chatId":5})", R"({"type":"subscribe","cursors":"yes"})"}) {
    EXPECT_FALSE(reads<WSClientMessage>(bad)) << bad;
  }
  WSClientMessage full{WSClientMessage::Kind::subscribe, "chat/1", true};
  // Keys are written in sorted order, so type comes last here although it decides the kind.
  EXPECT_EQ(wire(full), R"({"chatId":"chat\/1","cursors":true,"type":"subscribe"})");
  EXPECT_EQ(json::decode<WSClientMessage>(wire(full)).valueOr({}), full);
}

TEST(WSServerMessage, Pong) {
  EXPECT_EQ(wire(WSServerMessage{WSServerMessage::Pong{}}), R"({"type":"pong"})");
  // Keys that the kind does not know are ignored.
  auto pong = json::decode<WSServerMessage>(R"({"type":"pong","extra":1})");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type(), "pong");
}

TEST(WSServerMessage, Messages) {
  // chatId and messages are enough; reset, before and cursor may all be missing.
  auto minimal = json::decode<WSServerMessage>(R"({"type":"messages","chatId":"c","messages":[]})");
  ASSERT_TRUE(minimal);
  const auto& read = std::get<WSServerMessage::Messages>(minimal->payload);
  EXPECT_EQ(read.chatId, "c");
  EXPECT_FALSE(read.reset);
  EXPECT_FALSE(read.before);
  EXPECT_FALSE(read.cursor);

  ChatMessage message{"m1", ChatMessage::Kind::tool, Date{1.5}, "ls", "Bash", false, "tu1"};
  WSServerMessage appended{
      WSServerMessage::Messages{"c", {message}, false, std::nullopt, std::nullopt}};
  // reset is written even when false, while the unset before and cursor are left out. The same
  // goes inside the message, where toolOK is written as false.
  EXPECT_EQ(
      wire(appended),
      R"({"chatId":"c","messages":[{"at":1.5,"id":"m1","kind":"tool","text":"ls",)"
      R"("toolName":"Bash","toolOK":false,"toolUseId":"tu1"}],"reset":false,"type":"messages"})");

  // Sets the three values that the message above left false or unset, so that each has to survive
  // the round trip.
  WSServerMessage page{WSServerMessage::Messages{"c", {message}, true, 50, "o:10:1"}};
  auto back = json::decode<WSServerMessage>(wire(page));
  ASSERT_TRUE(back);
  const auto& paged = std::get<WSServerMessage::Messages>(back->payload);
  EXPECT_EQ(paged.messages, std::vector<ChatMessage>{message});
  EXPECT_TRUE(paged.reset);
  EXPECT_EQ(paged.before, 50);
  EXPECT_EQ(paged.cursor, "o:10:1");

  EXPECT_FALSE(reads<WSServerMessage>(R"({"type":"messages","messages":[]})"));
  // One entry that cannot be read fails the whole message; it is not skipped.
  EXPECT_FALSE(reads<WSServerMessage>(
      R"({"type":"messages","chatId":"c","messages":[{"id":"m","kind":"system","at":1,"text":""}]})"));
  EXPECT_FALSE(
      reads<WSServerMessage>(R"({"type":"messages","chatId":"c","messages":[],"reset":1})"));
}

TEST(WSServerMessage, NestedPayloads) {
  // The inner text comes from LiveWork's own encoding, so this test checks only the wrapping and
  // need not change when LiveWork gains a field.
  const std::string work = wire(LiveWork{});
  WSServerMessage workMessage{WSServerMessage::Work{"c", LiveWork{}}};
  EXPECT_EQ(wire(workMessage), R"({"chatId":"c","type":"work","work":)" + work + "}");
  ASSERT_TRUE(reads<WSServerMessage>(wire(workMessage)));

  // Reading has to put a Job into the variant; with another alternative std::get would throw.
  Job job{"job-1", "r", "stop", "c", JobStatus::done, std::nullopt, Date{2}};
  auto jobBack = json::decode<WSServerMessage>(wire(WSServerMessage{job}));
  ASSERT_TRUE(jobBack);
  EXPECT_EQ(std::get<Job>(jobBack->payload), job);

  SystemHealth health;
  health.thermal = "fair";
  health.history = {HealthPoint{Date{1}, 1, 2, 3, 4}};
  auto healthBack = json::decode<WSServerMessage>(wire(WSServerMessage{health}));
  ASSERT_TRUE(healthBack);
  EXPECT_EQ(std::get<SystemHealth>(healthBack->payload), health);

  // Written by hand, so it also shows which keys are enough for a snapshot to be read.
  const std::string snapshot =
      R"({"accounts":[],"at":5,"engineOwner":true,"queue":[],"scanning":false})";
  auto snapshotBack =
      json::decode<WSServerMessage>(R"({"type":"snapshot","snapshot":)" + snapshot + "}");
  ASSERT_TRUE(snapshotBack);
  const auto& read = std::get<Snapshot>(snapshotBack->payload);
  EXPECT_TRUE(read.engineOwner);
  EXPECT_EQ(read.at, Date{5});
  const std::string written = wire(*snapshotBack);
  // rfind with position 0 matches only at the start. Just both ends of the text are checked: the
  // snapshot object comes first because its key sorts before type.
  EXPECT_EQ(written.rfind(R"({"snapshot":{)", 0), 0u) << written;
  EXPECT_NE(written.find(R"(},"type":"snapshot"})"), std::string::npos) << written;
}

TEST(WSServerMessage, FailsOnUnknownOrIncompleteMessages) {
  auto unknown = json::decode<WSServerMessage>(R"({"type":"hello"})");
  ASSERT_FALSE(unknown);
  // An unknown type is an error that names the type, not a message that is silently dropped.
  EXPECT_NE(unknown.error().message.find("unknown type hello"), std::string::npos)
      << unknown.error().message;
  // A known type is not enough: snapshot, work and job need their nested object, and an empty
  // system object lacks required keys. The last text is valid JSON but not an object.
  for (const char* bad : {"{}", R"({"type":5})", R"({"type":"Pong"})", R"({"type":"snapshot"})",
                          R"({"type":"work","chatId":"c"})", R"({"type":"job"})",
                          R"({"type":"system","system":{}})", "[]"}) {
    EXPECT_FALSE(reads<WSServerMessage>(bad)) << bad;
  }
}

}  // namespace
}  // namespace nimbrel::stream_test
