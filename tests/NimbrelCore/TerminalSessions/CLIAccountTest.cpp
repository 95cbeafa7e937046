/*
 * Checks how the signed-in account is read from the CLI's JSON file, first from text, then from
 * disk, then through a cache that avoids parsing a large file again. Unusable input of whatever
 * kind yields no account and no error. The cache test is one long sequence: each step rewrites the
 * file and sets its time by hand, so the steps depend on the state left by the one before.
 */
#include "NimbrelCore/TerminalSessions/CLIAccount.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "NimbrelCore/CoreTestSupport.hpp"

namespace nimbrel::cli_account_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

CLIAccount account(std::string uuid, std::optional<std::string> org = std::nullopt,
                   std::optional<std::string> email = std::nullopt,
                   std::optional<std::string> orgName = std::nullopt) {
  return CLIAccount{std::move(uuid), std::move(org), std::move(email), std::move(orgName)};
}

TEST(CLIAccount, ReadsTheOauthAccountObject) {
  struct Case {
    std::string text;
    std::optional<CLIAccount> expected;
  };
  // The accountUuid decides: if it is missing, empty or not a string, there is no account. The
  // other fields fail one by one, so a number or null just leaves that field unset. An empty
  // organisation id or name also becomes nullopt, but an empty email stays an empty string.
  const Case cases[] = {
      {R"({"numStartups": 3, "oauthAccount": {"accountUuid": "acc-1",
          "organizationUuid": "org-1", "emailAddress": "me@example.com",
          "organizationName": "Team", "other": true}})",
       account("acc-1", "org-1", "me@example.com", "Team")},
      {R"({"oauthAccount": {"accountUuid": "acc-1", "organizationUuid": "",
          "emailAddress": "", "organizationName": ""}})",
       account("acc-1", std::nullopt, "")},
      {R"({"oauthAccount": {"accountUuid": "acc-1", "organizationUuid": 5,
          "emailAddress": 7, "organizationName": null}})",
       account("acc-1")},
      {R"({"oauthAccount": {"accountUuid": ""}})", std::nullopt},
      {R"({"oauthAccount": {"accountUuid": 12}})", std::nullopt},
      {R"({"oauthAccount": {"emailAddress": "me@example.com"}})", std::nullopt},
      {R"({"oauthAccount": "acc-1"})", std::nullopt},
      {R"({"oauthAccount": null})", std::nullopt},
      {R"({"userID": "x"})", std::nullopt},
      {R"([{"oauthAccount": {"accountUuid": "acc-1"}}])", std::nullopt},
      // Cut off half way through a rewrite.
      {R"({"oauthAccount": {"accountUuid": "acc-1"}, "projects": {"/a": {)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CLIAccount::parse(c.text), c.expected) << c.text;
}

TEST(CLIAccount, IdentityJoinsAccountAndOrganisation) {
  EXPECT_EQ(account("acc-1").identity(), "acc-1");
  EXPECT_EQ(account("acc-1", "org-9").identity(), "acc-1/org-9");
}

TEST(CLIAccount, MissingOrUnusableFilesHoldNoAccount) {
  ScratchFolder scratch;
  EXPECT_FALSE(CLIAccount::read(scratch / "missing.json"));
  fs::create_directories(scratch / "folder.json");
  EXPECT_FALSE(CLIAccount::read(scratch / "folder.json"));
  // Opening a FIFO for reading normally blocks until something opens it for writing, so a plain
  // open here would hang the test.
  ASSERT_EQ(::mkfifo((scratch / "fifo.json").c_str(), 0600), 0);
  EXPECT_FALSE(CLIAccount::read(scratch / "fifo.json")) << "must not wait for a writer";
}

// UTIME_OMIT leaves the access time alone and sets just the modification time. ASSERT_EQ needs a
// void function, and a failure leaves this helper, not the calling test.
void setTime(const fs::path& file, long seconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(AccountFileCache, ParsesAgainOnlyWhenSizeOrTimeChanged) {
  ScratchFolder scratch;
  const fs::path file = scratch / ".claude.json";
  // A large file such as a long-used ~/.claude.json.
  std::string filler = R"({"projects": {)";
  // Adds up to nearly 950 KB. The account is put after it, so a parser has to get through all the
  // projects first.
  for (int i = 0; i < 20000; ++i) {
    filler += "\"/p/" + std::to_string(i) + R"(": {"allowedTools": [], "history": []},)";
  }
  filler += R"("/last": {}}, )";
  putFile(file, filler + R"("oauthAccount": {"accountUuid": "acc-1"}})");
  setTime(file, 1700000000);

  AccountFileCache cache;
  EXPECT_EQ(cache.read(file), account("acc-1"));
  EXPECT_EQ(cache.read(file), account("acc-1"));
  EXPECT_EQ(cache.read(file), account("acc-1"));
  EXPECT_EQ(cache.parses(), 1);

  // Same size, new time.
  putFile(file, filler + R"("oauthAccount": {"accountUuid": "acc-2"}})");
  setTime(file, 1700000100);
  EXPECT_EQ(cache.read(file), account("acc-2"));
  EXPECT_EQ(cache.parses(), 2);

  // Same time, new size.
  putFile(file, filler + R"("oauthAccount": {"accountUuid": "acc-33"}})");
  setTime(file, 1700000100);
  EXPECT_EQ(cache.read(file), account("acc-33"));
  EXPECT_EQ(cache.parses(), 3);

  // Replaced by another file (a rename over it) with the same size and time.
  putFile(scratch / "next", filler + R"("oauthAccount": {"accountUuid": "acc-44"}})");
  setTime(scratch / "next", 1700000100);
  fs::rename(scratch / "next", file);
  EXPECT_EQ(cache.read(file), account("acc-44"));

  // What a fresh read gives, every time: gone, unreadable, broken.
  fs::remove(file);
  EXPECT_FALSE(cache.read(file));
  putFile(file, filler + R"("oauthAccount": {"accountUuid": "acc-44"}})");
  setTime(file, 1700000100);
  // Root can read a file whatever its mode, so the check would fail there.
  if (::geteuid() != 0) {
    ::chmod(file.c_str(), 0);
    EXPECT_FALSE(cache.read(file));
    ::chmod(file.c_str(), 0600);
  }
  putFile(file, "{\"oauthAccount\": ");
  EXPECT_FALSE(cache.read(file));
  // Reading the broken file a second time must not bring back the account cached earlier.
  EXPECT_FALSE(cache.read(file));
}

}  // namespace
}  // namespace nimbrel::cli_account_test
