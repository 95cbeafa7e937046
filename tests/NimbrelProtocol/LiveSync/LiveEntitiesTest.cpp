/*
 * Checks the store that splits a snapshot into accounts, chats, prompts, replies, drafts and jobs,
 * each found by id, with a meta part that holds the order of lists. Accounts keep only the ids of
 * their chats, and the chats themselves are stored once and joined in again when a snapshot is
 * rebuilt. The tests cover that round trip, what happens to duplicate ids, and the JSON of the
 * store, its accounts, its meta and its refs. Many decoding checks pass a fallback to valueOr that
 * differs from the expected value, so a failed decode cannot pass as a correct one.
 */
#include "NimbrelProtocol/LiveSync/LiveEntities.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Models/SnapshotFixtures.hpp"

namespace nimbrel::live_entities_test {
namespace {

using testing::accountFor;
using testing::chatIn;
using testing::t0;

std::vector<std::string> chatIdsOf(const AccountStatus& account) {
  std::vector<std::string> ids;
  for (const auto& chat : account.sessions) ids.push_back(chat.info.id);
  return ids;
}

TEST(LiveEntities, BuildsFromASnapshotAndBack) {
  // Every field filled: the store and the way back lose nothing.
  const Snapshot full = testing::populatedSnapshot();
  const Job job{"j", "cid", "reply", std::nullopt, JobStatus::running, std::nullopt, Date{t0}};
  const LiveEntities store = LiveEntities::from(full, {job});
  EXPECT_EQ(store.snapshot(), full);
  // Passing a temporary lets the store take over the snapshot's contents, and the result must not
  // depend on that.
  EXPECT_EQ(LiveEntities::from(Snapshot(full), {job}), store) << "moving gives the same store";
  // The maps are sorted by id, which would put "home" first, so the snapshot's own order has to be
  // kept here.
  EXPECT_EQ(store.meta.acctOrder, (std::vector<std::string>{"work", "home"}));
  EXPECT_TRUE(store.accounts.at("work").account.sessions.empty());
  EXPECT_EQ(store.accounts.at("work").chats, (std::vector<std::string>{"local_1", "cli-9"}));
  // A job is looked up by the command's id, its second field, and not by its own id "j".
  EXPECT_EQ(store.job("cid"), job);
  EXPECT_FALSE(store.job("other"));

  const LiveEntities empty = LiveEntities::from(testing::emptySnapshot(), {});
  // The meta is an entity too and is there even when all else is empty.
  EXPECT_EQ(empty.refs(), LiveRefSet{LiveRef::meta()});
  EXPECT_EQ(empty.meta.at, Date{t0});
}

TEST(LiveEntities, DuplicateIds) {
  AccountStatus first = accountFor("same");
  first.sessions = {chatIn("shared", "same", t0), chatIn("only-first", "same", t0)};
  AccountStatus second = accountFor("same");
  second.running = true;
  SessionStatus sharedLater = chatIn("shared", "same", t0 + 5);
  second.sessions = {sharedLater};
  AccountStatus other = accountFor("other");
  other.sessions = {sharedLater};

  Snapshot snapshot = testing::emptySnapshot();
  // The two accounts named "same" surround "other", so the position and the contents of the
  // surviving account can be told apart.
  snapshot.accounts = {first, other, second};
  snapshot.prompts = {testing::promptIn("p", "x", t0), testing::promptIn("p", "x", t0 + 1)};
  snapshot.replies = {testing::replyTo("r", "x"), testing::replyTo("r", "y")};
  const Job early{"j", "c", "x", {}, JobStatus::running, {}, {}};
  const Job late{"j", "c", "x", {}, JobStatus::done, {}, {}};
  const LiveEntities store = LiveEntities::from(snapshot, {early, late});

  // The id keeps the place of its first appearance, although the contents come from the last one.
  EXPECT_EQ(store.meta.acctOrder, (std::vector<std::string>{"same", "other"}));
  EXPECT_TRUE(store.accounts.at("same").account.running) << "the later account wins";
  EXPECT_EQ(store.chats.at("shared").info.lastActivityAt, Date{t0}) << "the first chat wins";
  EXPECT_EQ(store.prompts.at("p").at, Date{t0});
  EXPECT_EQ(store.meta.promptOrder, std::vector<std::string>{"p"});
  EXPECT_EQ(store.replies.at("r").chatId, "x");
  // Jobs follow the accounts' rule, where the later wins, while chats, prompts and replies keep
  // the first.
  EXPECT_EQ(store.jobs.at("j").status, JobStatus::done);

  const Snapshot back = store.snapshot();
  ASSERT_EQ(back.accounts.size(), 2u);
  // The later account's list replaced the earlier one, so "only-first" is no longer shown. The
  // chat "shared" still has the time t0 from the first account, because chats are resolved on
  // their own.
  EXPECT_EQ(chatIdsOf(back.accounts[0]), std::vector<std::string>{"shared"});
  EXPECT_EQ(back.accounts[0].sessions[0].info.lastActivityAt, Date{t0});
  // One stored chat may be listed by several accounts and then appears under each of them.
  EXPECT_EQ(chatIdsOf(back.accounts[1]), std::vector<std::string>{"shared"});
}

TEST(LiveEntities, OrderedTakesTheListThenTheRestById) {
  const std::map<std::string, int> map{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  struct Case {
    std::vector<std::string> order;
    std::vector<int> expected;
  } cases[] = {
      {{"c", "a", "b", "d"}, {3, 1, 2, 4}},
      {{"c", "missing", "c"}, {3, 1, 2, 4}},
      {{}, {1, 2, 3, 4}},
      {{"d", "b"}, {4, 2, 1, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(LiveEntities::ordered(map, c.order), c.expected);

  // An account whose list names a chat the store lacks shows without it.
  LiveAccount account(accountFor("a"), {"x", "gone", "x"});
  std::map<std::string, SessionStatus> chats{{"x", chatIn("x", "a", t0)}};
  // Unlike `ordered`, an account's list keeps repeats: "x" appears twice, and chats it does not
  // name are not added.
  EXPECT_EQ(chatIdsOf(account.status(chats)), (std::vector<std::string>{"x", "x"}));
  EXPECT_TRUE(account.status({}).sessions.empty());
}

TEST(LiveEntities, JsonForm) {
  LiveEntities store;
  // Inserted out of order, so the checks below show that chats are written by ascending id.
  for (const char* id : {"b", "a", "c"}) store.chats.emplace(id, chatIn(id, "p", t0));
  auto text = json::encode(store, json::Style::wire());
  ASSERT_TRUE(text);
  EXPECT_LT(text->find(R"("id":"a")"), text->find(R"("id":"b")"));
  EXPECT_LT(text->find(R"("id":"b")"), text->find(R"("id":"c")"));
  // Empty collections are written, not left out. Drafts form an object while the other kinds
  // checked here are lists.
  for (const char* key : {R"("acct":[])", R"("draft":{})", R"("job":[])", R"("meta":{)"})
    EXPECT_NE(text->find(key), std::string::npos) << key;
  EXPECT_EQ(json::decode<LiveEntities>(*text).valueOr({}), store);

  // Missing and null parts both read as empty. The fallback is the filled store, so a failed
  // decode would not equal the empty one.
  EXPECT_EQ(json::decode<LiveEntities>("{}").valueOr(store), LiveEntities{});
  EXPECT_EQ(json::decode<LiveEntities>(R"({"chat":null,"meta":null})").valueOr(store),
            LiveEntities{});
  // Tolerance ends at the shape: an object for a list, a list for an object, or a list entry that
  // is no chat fails the whole store.
  for (const char* bad :
       {R"({"chat":{}})", R"({"chat":[{"x":1}]})", R"({"draft":[]})", R"({"meta":{"queue":7}})"}) {
    EXPECT_FALSE(json::decode<LiveEntities>(bad)) << bad;
  }

  // Two chats with one id: the first in the list wins.
  auto first = json::encode(chatIn("x", "first", t0), json::Style::wire());
  auto second = json::encode(chatIn("x", "second", t0), json::Style::wire());
  auto read = json::decode<LiveEntities>(R"({"chat":[)" + *first + "," + *second + "]}");
  ASSERT_TRUE(read);
  // The same rule as when building from a snapshot, so both ways into the store agree.
  EXPECT_EQ(read->chats.at("x").info.profileId, "first");
}

TEST(LiveAccount, JsonForm) {
  AccountStatus status = accountFor("a");
  status.sessions = {chatIn("c1", "a", t0), chatIn("c2", "a", t0), chatIn("c3", "a", t0)};
  // The constructor takes the chat ids in order and empties the sessions, so a chat's data is not
  // held twice.
  const LiveAccount account(status);
  EXPECT_EQ(account.chats, (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_TRUE(account.account.sessions.empty());
  auto text = json::encode(account, json::Style::wire());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("chats":["c1","c2","c3"])"), std::string::npos);
  EXPECT_NE(text->find(R"("sessions":[])"), std::string::npos);
  EXPECT_EQ(json::decode<LiveAccount>(*text).valueOr({}), account);

  // Chats sent under "sessions" are dropped; only "chats" names them.
  auto withSessions = json::encode(status, json::Style::wire());
  auto read = json::decode<LiveAccount>(*withSessions);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->account.sessions.empty());
  EXPECT_TRUE(read->chats.empty());

  json::Node node = json::Node::parse(*text);
  // The "sessions" key must be present although its contents are ignored. That is why an account
  // is written with an empty list there.
  node.erase("sessions");
  EXPECT_FALSE(json::decode<LiveAccount>(node.dump()));
}

TEST(LiveMeta, ReadsTolerantlyWhereItMay) {
  // The fallback has scanning on, so only a successful decode can equal the default meta.
  EXPECT_EQ(json::decode<LiveMeta>("{}").valueOr(LiveMeta{.scanning = true}), LiveMeta{});
  auto lenient = json::decode<LiveMeta>(
      R"({"systemLevel":"purple","newChat":7,"hiddenAccounts":{},"scheduled":"x","engineOwner":true})");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(*lenient, LiveMeta{.engineOwner = true});
  // The queue and the account order are strict: a wrong shape, or one entry of the wrong type, is
  // an error and not an empty list.
  EXPECT_FALSE(json::decode<LiveMeta>(R"({"queue":{}})"));
  EXPECT_FALSE(json::decode<LiveMeta>(R"({"acctOrder":[1]})"));
  auto text = json::encode(LiveMeta{}, json::Style::wire());
  // Keys are sorted, and lists and flags are written even at their defaults. The unset systemLevel
  // and newChat are left out.
  EXPECT_EQ(*text,
            R"({"acctOrder":[],"at":0,"engineOwner":false,"hiddenAccounts":[],"locations":[],)"
            R"("moves":[],"profiles":[],"promptOrder":[],"queue":[],"replyOrder":[],)"
            R"("scanning":false,"scheduled":[]})");
}

TEST(LiveRef, FormsAndKinds) {
  EXPECT_EQ(liveEntityKind("job"), LiveEntityKind::job);
  // Names must match exactly, including case. The raw name for accounts is "acct", so "account" is
  // refused.
  for (const char* raw : {"Job", "jobs", "", "account"}) EXPECT_FALSE(liveEntityKind(raw)) << raw;
  // Only the first colon separates kind from id, and an id may contain more of them.
  EXPECT_EQ((LiveRef{LiveEntityKind::chat, "a:b"}).description(), "chat:a:b");
  EXPECT_EQ(LiveRef::meta().description(), "meta:");
  EXPECT_EQ(json::encode(LiveRef::meta(), json::Style::wire()).valueOr(""),
            R"({"id":"","kind":"meta"})");
  EXPECT_FALSE(json::decode<LiveRef>(R"({"kind":"chat"})"));
  EXPECT_FALSE(json::decode<LiveRef>(R"({"kind":"account","id":"x"})"));
  const LiveRefSet set{{LiveEntityKind::draft, "x"}, {LiveEntityKind::chat, "x"}};
  // The kind is part of a ref's identity, so a draft and a chat with the same id are two entries.
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace nimbrel::live_entities_test
