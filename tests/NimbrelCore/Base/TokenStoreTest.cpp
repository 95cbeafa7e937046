/*
 * Checks when the token store asks the secret store below it and when it answers from memory. Most
 * tests use a fake that counts reads and can be told what to answer or to fail writes; the last
 * one goes through real files. Saving or removing a token has to drop what was remembered, or a
 * stale answer would be given.
 */
#include "NimbrelCore/Base/TokenStore.hpp"

#include <gtest/gtest.h>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "Platform/FakeSecretStore.hpp"

namespace nimbrel::token_store_test {
namespace {

using Kind = SecretRead::Kind;

struct Fixture {
  std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
  // Must stay below the secret store: members are built in the order they are declared, and this
  // one is built from it.
  TokenStore tokens;
  explicit Fixture(bool sideBySide = false) : tokens(secrets, sideBySide) {}
};

TEST(TokenStore, FoundTokenIsReadOnceThenRemembered) {
  Fixture f;
  ASSERT_TRUE(f.tokens.set("tok-1", "default"));
  EXPECT_EQ(f.secrets->item("nimbrel", "default"), "tok-1");
  EXPECT_EQ(f.tokens.get("default"), "tok-1");
  EXPECT_EQ(f.tokens.get("default"), "tok-1");
  // Saving does not fill the memory: the first get reads the store and the second does not, which
  // makes one read.
  EXPECT_EQ(f.secrets->reads(), 1);
  EXPECT_TRUE(f.tokens.has("default"));

  ASSERT_TRUE(f.tokens.set("tok-2", "default"));
  EXPECT_EQ(f.tokens.get("default"), "tok-2");
  // The second save dropped the remembered "tok-1", so one more read was needed.
  EXPECT_EQ(f.secrets->reads(), 2);

  f.tokens.remove("default");
  EXPECT_FALSE(f.secrets->item("nimbrel", "default"));
  EXPECT_EQ(f.tokens.get("default"), std::nullopt);
  EXPECT_FALSE(f.tokens.has("default"));
}

// None of these answers yields a token, yet they differ in what a second get does. A refusal or
// unusable bytes are remembered, for one read in total; a missing item or a failed read is tried
// again, for two.
TEST(TokenStore, WhichAnswersAreRemembered) {
  struct Case {
    SecretRead answer;
    bool remembered;
    bool denied;
  } cases[] = {
      {SecretRead::denied(EACCES), true, true},
      {SecretRead::found("\xff\xfe not text"), true, false},
      {SecretRead::notFound(), false, false},
      {SecretRead::failed(EIO), false, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.secrets->answerReads("nimbrel", "work", c.answer);
    EXPECT_EQ(f.tokens.get("work"), std::nullopt);
    EXPECT_EQ(f.tokens.get("work"), std::nullopt);
    // Counted before readItem is called below, so that it covers the two gets alone.
    EXPECT_EQ(f.secrets->reads(), c.remembered ? 1 : 2) << int(c.answer.kind);
    EXPECT_EQ(f.tokens.wasDenied("work"), c.denied) << int(c.answer.kind);
    EXPECT_EQ(f.tokens.memo().answer("work").has_value(), c.remembered);
    // The store's own answer can still be had where get gives just an empty value.
    EXPECT_EQ(f.tokens.readItem("work"), c.answer);
  }
}

TEST(TokenStore, SettingATokenClearsARefusal) {
  Fixture f;
  f.secrets->answerReads("nimbrel", "work", SecretRead::denied(EACCES));
  EXPECT_EQ(f.tokens.get("work"), std::nullopt);
  EXPECT_TRUE(f.tokens.wasDenied("work"));
  ASSERT_TRUE(f.tokens.set("tok", "work"));
  EXPECT_FALSE(f.tokens.wasDenied("work"));
  EXPECT_FALSE(f.tokens.wasDenied("never-asked"));
}

TEST(TokenStore, SideBySideNeverReadsButStillWrites) {
  Fixture f(true);
  ASSERT_TRUE(f.tokens.set("tok", "default"));
  EXPECT_EQ(f.tokens.get("default"), std::nullopt);
  EXPECT_FALSE(f.tokens.has("default"));
  // No read took place, so the empty answer comes from not asking: the store does hold the token.
  EXPECT_EQ(f.secrets->reads(), 0);
  EXPECT_EQ(f.secrets->item("nimbrel", "default"), "tok");
}

TEST(TokenStore, FailedSaveIsReported) {
  Fixture f;
  f.secrets->failWrites(Error{"Couldn't save the token."});
  Status saved = f.tokens.set("tok", "default");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Couldn't save the token.");
}

TEST(TokenStore, OverFilesInTheSecretsFolder) {
  core_test::ScratchFolder scratch;
  TokenStore tokens(std::make_shared<FileSecretStore>(scratch / "secrets"), false);
  ASSERT_TRUE(tokens.set("tok", "terminal:work"));
  EXPECT_EQ(tokens.get("terminal:work"), "tok");
  // The colon in the account becomes %3A in the file name, and the file is open to its owner
  // alone.
  EXPECT_EQ(core_test::permissionsOf(scratch / "secrets/nimbrel@terminal%3Awork"), 0600u);
}

}  // namespace
}  // namespace nimbrel::token_store_test
