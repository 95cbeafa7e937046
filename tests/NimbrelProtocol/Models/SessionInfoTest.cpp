#include "NimbrelProtocol/Models/SessionInfo.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Models/MacScope.hpp"
#include "RecordTestSupport.hpp"

namespace nimbrel::session_info_test {
namespace {

const std::string requiredOnly =
    R"({"accountUuid":"acct\/org","cwd":"\/home\/a\/src","folder":"acct\/org","hasPendingPermission":false,)"
    R"("id":"local_1","isArchived":false,"lastActivityAt":1700000000.5,"priorCliSessionIds":[],)"
    R"("profileId":"default","recordModifiedAt":-62135769600,"title":"Plan"})";

const char* const requiredKeys[] = {
    "id",    "priorCliSessionIds", "profileId",  "accountUuid",          "title",
    "cwd",   "lastActivityAt",     "isArchived", "hasPendingPermission", "recordModifiedAt",
    "folder"};

SessionInfo desktopChat() {
  return SessionInfo{.id = "local_1",
                     .profileId = "default",
                     .accountUuid = "acct/org",
                     .title = "Plan",
                     .cwd = "/home/a/src",
                     .lastActivityAt = Date{1700000000.5},
                     .folder = "acct/org"};
}

TEST(SessionInfo, RequiredKeysOnlyRoundTripsToTheSameBytes) {
  auto decoded = json::decode<SessionInfo>(requiredOnly);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, desktopChat());
  auto bytes = json::encode(*decoded, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, requiredOnly);
}

TEST(SessionInfo, EveryFieldRoundTrips) {
  SessionInfo full = desktopChat();
  full.cliSessionId = "3f1c";
  full.priorCliSessionIds = {"1a", "2b"};
  full.model = "opus";
  full.permissionMode = "plan";
  full.isArchived = true;
  full.desktopError = "Something went wrong";
  full.desktopErrorAt = Date{1700000001};
  full.hasPendingPermission = true;
  full.recordModifiedAt = Date{1700000002.75};
  full.isTerminal = false;
  full.openInTerminal = true;
  full.isCommand = false;
  full.isShell = true;
  full.actions = std::vector<std::string>{};
  full.pendingEdit = ChatEditNote{"ce-1-abcd", "archive waits for Work to close", "busy"};
  for (const auto& style : {json::Style::wire(), json::Style::enginePretty()}) {
    auto bytes = json::encode(full, style);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(json::decode<SessionInfo>(*bytes).valueOr({}), full) << *bytes;
  }
  auto wire = *json::encode(full, json::Style::wire());
  EXPECT_NE(wire.find(R"("isTerminal":false)"), std::string::npos);
  EXPECT_NE(wire.find(R"("actions":[])"), std::string::npos);
  EXPECT_EQ(testing::keysOf(wire).size(), 22u);

  auto status = json::encode(full, json::Style::status());
  ASSERT_TRUE(status);
  EXPECT_EQ(
      json::decode<SessionInfo>(*status, json::DateForm::iso8601).valueOr({}).recordModifiedAt,
      Date{1700000002});
}

TEST(SessionInfo, DecodeFailures) {
  for (const char* key : requiredKeys) {
    EXPECT_FALSE(json::decode<SessionInfo>(testing::withoutKey(requiredOnly, key))) << key;
    EXPECT_FALSE(json::decode<SessionInfo>(testing::withValue(requiredOnly, key, "null"))) << key;
  }
  for (auto [key, value] : {std::pair{"model", "3"},
                            {"actions", R"(["rename",1])"},
                            {"actions", R"("rename")"},
                            {"pendingEdit", R"({"text":"t"})"},
                            {"isTerminal", R"("true")"},
                            {"priorCliSessionIds", R"([null])"},
                            {"lastActivityAt", R"("2024-01-01T00:00:00Z")"}}) {
    EXPECT_FALSE(json::decode<SessionInfo>(testing::withValue(requiredOnly, key, value)))
        << key << " " << value;
  }
  auto nullModel = json::decode<SessionInfo>(testing::withValue(requiredOnly, "model", "null"));
  ASSERT_TRUE(nullModel);
  EXPECT_FALSE(nullModel->model);
}

TEST(SessionInfo, TerminalChats) {
  struct Case {
    std::string profileId;
    std::optional<bool> isTerminal;
    bool terminal;
  } cases[] = {
      {"terminal", false, true},
      {"terminal", std::nullopt, true},
      {"terminal:claude-work", std::nullopt, true},
      {"terminal:", std::nullopt, true},
      {"terminalx", std::nullopt, false},
      {"terminal-work", std::nullopt, false},
      {"Terminal", std::nullopt, false},
      {"default", std::nullopt, false},
      {"default", true, true},
      {"work", false, false},
      {MacScope::scope("terminal", "mac2"), std::nullopt, true},
      {MacScope::scope("terminal:w", "mac2"), std::nullopt, true},
      {MacScope::scope("default", "mac2"), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SessionInfo info = desktopChat();
    info.profileId = c.profileId;
    info.isTerminal = c.isTerminal;
    EXPECT_EQ(info.isTerminalChat(), c.terminal) << c.profileId;
  }
}

TEST(SessionInfo, ChatActionsReadBack) {
  using A = ChatAction;
  struct Case {
    LeanOptional<std::vector<std::string>> actions;
    std::vector<ChatAction> expected;
  } cases[] = {
      {std::nullopt, {}},
      {std::vector<std::string>{}, {}},
      {std::vector<std::string>{"archive", "pin", "rename", "archive"},
       {A::archive, A::rename, A::archive}},
      {std::vector<std::string>{"Delete", "delete", "end", "remove", "unarchive", ""},
       {A::delete_, A::end, A::remove, A::unarchive}},
  };
  for (const auto& c : cases) {
    SessionInfo info = desktopChat();
    info.actions = c.actions;
    EXPECT_EQ(info.chatActions(), c.expected);
  }
}

TEST(SessionInfo, EqualityCoversEveryField) {
  SessionInfo a = desktopChat();
  SessionInfo b = a;
  EXPECT_EQ(a, b);
  b.recordModifiedAt = Date{1};
  EXPECT_NE(a, b);
  b = a;
  b.isShell = false;
  EXPECT_NE(a, b);
  b = a;
  b.pendingEdit = ChatEditNote{"ce", "t"};
  EXPECT_NE(a, b);
  EXPECT_EQ(SessionInfo{}.recordModifiedAt, Date::distantPast());
}

}  // namespace
}  // namespace nimbrel::session_info_test
