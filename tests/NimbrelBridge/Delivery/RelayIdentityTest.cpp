/*
 * Checks how a relay identity is loaded from a JSON file or created when there is none, and which
 * failures set the file aside and which leave the disk alone. The fixture gives each of its tests
 * a scratch folder, and its load() passes in the random source and the time. That lets a test
 * predict the name of a set-aside file, and lets another call loadOrCreate itself with a generator
 * that fails. The last two tests need no file at all.
 */
#include "NimbrelBridge/Delivery/RelayIdentity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "NimbrelProtocol/Relay/Base64.hpp"
#include "Platform/FilesTestSupport.hpp"
#include "Platform/SecureRandom.hpp"

namespace nimbrel::relay_identity_test {
namespace {

using bridge::RelayIdentity;
using files_test::contentOf;
using files_test::namesIn;
using files_test::permissionsOf;
using files_test::putFile;

// Ends up as the suffix of a set-aside file, relay.json.corrupt-1700000123, so it has to be a
// whole number of seconds that matches the names below.
constexpr double kNow = 1'700'000'123;

class RelayIdentityTest : public ::testing::Test {
 protected:
  files_test::ScratchFolder folder;
  // Members are initialized in the order they are declared, so folder must stay above this line.
  std::filesystem::path file = folder.path() / "relay.json";

  Expected<RelayIdentity> load() {
    return RelayIdentity::loadOrCreate(file, fillSecureRandom, kNow);
  }
};

TEST_F(RelayIdentityTest, FirstRunMakesTheFileAndTheSecondReturnsItUntouched) {
  auto first = load();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(permissionsOf(file) & 0777, 0600u);
  // Base32 carries 5 bits a character: 26 characters are what 16 bytes need without padding (128 /
  // 5 = 25.6, rounded up).
  EXPECT_EQ(first->macId.size(), 26u);
  EXPECT_EQ(first->macId.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  // Likewise 43 characters of base64 hold 32 bytes without padding (256 / 6 = 42.7, rounded up);
  // the next check rules out the padding and the two characters that URLs treat specially.
  EXPECT_EQ(first->macSecret.size(), 43u);
  EXPECT_EQ(first->macSecret.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(relay::base64Decode(first->staticKey).value_or("").size(), 32u);

  const std::string bytes = contentOf(file);
  auto second = load();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // Comparing the bytes, not just the values, also catches a second load that rewrites the same
  // identity in another layout.
  EXPECT_EQ(contentOf(file), bytes);

  auto info = first->info("wss://relay.example/");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->url, "wss://relay.example/");
  EXPECT_EQ(info->macId, first->macId);
  // The phone gets the public half, derived from the private key in staticKey. Its 32 bytes make
  // 44 characters with padding.
  EXPECT_EQ(info->macKey, relay::base64Encode(*first->privateKey()->publicKey()));
  EXPECT_EQ(info->macKey.size(), 44u);
}

TEST_F(RelayIdentityTest, AnUnknownMemberStillLoads) {
  const RelayIdentity kept{"aaaaaaaaaaaaaaaaaaaaaaaaaa", "s",
                           relay::base64Encode(std::string(32, 'k'))};
  putFile(file, R"({"extra":1,"staticKey":")" + kept.staticKey +
                    R"(","macSecret":"s","macId":"aaaaaaaaaaaaaaaaaaaaaaaaaa"})");
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, kept);
}

TEST_F(RelayIdentityTest, UndecodableFilesAreSetAsideBeforeANewIdentityIsWritten) {
  // Each text gets one step further than the one before: no JSON, a member missing, a key that is
  // not base64, and a key that decodes but is 31 bytes long instead of 32.
  for (const std::string& bad :
       {std::string("not json"), std::string(R"({"macId":"a","macSecret":"b"})"),
        std::string(R"({"macId":"a","macSecret":"b","staticKey":"%%%"})"),
        R"({"macId":"a","macSecret":"b","staticKey":")" +
            relay::base64Encode(std::string(31, 'k')) + R"("})"}) {
    putFile(file, bad);
    auto made = load();
    ASSERT_TRUE(made) << bad;
    EXPECT_NE(made->macId, "a");
    const auto names = namesIn(folder.path());
    ASSERT_TRUE(std::find(names.begin(), names.end(), "relay.json.corrupt-1700000123") !=
                names.end());
    EXPECT_EQ(contentOf(folder.path() / "relay.json.corrupt-1700000123"), bad);
    // The clock stands still, so the next round would use the same name; without this, the check
    // could find the file left by this round.
    std::filesystem::remove(folder.path() / "relay.json.corrupt-1700000123");
  }
}

TEST_F(RelayIdentityTest, UnreadableFileOrFailingGeneratorWritesNothing) {
  // A file that can't be read may still hold a good identity, so it must be neither set aside nor
  // replaced.
  std::filesystem::create_directory(file);  // reading a folder fails with something else
  EXPECT_FALSE(load());
  EXPECT_TRUE(std::filesystem::is_directory(file));
  std::filesystem::remove(file);

  // With the folder gone the file is simply missing, so a new identity is due and the generator is
  // asked; its error must come through unchanged.
  auto failing = [](std::span<unsigned char>) -> Status { return Error{"no randomness"}; };
  auto made = RelayIdentity::loadOrCreate(file, failing, kNow);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "no randomness");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(RelayIdentityBase32, BitGrouping) {
  EXPECT_EQ(RelayIdentity::base32(""), "");
  // Eight one bits split into 11111 and 111, filled up with zeros to 11100: 31 is '7' and 28 is
  // '4'. Five bytes, as in the next line, fill 8 characters exactly.
  EXPECT_EQ(RelayIdentity::base32("\xFF"), "74");
  EXPECT_EQ(RelayIdentity::base32("abcde").size(), 8u);
  EXPECT_EQ(RelayIdentity::base32("foobar"), "mzxw6ytboi");  // RFC 4648, lower case
  EXPECT_EQ(RelayIdentity::base32(std::string(32, '\0')).size(), 52u);
}

TEST(RelayIdentityInfo, BrokenKeyGivesNothing) {
  // The key is valid base64 but decodes to 3 bytes, so there is no public key to hand out.
  const RelayIdentity broken{"id", "secret", "nope"};
  EXPECT_FALSE(broken.info("wss://r"));
}

}  // namespace
}  // namespace nimbrel::relay_identity_test
