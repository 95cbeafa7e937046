#include "NimbrelProtocol/Models/SessionStatus.hpp"

#include <gtest/gtest.h>

#include "RecordTestSupport.hpp"

namespace nimbrel::session_status_test {
namespace {

SessionInfo terminalChat() {
  SessionInfo info{"3f1c", "3f1c", {},           "terminal",   "acct",
                   "Fix",  "/src", std::nullopt, std::nullopt, Date{100}};
  info.recordModifiedAt = Date{100};
  info.isTerminal = true;
  return info;
}

const std::string infoBytes =
    R"({"accountUuid":"acct","cliSessionId":"3f1c","cwd":"\/src","folder":"","hasPendingPermission":false,)"
    R"("id":"3f1c","isArchived":false,"isTerminal":true,"lastActivityAt":100,"priorCliSessionIds":[],)"
    R"("profileId":"terminal","recordModifiedAt":100,"title":"Fix"})";

TEST(SessionStatus, WireFormWithoutWork) {
  SessionStatus status{
      terminalChat(), SessionStatus::Activity::idle, TranscriptTail{}, {}, 1.25, 0.1};
  auto bytes = json::encode(status, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"activity":"idle","info":)" + infoBytes +
                        R"(,"tail":{"last":"none"},"tasks":[],"tokens5h":1.25,"tokens7d":0.1})");
  auto back = json::decode<SessionStatus>(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, status);
  EXPECT_EQ(back->id(), "3f1c");
}

TEST(SessionStatus, FullRoundTrip) {
  LiveWork work;
  work.running.push_back(RunningTool{"toolu_1", "Bash", "npm test", Date{90}});
  SessionStatus status{terminalChat(),
                       SessionStatus::Activity::working,
                       TranscriptTail{TranscriptTail::Last::assistantTool, Date{99}},
                       {TaskItem{"1", "Write tests", "Writing tests", TaskItem::Status::inProgress},
                        TaskItem{"2", "Ship", std::nullopt, TaskItem::Status::pending}},
                       12345.75,
                       99999.5,
                       work};
  auto bytes = json::encode(status, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(json::decode<SessionStatus>(*bytes).valueOr({}), status);

  SessionStatus other = status;
  other.work.reset();
  EXPECT_NE(other, status);
}

TEST(SessionStatus, DecodeFailures) {
  const std::string valid =
      R"({"activity":"failed","info":)" + infoBytes +
      R"(,"tail":{"last":"rateLimited"},"tasks":[],"tokens5h":0,"tokens7d":0,"work":null})";
  auto ok = json::decode<SessionStatus>(valid);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_FALSE(ok->work);
  EXPECT_EQ(ok->activity, SessionStatus::Activity::failed);

  for (const char* key : {"info", "activity", "tail", "tasks", "tokens5h", "tokens7d"}) {
    EXPECT_FALSE(json::decode<SessionStatus>(testing::withoutKey(valid, key))) << key;
    EXPECT_FALSE(json::decode<SessionStatus>(testing::withValue(valid, key, "null"))) << key;
  }
  for (auto [key, value] : {std::pair{"activity", R"("busy")"},
                            {"activity", R"("Working")"},
                            {"info", R"({"id":"x"})"},
                            {"tail", R"({"last":"nothing"})"},
                            {"tasks", R"([{"id":"1","subject":"s","status":"done"}])"},
                            {"work", R"({"running":[{"id":"t"}]})"},
                            {"tokens5h", R"("5")"}}) {
    EXPECT_FALSE(json::decode<SessionStatus>(testing::withValue(valid, key, value)))
        << key << " " << value;
  }
}

TEST(TaskItem, StatusStringsAndOptionalActiveForm) {
  TaskItem task{"7", "Refactor", std::nullopt, TaskItem::Status::inProgress};
  auto bytes = json::encode(task, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"id":"7","status":"in_progress","subject":"Refactor"})");
  EXPECT_EQ(json::decode<TaskItem>(*bytes).valueOr({}), task);

  for (auto [raw, status] : {std::pair{"pending", TaskItem::Status::pending},
                             {"in_progress", TaskItem::Status::inProgress},
                             {"completed", TaskItem::Status::completed}}) {
    auto decoded = json::decode<TaskItem>(
        std::string(R"({"id":"1","subject":"s","activeForm":null,"status":")") + raw + "\"}");
    ASSERT_TRUE(decoded) << raw;
    EXPECT_EQ(decoded->status, status);
    EXPECT_FALSE(decoded->activeForm);
  }
  for (const char* raw : {"in-progress", "In_progress", "inProgress", "done", ""}) {
    EXPECT_FALSE(
        json::decode<TaskItem>(std::string(R"({"id":"1","subject":"s","status":")") + raw + "\"}"))
        << raw;
  }
  EXPECT_FALSE(json::decode<TaskItem>(R"({"id":"1","status":"pending"})"));
}

}  // namespace
}  // namespace nimbrel::session_status_test
