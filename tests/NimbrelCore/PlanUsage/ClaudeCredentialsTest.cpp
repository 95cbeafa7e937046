#include "NimbrelCore/PlanUsage/ClaudeCredentials.hpp"

#include <gtest/gtest.h>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/PlanUsage/UsageLoginPolicy.hpp"

namespace nimbrel::claude_credentials_test {
namespace {

using core_test::putFile;
using core_test::ScratchFolder;

std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

TEST(ClaudeCredentials, ParsesTheStoredLogin) {
  auto login = ClaudeCredentials::parse(
      R"({"claudeAiOauth": {"accessToken": "sk-1", "expiresAt": 1715680800000,
          "scopes": ["user:inference", "user:profile"]}})");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->accessToken, "sk-1");
  EXPECT_EQ(login->expiresAt, Date{1715680800});  // milliseconds read as such
  EXPECT_EQ(login->scopes, (std::vector<std::string>{"user:inference", "user:profile"}));

  auto oneScope = ClaudeCredentials::parse(
      R"({"claudeAiOauth": {"accessToken": "sk-1", "expiresAt": "soon", "scopes": "user:profile"}})");
  ASSERT_TRUE(oneScope);
  EXPECT_FALSE(oneScope->scopes);
  EXPECT_FALSE(oneScope->expiresAt);

  auto mixed = ClaudeCredentials::parse(
      R"({"claudeAiOauth": {"accessToken": "sk-1", "scopes": ["user:profile", 3]}})");
  ASSERT_TRUE(mixed);
  EXPECT_FALSE(mixed->scopes);
}

TEST(ClaudeCredentials, HexadecimalLogins) {
  const std::string json = R"({"claudeAiOauth": {"accessToken": "sk-hex"}})";
  auto login = ClaudeCredentials::parse(hexOf(json) + "\n");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->accessToken, "sk-hex");
  auto upper = ClaudeCredentials::parse("  7B7D\r\n");  // "{}" in capitals
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error(),
            UsageFetchError::noLogin(
                "Claude Code's login has no claude.ai OAuth token (API key login?)"));

  EXPECT_EQ(ClaudeCredentials::hex("7b7d"), std::string("{}"));
  EXPECT_FALSE(ClaudeCredentials::hex("7b7"));   // odd length
  EXPECT_FALSE(ClaudeCredentials::hex("7b"));    // fewer than 4 characters
  EXPECT_FALSE(ClaudeCredentials::hex("7b7g"));  // not hexadecimal
  const auto notJson = UsageFetchError::badPayload("Claude Code's login isn't JSON");
  EXPECT_EQ(ClaudeCredentials::parse(hexOf(json).substr(1)).error(), notJson);
  EXPECT_EQ(ClaudeCredentials::parse("7b").error(), notJson);
  EXPECT_EQ(ClaudeCredentials::parse("not json").error(), notJson);
  EXPECT_EQ(ClaudeCredentials::parse("[1]").error(), notJson);
  EXPECT_EQ(ClaudeCredentials::parse("").error(), notJson);
}

TEST(ClaudeCredentials, LoginsWithoutAToken) {
  struct Case {
    const char* json;
    UsageFetchError error;
  } cases[] = {
      {R"({"claudeAiOauth": {"accessToken": ""}, "keychainOverflow": true})",
       UsageFetchError::sealedLogin()},
      {R"({"keychainOverflow": null})", UsageFetchError::sealedLogin()},
      {R"({"claudeAiOauth": {"accessToken": ""}})",
       UsageFetchError::noLogin("Claude Code's login has no access token")},
      {R"({"claudeAiOauth": {"accessToken": 5}})",
       UsageFetchError::noLogin("Claude Code's login has no access token")},
      {R"({"claudeAiOauth": "x"})",
       UsageFetchError::noLogin(
           "Claude Code's login has no claude.ai OAuth token (API key login?)")},
      {R"({"primaryApiKey": "sk-ant"})",
       UsageFetchError::noLogin(
           "Claude Code's login has no claude.ai OAuth token (API key login?)")},
  };
  for (const auto& c : cases) {
    auto login = ClaudeCredentials::parse(c.json);
    ASSERT_FALSE(login) << c.json;
    EXPECT_EQ(login.error(), c.error) << c.json;
  }
}

TEST(ClaudeCredentials, ReadsTheCredentialsFileOfTheDirectory) {
  ScratchFolder scratch;
  std::filesystem::create_directories(scratch / "home/.claude-work");
  CLIConfigDir dir(scratch / "home/.claude-work", false, scratch / "home", std::nullopt);
  auto missing = ClaudeCredentials::readFile(dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), UsageFetchError::noLogin("no .credentials.json in claude-work"));

  putFile(scratch / "home/.claude-work/.credentials.json",
          R"({"claudeAiOauth": {"accessToken": "sk-file"}})");
  auto login = ClaudeCredentials::readFile(dir);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->accessToken, "sk-file");

  std::filesystem::create_directories(scratch / "home/.claude/.credentials.json");
  CLIConfigDir home(scratch / "home/.claude", true, scratch / "home", std::nullopt);
  EXPECT_EQ(ClaudeCredentials::readFile(home).error(),
            UsageFetchError::noLogin("no .credentials.json in claude"));
}

TEST(ClaudeCredentials, TheKeychainSourceSaysThereIsNone) {
  ScratchFolder scratch;
  CLIConfigDir dir(scratch / ".claude", true, scratch.path(), std::nullopt);
  auto login = ClaudeCredentials::readKeychain(dir);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().kind(), UsageFetchError::Kind::noLogin);
  EXPECT_NE(login.error().text().find(".credentials.json"), std::string::npos);
}

TEST(OAuthToken, ExpiresSixtySecondsEarly) {
  const Date t{1715680800};
  EXPECT_TRUE((OAuthToken{"x", t + 60, std::nullopt}).isExpired(t));
  EXPECT_FALSE((OAuthToken{"x", t + 61, std::nullopt}).isExpired(t));
  EXPECT_FALSE((OAuthToken{"x", std::nullopt, std::nullopt}).isExpired(t));
}

TEST(UsageLoginPolicy, Steps) {
  using UsageLoginPolicy::Step;
  using UsageLoginPolicy::Trigger;
  const Date now{1715680800};
  const OAuthToken forever{"x", std::nullopt, std::nullopt};
  const OAuthToken soon{"x", now + 30, std::nullopt};
  struct Case {
    UsageAccess access;
    Trigger trigger;
    std::optional<OAuthToken> held;
    bool sideBySide;
    std::vector<Step> steps;
  } cases[] = {
      {UsageAccess::off, Trigger::userAction, forever, false, {Step::off}},
      {UsageAccess::onRequest, Trigger::poll, forever, false, {Step::useHeld}},
      {UsageAccess::onRequest, Trigger::userAction, forever, false, {Step::useHeld}},
      {UsageAccess::onRequest, Trigger::poll, soon, false, {Step::readFile}},
      {UsageAccess::onRequest, Trigger::poll, std::nullopt, false, {Step::readFile}},
      {UsageAccess::onRequest, Trigger::userAction, std::nullopt, true, {Step::readFile}},
      // No keychain on this system: the person's request reads the credentials file alone.
      {UsageAccess::onRequest, Trigger::userAction, soon, false, {Step::readFile}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UsageLoginPolicy::steps(c.access, c.trigger, c.held, now, c.sideBySide), c.steps);
  }
}

}  // namespace
}  // namespace nimbrel::claude_credentials_test
