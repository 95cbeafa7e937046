#include "NimbrelProtocol/Models/Snapshot.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "RecordTestSupport.hpp"
#include "SnapshotFixtures.hpp"

namespace nimbrel::snapshot_test {
namespace {

using namespace nimbrel::testing;

std::string wireOf(const Snapshot& snapshot) {
  auto bytes = json::encode(snapshot, json::Style::wire());
  EXPECT_TRUE(bytes) << bytes.error().message;
  return bytes.valueOr("");
}

// The text with `bad` appended to the top-level array under `key`.
std::string withBadEntry(std::string_view text, const std::string& key, std::string_view bad) {
  auto object = nlohmann::json::parse(text);
  object[key].push_back(nlohmann::json::parse(bad));
  return object.dump();
}

TEST(Snapshot, OnlyTheFirstFiveKeysAreRequired) {
  auto minimal = json::decode<Snapshot>(
      R"({"at":0,"accounts":[],"queue":[],"engineOwner":false,"scanning":false})");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_EQ(*minimal, emptySnapshot(0));

  for (const std::string key : {"at", "accounts", "queue", "engineOwner", "scanning"}) {
    const std::string full = wireOf(populatedSnapshot());
    EXPECT_FALSE(json::decode<Snapshot>(withoutKey(full, key))) << "missing " << key;
    EXPECT_FALSE(json::decode<Snapshot>(withValue(full, key, "null"))) << "null " << key;
  }
}

TEST(Snapshot, LaterFieldsReadLenientlyEachInItsOwnWay) {
  using Expect = std::function<void(Snapshot&)>;  // what the field reads as; empty: decode fails
  const Expect fails;
  struct Case {
    std::string key;
    std::string value;  // JSON text; "drop" removes the key, "+bad" appends a bad entry
    Expect expect;
  } cases[] = {
      // Missing or null reads as empty; a present bad value fails the whole snapshot.
      {"moves", "drop", [](Snapshot& s) { s.moves.clear(); }},
      {"moves", "null", [](Snapshot& s) { s.moves.clear(); }},
      {"moves", "3", fails},
      {"locations", "null", [](Snapshot& s) { s.locations.clear(); }},
      {"locations", "\"x\"", fails},
      {"profiles", "drop", [](Snapshot& s) { s.profiles.clear(); }},
      {"profiles", "+bad", fails},
      {"prompts", "null", [](Snapshot& s) { s.prompts.clear(); }},
      {"prompts", "+bad", fails},
      {"replies", "drop", [](Snapshot& s) { s.replies.clear(); }},
      {"replies", "+bad", fails},
      {"systemLevel", "drop", [](Snapshot& s) { s.systemLevel.reset(); }},
      {"systemLevel", "null", [](Snapshot& s) { s.systemLevel.reset(); }},
      {"systemLevel", "\"fine\"", fails},
      {"systemLevel", "\"Warn\"", fails},
      // Missing, null or bad reads as empty; one bad entry empties the whole field.
      {"drafts", "7", [](Snapshot& s) { s.drafts.clear(); }},
      {"drafts", R"({"x":{"text":1}})", [](Snapshot& s) { s.drafts.clear(); }},
      {"drafts", "drop", [](Snapshot& s) { s.drafts.clear(); }},
      {"hiddenAccounts", "\"x\"", [](Snapshot& s) { s.hiddenAccounts.clear(); }},
      {"hiddenAccounts", "+bad", [](Snapshot& s) { s.hiddenAccounts.clear(); }},
      {"scheduled", "+bad", [](Snapshot& s) { s.scheduled.clear(); }},
      {"scheduled", "null", [](Snapshot& s) { s.scheduled.clear(); }},
      {"newChat", "\"x\"", [](Snapshot& s) { s.newChat.reset(); }},
      {"newChat", R"({"cliFound":"yes"})", [](Snapshot& s) { s.newChat.reset(); }},
      {"newChat", "drop", [](Snapshot& s) { s.newChat.reset(); }},
      // Keys that name no field are ignored.
      {"somethingNew", R"({"a":[1]})", [](Snapshot&) {}},
  };
  const std::string full = wireOf(populatedSnapshot());
  for (const auto& c : cases) {
    std::string text = c.value == "drop"   ? withoutKey(full, c.key)
                       : c.value == "+bad" ? withBadEntry(full, c.key, R"({"id":false})")
                                           : withValue(full, c.key, c.value);
    auto decoded = json::decode<Snapshot>(text);
    if (!c.expect) {
      EXPECT_FALSE(decoded) << c.key << " = " << c.value;
      continue;
    }
    ASSERT_TRUE(decoded) << c.key << " = " << c.value << ": " << decoded.error().message;
    Snapshot expected = populatedSnapshot();
    c.expect(expected);
    EXPECT_EQ(*decoded, expected) << c.key << " = " << c.value;
  }
}

TEST(Snapshot, EmptySnapshotWritesEveryListAndNoAbsentOptional) {
  EXPECT_EQ(wireOf(emptySnapshot(1.5)),
            R"({"accounts":[],"at":1.5,"drafts":{},"engineOwner":false,"hiddenAccounts":[],)"
            R"("locations":[],"moves":[],"profiles":[],"prompts":[],"queue":[],"replies":[],)"
            R"("scanning":false,"scheduled":[]})");
  EXPECT_TRUE(keysOf(wireOf(populatedSnapshot())).contains("systemLevel"));
  EXPECT_TRUE(keysOf(wireOf(populatedSnapshot())).contains("newChat"));
}

TEST(Snapshot, PopulatedSnapshotRoundTripsInEveryStyle) {
  const Snapshot snapshot = populatedSnapshot();
  // Status text shows the distant past as the first moment of year 1, and reads back as that.
  Snapshot fromStatus = snapshot;
  for (auto& account : fromStatus.accounts) {
    for (auto& chat : account.sessions) {
      ASSERT_EQ(chat.info.recordModifiedAt, Date::distantPast());
      chat.info.recordModifiedAt = *parseIso8601("0001-01-01T00:00:00Z");
    }
  }
  struct Case {
    const char* name;
    json::Style style;
    const Snapshot& expected;
  } cases[] = {{"wire", json::Style::wire(), snapshot},
               {"enginePretty", json::Style::enginePretty(), snapshot},
               {"status", json::Style::status(), fromStatus}};
  for (const auto& c : cases) {
    auto bytes = json::encode(snapshot, c.style);
    ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().message;
    auto back = json::decode<Snapshot>(*bytes, c.style.dates);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message;
    EXPECT_EQ(*back, c.expected) << c.name;
  }
  auto status = json::encode(snapshot, json::Style::status());
  ASSERT_TRUE(status);
  EXPECT_NE(status->find(R"("at" : "2023-11-14T22:13:20Z")"), std::string::npos);
  EXPECT_NE(status->find(R"("recordModifiedAt" : "0001-01-01T00:00:00Z")"), std::string::npos);
}

TEST(HiddenAccount, LastActivityIsOptional) {
  EXPECT_EQ(*json::encode(HiddenAccount{"profile:work", "Work", std::nullopt}, json::Style::wire()),
            R"({"id":"profile:work","name":"Work"})");
  HiddenAccount seen{"acct", "Home", Date{t0}};
  EXPECT_EQ(json::decode<HiddenAccount>(*json::encode(seen, json::Style::wire())).valueOr({}),
            seen);
  EXPECT_TRUE(json::decode<HiddenAccount>(R"({"id":"a","name":"b","lastActiveAt":null})"));
  EXPECT_FALSE(json::decode<HiddenAccount>(R"({"id":"a"})"));
  EXPECT_FALSE(json::decode<HiddenAccount>(R"({"name":"b"})"));
}

TEST(Snapshot, SessionsAreNewestFirstAndStableAcrossAccounts) {
  Snapshot snapshot = emptySnapshot();
  snapshot.accounts = {accountFor("a"), accountFor("b")};
  snapshot.accounts[0].sessions = {chatIn("a1", "a", t0 - 10), chatIn("a2", "a", t0)};
  snapshot.accounts[1].sessions = {chatIn("b1", "b", t0), chatIn("b2", "b", t0 + 5)};
  std::vector<std::string> ids;
  for (const auto& chat : snapshot.sessions()) ids.push_back(chat.id());
  EXPECT_EQ(ids, (std::vector<std::string>{"b2", "a2", "b1", "a1"}));
  EXPECT_TRUE(emptySnapshot().sessions().empty());
}

TEST(Snapshot, Lookups) {
  Snapshot snapshot = emptySnapshot();
  snapshot.accounts = {accountFor("x", "ux", {"p", "shared"}),
                       accountFor("y", "uy", {"shared", "q"}), accountFor("r", "ur", {"other"})};
  struct Case {
    std::string profileId;
    std::optional<std::string> account;
  } cases[] = {
      {"shared", "x"}, {"q", "y"}, {"p", "x"}, {"r", std::nullopt}, {"none", std::nullopt}};
  for (const auto& c : cases) {
    const auto found = snapshot.account(c.profileId);
    EXPECT_EQ(found ? std::optional(found->id()) : std::nullopt, c.account) << c.profileId;
  }

  snapshot.replies = {replyTo("r1", "c1"), replyTo("r2", "c2"), replyTo("r3", "c1")};
  EXPECT_EQ(snapshot.repliesForChat("c1"),
            (std::vector<QueuedReply>{snapshot.replies[0], snapshot.replies[2]}));
  EXPECT_TRUE(snapshot.repliesForChat("c3").empty());

  snapshot.scheduled = {continueFor("c1", "first"), continueFor("c1", "second")};
  ASSERT_TRUE(snapshot.scheduledForChat("c1"));
  EXPECT_EQ(snapshot.scheduledForChat("c1")->profileId, "first");
  EXPECT_FALSE(snapshot.scheduledForChat("c2"));
}

}  // namespace
}  // namespace nimbrel::snapshot_test
