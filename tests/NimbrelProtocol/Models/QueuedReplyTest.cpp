/*
 * Checks that a QueuedReply survives JSON with and without an error, and which incomplete or
 * mistyped texts are refused. One waiting reply serves as the base, and the tests copy it before
 * setting an error.
 */
#include "NimbrelProtocol/Models/QueuedReply.hpp"

#include <gtest/gtest.h>

namespace nimbrel::queued_reply_test {
namespace {

const QueuedReply waiting{"0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0", "local_1", "Carry on\nplease",
                          Date{1700000000.5}};

TEST(QueuedReply, WaitingReplyWritesFourKeysAndRoundTrips) {
  auto bytes = json::encode(waiting, json::Style::wire());
  ASSERT_TRUE(bytes);
  // In this raw string \n is the two-character JSON escape, while the reply itself holds a real
  // line break.
  EXPECT_EQ(*bytes, R"({"at":1700000000.5,"chatId":"local_1",)"
                    R"("id":"0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0","text":"Carry on\nplease"})");
  EXPECT_EQ(json::decode<QueuedReply>(*bytes).valueOr({}), waiting);

  QueuedReply failed = waiting;
  failed.error = "The chat's window is closed.";
  auto failedBytes = json::encode(failed, json::Style::wire());
  ASSERT_TRUE(failedBytes);
  EXPECT_EQ(json::decode<QueuedReply>(*failedBytes).valueOr({}), failed);
}

TEST(QueuedReply, ReadingRules) {
  auto nullError =
      json::decode<QueuedReply>(R"({"id":"i","chatId":"c","text":"t","at":1,"error":null})");
  ASSERT_TRUE(nullError);
  EXPECT_FALSE(nullError->error);

  // Each of the four basic keys is needed. A null error reads as unset, but false is a wrong type
  // and fails the reply.
  const char* failing[] = {
      R"({"id":"i","text":"t","at":1})",
      R"({"id":"i","chatId":null,"text":"t","at":1})",
      R"({"id":"i","chatId":"c","text":5,"at":1})",
      R"({"id":"i","chatId":"c","text":"t"})",
      R"({"id":"i","chatId":"c","text":"t","at":1,"error":false})",
  };
  for (const char* text : failing) EXPECT_FALSE(json::decode<QueuedReply>(text)) << text;

  // Setting error at all makes the reply differ from a waiting one, and the round trip must keep
  // that difference.
  QueuedReply emptyError = waiting;
  emptyError.error = "";
  EXPECT_NE(emptyError, waiting);
  auto bytes = json::encode(emptyError, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(json::decode<QueuedReply>(*bytes).valueOr({}), emptyError);
}

}  // namespace
}  // namespace nimbrel::queued_reply_test
