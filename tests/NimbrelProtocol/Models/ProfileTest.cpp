/*
 * Checks how a Profile recognises terminal and default ids, and how it is written to and read from
 * JSON. Ids are tried both plain and scoped to a Mac, since a scope must not change what the id
 * means. The JSON tests fix the key order and the form of the directory URLs, and show which
 * fields may be absent.
 */
#include "NimbrelProtocol/Models/Profile.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Models/MacScope.hpp"

namespace nimbrel::profile_test {
namespace {

// Takes the key first, while MacScope::scope takes the id first.
const std::string scoped(const std::string& key, const std::string& id) {
  return MacScope::scope(id, key);
}

// A terminal id is exactly "terminal" or starts with "terminal:", so "terminalx" is not one. Case
// matters for both kinds of id.
TEST(Profile, TerminalAndDefaultIds) {
  struct Case {
    std::string id;
    bool terminal;
    bool isDefault;
  } cases[] = {
      {"terminal", true, false},
      {"terminal:", true, false},
      {"terminal:work", true, false},
      {"terminalx", false, false},
      {"Terminal", false, false},
      {"default", false, true},
      {"Default", false, false},
      {"work", false, false},
      {scoped("mac2", "terminal"), true, false},
      {scoped("mac2", "default"), false, true},
  };
  for (const auto& c : cases) {
    Profile profile{c.id, "n", Url::file("/x", true), std::nullopt};
    EXPECT_EQ(Profile::isTerminalId(c.id), c.terminal) << c.id;
    EXPECT_EQ(profile.isTerminal(), c.terminal) << c.id;
    EXPECT_EQ(profile.isDefault(), c.isDefault) << c.id;
  }
}

TEST(Profile, WireFormKeepsKeyOrderAndLeavesOutNothing) {
  Profile withLauncher{"default", "Claude", Url::file("/home/a/.config/Claude", true),
                       Url::file("/opt/Claude.app", true)};
  auto bytes = json::encode(withLauncher, json::Style::wire());
  ASSERT_TRUE(bytes);
  // The paths are given without a final slash, but as directories, so their URLs end in one.
  EXPECT_EQ(*bytes, R"({"dataDir":"file:\/\/\/home\/a\/.config\/Claude\/","id":"default",)"
                    R"("launcherApp":"file:\/\/\/opt\/Claude.app\/","name":"Claude"})");
  EXPECT_EQ(json::decode<Profile>(*bytes).valueOr({}), withLauncher);

  Profile plain{"terminal", "Terminal", Url::file("/home/a/.claude", true), std::nullopt};
  auto plainBytes = json::encode(plain, json::Style::wire());
  ASSERT_TRUE(plainBytes);
  EXPECT_EQ(plainBytes->find("launcherApp"), std::string::npos);
  EXPECT_EQ(json::decode<Profile>(*plainBytes).valueOr({}), plain);
}

TEST(Profile, RequiredFieldsAndUrls) {
  EXPECT_FALSE(json::decode<Profile>(R"({"id":"a","name":"b"})"));
  EXPECT_FALSE(json::decode<Profile>(R"({"id":"a","name":"b","dataDir":null})"));
  // A text that is no URL fails the whole profile, just as a missing or null dataDir does.
  EXPECT_FALSE(json::decode<Profile>(R"({"id":"a","name":"b","dataDir":"not a url"})"));
  auto ok =
      json::decode<Profile>(R"({"id":"a","name":"b","dataDir":"file:///x/","launcherApp":null})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->launcherApp);
}

}  // namespace
}  // namespace nimbrel::profile_test
