#include "NimbrelProtocol/LiveSync/LiveLimits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel::live_limits_test {
namespace {

using Row = LiveLimits::Account;

AccountStatus accountOf(const std::string& id, AccountState state, std::optional<double> five,
                        bool running = true) {
  AccountStatus account;
  account.profile.id = id;
  account.profile.name = id;
  account.memberProfileIds = {id};
  account.state = state;
  account.running = running;
  account.fiveHour.percent = five;
  return account;
}

PendingPrompt questionPrompt(const std::string& id, const std::string& chat, double at) {
  PendingPrompt prompt;
  prompt.id = id;
  prompt.chatId = chat;
  prompt.profileId = "a";
  prompt.kind = PendingPrompt::Kind::question;
  prompt.toolName = "AskUserQuestion";
  prompt.summary = "Which one?";
  prompt.viewOnly = false;
  prompt.at = Date{at};
  PromptQuestion question;
  question.question = std::string(600, 'q');
  question.options = {{"Yes", std::nullopt}, {"No", std::nullopt}};
  prompt.questions = std::vector<PromptQuestion>{question};
  return prompt;
}

TEST(LiveLimitsSplit, NamesGiveTitleAndOrganisation) {
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases{
      {"Work (Acme)", "Work", "Acme"},
      {"Work (Old) (Acme)", "Work (Old)", "Acme"},
      {"me@example.com", "example.com", std::nullopt},
      {"me@example.com (Acme)", "example.com", "Acme"},
      {"(Acme)", "(Acme)", "Acme"},
      {"me@", "me@", std::nullopt},
      {"Work)", "Work)", std::nullopt},
      {" \tWork\u3000 (Acme)", "Work", "Acme"},
  };
  for (const auto& [name, title, org] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LiveLimits::split(name), (LiveLimits::Split{title, org}));
  }
}

TEST(LiveLimitsRows, KeepScoresRankStateBeforePressure) {
  const std::vector<Row> rows{
      {"free", "f", {}, AccountState::free, 100, {}, {}, {}, {}, 0},
      {"offline", "o", {}, AccountState::offline, 100, {}, {}, {}, {}, 0},
      {"working", "w", {}, AccountState::working, 90, {}, {}, {}, {}, 0},
      {"limited", "l", {}, AccountState::limited, 10, {}, {}, {}, {}, 0},
  };
  auto ids = [](const std::vector<Row>& kept) {
    std::vector<std::string> out;
    for (const auto& row : kept) out.push_back(row.id);
    return out;
  };
  EXPECT_EQ(ids(LiveLimits::keeping(2, rows)), (std::vector<std::string>{"working", "limited"}));
  // An offline account at 100 % scores -500 + 100 = -400, below a free one at 100 % (100).
  EXPECT_EQ(ids(LiveLimits::keeping(3, rows)),
            (std::vector<std::string>{"free", "working", "limited"}));
  EXPECT_EQ(ids(LiveLimits::keeping(9, rows)).size(), 4u);
}

TEST(LiveLimitsFromSnapshot, NineAccountsKeepTheEightThatMatterMost) {
  Snapshot snapshot;
  snapshot.at = Date{1000};
  for (int i = 0; i < 9; ++i) {
    snapshot.accounts.push_back(accountOf("p" + std::to_string(i), AccountState::free, 10.0 * i));
  }
  const LiveLimits content = LiveLimits::from(snapshot);
  ASSERT_EQ(content.accounts.size(), 8u);
  EXPECT_EQ(content.hidden, 1);
  for (const auto& row : content.accounts) EXPECT_NE(row.id, "p0");  // the lowest score goes

  snapshot.accounts.pop_back();
  EXPECT_EQ(LiveLimits::from(snapshot).hidden, 0);
  EXPECT_FALSE(LiveLimits::from(Snapshot{}).headline());
}

TEST(LiveLimitsFromSnapshot, RowsRoundAndOfflineAccountsKeepTheirLimit) {
  Snapshot snapshot;
  snapshot.at = Date{1000.4};
  auto limited = accountOf("a", AccountState::limited, 49.5, false);
  limited.limitedUntil = Date{5000.5};
  limited.weekly.percent = 49.4;
  limited.fiveHour.resetsAt = Date{1000.5};
  auto odd = accountOf("b", AccountState::working, std::numeric_limits<double>::quiet_NaN());
  odd.weekly.percent = 1e30;
  odd.weekly.resetsAt = Date{std::numeric_limits<double>::infinity()};
  odd.limitedUntil = Date{9};  // not limited: not shown
  snapshot.accounts = {limited, odd};

  const LiveLimits content = LiveLimits::from(snapshot);
  ASSERT_EQ(content.accounts.size(), 2u);
  const Row& a = content.accounts[0].id == "a" ? content.accounts[0] : content.accounts[1];
  const Row& b = content.accounts[0].id == "a" ? content.accounts[1] : content.accounts[0];
  EXPECT_EQ(a.state, AccountState::offline);
  EXPECT_EQ(a.five, 50);
  EXPECT_EQ(a.week, 49);
  EXPECT_EQ(a.fiveResets, 1001);
  EXPECT_EQ(a.limitedUntil, 5001);
  EXPECT_FALSE(content.anyLimited());
  EXPECT_EQ(b.five, std::nullopt);
  EXPECT_EQ(b.week, std::nullopt);
  EXPECT_EQ(b.weekResets, std::nullopt);
  EXPECT_EQ(b.limitedUntil, std::nullopt);
  EXPECT_EQ(content.updated, 1000);
  EXPECT_TRUE(json::encode(content, json::Style::wire()).ok());
}

TEST(LiveLimitsHeadline, LimitedRowsByEndTimeThenPressure) {
  LiveLimits content;
  content.accounts = {{"a", "a", {}, AccountState::free, 70, {}, {}, {}, {}, 0},
                      {"b", "b", {}, AccountState::free, 20, 70, {}, {}, {}, 0}};
  EXPECT_EQ(content.headline()->id, "a");
  content.accounts.push_back({"c", "c", {}, AccountState::limited, {}, {}, {}, {}, {}, 0});
  EXPECT_EQ(content.headline()->id, "c");
  content.accounts.push_back({"d", "d", {}, AccountState::limited, {}, {}, {}, {}, 300, 0});
  content.accounts.push_back({"e", "e", {}, AccountState::limited, {}, {}, {}, {}, 200, 0});
  EXPECT_EQ(content.headline()->id, "e");
}

TEST(LiveLimitsFitting, ShedsQuestionsThenRowsThenAsks) {
  Snapshot snapshot;
  snapshot.at = Date{1000};
  for (int i = 0; i < 6; ++i) {
    snapshot.accounts.push_back(accountOf("p" + std::to_string(i), AccountState::free, i));
  }
  snapshot.prompts = {questionPrompt("q1", "c1", 1), questionPrompt("q2", "c2", 2),
                      questionPrompt("q3", "c3", 3)};
  const LiveLimits built = LiveLimits::from(snapshot);  // 1,800 bytes of questions fit 3,200
  ASSERT_TRUE(built.asks);
  ASSERT_EQ(built.asks->size(), 3u);
  EXPECT_TRUE((*built.asks)[0].question);
  EXPECT_EQ(built.fitted(LiveLimits::maxStateBytes), built);

  const LiveLimits some = built.fitted(built.encodedSize() - 100);
  EXPECT_TRUE((*some.asks)[0].question);
  EXPECT_TRUE((*some.asks)[1].question);
  EXPECT_FALSE((*some.asks)[2].question);  // dropped from the last ask backwards
  EXPECT_EQ(some.accounts.size(), 6u);

  const LiveLimits none = built.fitted(0);
  EXPECT_FALSE(none.asks);
  EXPECT_EQ(none.accounts.size(), 4u);
  EXPECT_EQ(none.hidden + static_cast<std::int64_t>(none.accounts.size()), 6);
  EXPECT_EQ(none.prompts, 3);
}

TEST(LiveLimitsChanges, OfflineAnsweredAndComparable) {
  LiveLimits content;
  content.updated = 77;
  content.prompts = 1;
  content.asks = std::vector<LiveAsk>{{"p1", "c", "t", "a", "s", LiveAsk::Kind::open, {}, {}}};
  const LiveLimits asleep = content.goingOffline(LiveLimits::Offline::sleep);
  EXPECT_TRUE(asleep.disconnected());
  EXPECT_EQ(asleep.connected, false);
  EXPECT_EQ(asleep.offline, "sleep");
  EXPECT_EQ(asleep.updated, 77);
  EXPECT_FALSE(content.disconnected());

  EXPECT_EQ(content.answered("other"), content);
  const LiveLimits answered = content.answered("p1");
  EXPECT_FALSE(answered.asks);
  EXPECT_EQ(answered.prompts, 0);
  LiveLimits zero = content;
  zero.prompts = 0;
  EXPECT_EQ(zero.answered("p1").prompts, 0);

  LiveLimits later = content;
  later.updated = 99;
  EXPECT_NE(later, content);
  EXPECT_EQ(later.comparable(), content.comparable());
}

TEST(LiveLimitsJson, WholeSecondsAndOptionalKeysLeftOut) {
  LiveLimits content;
  content.accounts = {{"a", "Work", "Acme", AccountState::working, 42, {}, 1001, {}, {}, 2}};
  content.updated = 1000;
  const auto text = json::encode(content, json::Style::wire());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      *text,
      R"({"accounts":[{"five":42,"fiveResets":1001,"id":"a","name":"Work","org":"Acme",)"
      R"("state":"working","working":2}],"hidden":0,"prompts":0,"updated":1000,"working":0})");
  EXPECT_EQ(json::decode<LiveLimits>(*text).value(), content);
  EXPECT_FALSE(json::decode<LiveLimits>(R"({"accounts":[],"hidden":0,"prompts":0})").ok());
}

}  // namespace
}  // namespace nimbrel::live_limits_test
