/*
 * Checks the status record of an account: its JSON form, which fields may be missing, how its
 * state is worked out and which chats it puts first. One offline account with its optional fields
 * empty serves as the base, both as a value and as exact bytes. The encoding tests compare the
 * two, and the decoding tests change one key of the bytes at a time, so a change to either
 * constant has to be matched in the other.
 */
#include "NimbrelProtocol/Models/AccountStatus.hpp"

#include <gtest/gtest.h>

#include "RecordTestSupport.hpp"

namespace nimbrel::account_status_test {
namespace {

using Activity = SessionStatus::Activity;

// The id, activity and time are the parts the tests vary; the profile and account are fixed and
// the transcript tail is empty.
SessionStatus chat(std::string id, Activity activity, double lastActivityAt) {
  SessionInfo info;
  info.id = std::move(id);
  info.profileId = "work";
  info.accountUuid = "acct/org";
  info.lastActivityAt = Date{lastActivityAt};
  return SessionStatus{std::move(info), activity, TranscriptTail{}, {}, 0, 0};
}

AccountStatus offlineAccount() {
  return AccountStatus{Profile{"work", "Work", Url::file("/home/a/Claude-Profiles/Work", true)},
                       {"work", "terminal"},
                       {},
                       std::nullopt,
                       false,
                       std::nullopt,
                       AccountState::offline,
                       std::nullopt,
                       std::nullopt,
                       LimitForecast{},
                       LimitForecast{},
                       0,
                       0,
                       0,
                       {},
                       RetryMode::cli};
}

// Keys come out in alphabetical order, slashes are escaped, and empty optional fields such as pid
// are left out instead of written as null. The directory URL also gains a closing slash.
const std::string offlineBytes =
    R"({"alsoOpenIn":[],"fiveHour":{"resetsFirst":false},"memberProfileIds":["work","terminal"],)"
    R"("profile":{"dataDir":"file:\/\/\/home\/a\/Claude-Profiles\/Work\/","id":"work","name":"Work"},)"
    R"("retryMode":"cli","running":false,"sessions":[],"state":"offline","tokens5h":0,"tokens7d":0,)"
    R"("tokensPerHourNow":0,"weekly":{"resetsFirst":false}})";

TEST(AccountStatus, WireFormWithoutOptionals) {
  auto bytes = json::encode(offlineAccount(), json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, offlineBytes);
  auto back = json::decode<AccountStatus>(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, offlineAccount());
  EXPECT_EQ(back->id(), "work");
}

TEST(AccountStatus, EveryFieldRoundTrips) {
  AccountStatus account = offlineAccount();
  account.accountUuid = "acct/org";
  account.alsoOpenIn = {"default"};
  account.memberProfileIds = {"work", "default", "terminal"};
  account.running = true;
  account.pid = 4242;
  account.limitKind = LimitKind::weekly;
  account.limitedUntil = Date{1700604800};
  account.state = AccountState::limited;
  account.fiveHour.percent = 42.5;
  account.tokens5h = 1.25;
  // Values like 1234567.1 and 0.2 have no exact binary form, so they show that numbers are written
  // with enough digits to read back equal.
  account.tokens7d = 1234567.1;
  account.tokensPerHourNow = 0.2;
  account.sessions = {chat("local_1", Activity::failed, 1700000000)};
  account.lastActiveAt = Date{1700000000};
  auto bytes = json::encode(account, json::Style::wire());
  ASSERT_TRUE(bytes);
  // The wire name differs from the enumerator: weekly is written as seven_day.
  EXPECT_NE(bytes->find(R"("limitKind":"seven_day")"), std::string::npos);
  // The comma is part of the match, so 4242.0 or a longer number would not pass.
  EXPECT_NE(bytes->find(R"("pid":4242,)"), std::string::npos);
  // The fallback differs from the account under test, so a failed decode can't pass as equal.
  EXPECT_EQ(json::decode<AccountStatus>(*bytes).valueOr(offlineAccount()), account);
  EXPECT_EQ(account.id(), "work");

  AccountStatus other = account;
  other.tokensPerHourNow = 0.3;
  EXPECT_NE(other, account);
}

TEST(AccountStatus, DecodeRules) {
  // None of these keys is in the base bytes. Adding them as null must give the same record as
  // leaving them out.
  for (const char* key : {"pid", "limitKind", "accountUuid", "limitedUntil", "lastActiveAt"}) {
    auto decoded = json::decode<AccountStatus>(testing::withValue(offlineBytes, key, "null"));
    ASSERT_TRUE(decoded) << key;
    EXPECT_EQ(*decoded, offlineAccount()) << key;
  }
  // A limit may be known without its end, so limitKind is valid without limitedUntil.
  auto limitedNoReset =
      json::decode<AccountStatus>(testing::withValue(offlineBytes, "limitKind", R"("five_hour")"));
  ASSERT_TRUE(limitedNoReset);
  EXPECT_EQ(limitedNoReset->limitKind, LimitKind::fiveHour);
  EXPECT_FALSE(limitedNoReset->limitedUntil);

  // These fields are required, and null is refused just like a missing key, even for the lists and
  // the zero counters.
  for (const char* key :
       {"profile", "memberProfileIds", "alsoOpenIn", "running", "state", "fiveHour", "weekly",
        "tokens5h", "tokens7d", "tokensPerHourNow", "sessions", "retryMode"}) {
    EXPECT_FALSE(json::decode<AccountStatus>(testing::withoutKey(offlineBytes, key))) << key;
    EXPECT_FALSE(json::decode<AccountStatus>(testing::withValue(offlineBytes, key, "null"))) << key;
  }
  // The names are matched by exact case and by wire form, so "Free" and the enumerator name
  // "fiveHour" both fail. A pid of 3000000000 is beyond the signed 32-bit maximum of 2147483647,
  // and one incomplete session fails the whole account.
  for (auto [key, value] : {std::pair{"state", R"("busy")"},
                            {"state", R"("Free")"},
                            {"limitKind", R"("weekly")"},
                            {"limitKind", R"("fiveHour")"},
                            {"retryMode", R"("UI")"},
                            {"pid", "3000000000"},
                            {"pid", "1.5"},
                            {"sessions", R"([{"activity":"idle"}])"}}) {
    EXPECT_FALSE(json::decode<AccountStatus>(testing::withValue(offlineBytes, key, value)))
        << key << " " << value;
  }
}

TEST(AccountStatus, StatePrecedence) {
  const std::vector<SessionStatus> working = {chat("a", Activity::idle, 1),
                                              chat("b", Activity::working, 2)};
  // Waiting and failed chats don't count as working, so this list leaves the state to the running
  // flag.
  const std::vector<SessionStatus> quiet = {chat("a", Activity::waiting, 1),
                                            chat("b", Activity::failed, 2)};
  struct Case {
    std::optional<LimitKind> limit;
    // The last row binds this reference to a temporary empty vector. Brace initialisation of the
    // array keeps that vector alive as long as the array itself.
    const std::vector<SessionStatus>& sessions;
    bool running;
    AccountState expected;
  } cases[] = {
      {LimitKind::fiveHour, working, true, AccountState::limited},
      {LimitKind::other, quiet, false, AccountState::limited},
      {std::nullopt, working, false, AccountState::working},
      {std::nullopt, working, true, AccountState::working},
      {std::nullopt, quiet, true, AccountState::free},
      {std::nullopt, quiet, false, AccountState::offline},
      {std::nullopt, {}, false, AccountState::offline},
  };
  // A limit wins over working chats, which win over the running flag. A working chat is enough
  // even when running is false; without one, the flag decides between free and offline.
  for (const auto& c : cases) {
    EXPECT_EQ(AccountStatus::stateFor(c.limit, c.sessions, c.running), c.expected);
  }
}

// Activity ranks first, in the order working, waiting, failed, idle, so waiting at time 1 comes
// before idle at 90. Within a group the newest leads, and the two ties at 50 keep their input
// order. A NaN time goes last, which needs special care because NaN compares false with everything
// and breaks a plain less-than sort. Of twelve chats ten are kept: idle-old at 10 and idle-nan
// drop out.
TEST(AccountStatus, MostRelevantChatsOrderAndCut) {
  std::vector<SessionStatus> chats = {
      chat("idle-old", Activity::idle, 10),
      chat("idle-new", Activity::idle, 90),
      chat("failed", Activity::failed, 5),
      chat("waiting", Activity::waiting, 1),
      chat("work-old", Activity::working, 20),
      chat("work-new", Activity::working, 80),
      chat("idle-tie-1", Activity::idle, 50),
      chat("idle-tie-2", Activity::idle, 50),
      chat("idle-nan", Activity::idle, std::nan("")),
      chat("idle-3", Activity::idle, 30),
      chat("idle-2", Activity::idle, 20),
      chat("idle-1", Activity::idle, 15),
  };
  std::vector<std::string> ids;
  for (const auto& s : AccountStatus::mostRelevant(chats)) ids.push_back(s.id());
  EXPECT_EQ(ids,
            (std::vector<std::string>{"work-new", "work-old", "waiting", "failed", "idle-new",
                                      "idle-tie-1", "idle-tie-2", "idle-3", "idle-2", "idle-1"}));
  EXPECT_EQ(AccountStatus::mostRelevant({}).size(), 0u);
}

}  // namespace
}  // namespace nimbrel::account_status_test
