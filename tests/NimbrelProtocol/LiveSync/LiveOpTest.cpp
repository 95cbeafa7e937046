#include "NimbrelProtocol/LiveSync/LiveOp.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "NimbrelProtocol/LiveSync/LiveEntities.hpp"
#include "NimbrelProtocol/Models/SnapshotFixtures.hpp"

namespace nimbrel::live_op_test {
namespace {

using testing::chatIn;
using testing::t0;

std::optional<LiveOp> read(std::string_view json) {
  auto op = json::decode<LiveOp>(json);
  if (!op) return std::nullopt;
  return *op;
}

std::string write(const LiveOp& op) {
  return json::encode(op, json::Style::wire()).valueOr("<failed>");
}

TEST(LiveOp, ReadsTagsLeniently) {
  const std::optional<LiveOp> fails;
  const auto chatKind = LiveEntityKind::chat;
  struct Case {
    std::string json;
    std::optional<LiveOp> expected;
  } cases[] = {
      {R"({"o":"chat-","id":"a","v":{}})", LiveOp::remove(chatKind, "a")},
      {R"({"o":"meta-","id":"x"})", LiveOp::remove(LiveEntityKind::meta, "x")},
      {R"({"o":"prompt-","id":"p","how":"answered","by":"c1"})",
       LiveOp::remove(LiveEntityKind::prompt, "p", LiveRemoval::answered, "c1")},
      {R"({"o":"chat-","id":"a","how":"vanished"})",
       LiveOp::remove(chatKind, "a", LiveRemoval::gone)},
      {R"({"o":"chat-","id":"a","how":null})", LiveOp::remove(chatKind, "a")},
      {R"({"o":"chat-","id":"a","how":3})", fails},
      {R"({"o":"chat-"})", fails},
      {R"({"o":"chats-","id":"a"})", LiveOp::unknown("chats-")},
      {R"({"o":"-","id":"a"})", LiveOp::unknown("-")},
      {R"({"o":"Chat","v":{}})", LiveOp::unknown("Chat")},
      {R"({"o":"chat~","id":"a"})", LiveOp::chatPatch("a", {})},
      {R"({"o":"chat~","set":{}})", fails},
      {R"({"o":"chat~","id":"a","set":{"activity":"dreaming"}})", fails},
      {R"({"o":"chat~","id":"a","unset":"work"})", fails},
      {R"({"o":"meta","unset":["systemLevel"]})",
       LiveOp::meta(MetaPatch{.unset = {"systemLevel"}})},
      {R"({"o":"meta","set":{"systemLevel":"fine"}})", fails},
      {R"({"o":"draft","v":{"text":"t","source":"phone","at":1}})", fails},
      {R"({"o":"draft","id":"c","v":{"text":"t","source":"phone","at":1}})",
       LiveOp::draft("c", ChatDraft{"t", ChatDraft::Source::phone, Date{1}})},
      {R"({"o":"job"})", fails},
      {R"({"id":"a"})", fails},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.json), c.expected) << c.json;
}

TEST(LiveOp, WritesItsForm) {
  struct Case {
    LiveOp op;
    std::string json;
  } cases[] = {
      {LiveOp::unknown("chats-"), R"({"o":"chats-"})"},
      {LiveOp::remove(LiveEntityKind::prompt, "p", LiveRemoval::answered, "c1"),
       R"({"by":"c1","how":"answered","id":"p","o":"prompt-"})"},
      {LiveOp::meta(MetaPatch{.unset = {"systemLevel"}}),
       R"({"o":"meta","set":{},"unset":["systemLevel"]})"},
      {LiveOp::chatPatch("a", ChatPatch{.tokens5h = 1.0, .tokens7d = 2.5}),
       R"({"id":"a","o":"chat~","set":{"tokens5h":1,"tokens7d":2.5}})"},
      {LiveOp::chatPatch("a", ChatPatch{.unset = {"work"}}),
       R"({"id":"a","o":"chat~","set":{},"unset":["work"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.op), c.json);
    EXPECT_EQ(read(c.json), c.op) << c.json;
  }
  const auto upsert = LiveOp::chat(chatIn("a", "p", t0));
  EXPECT_EQ(read(write(upsert)), upsert);
  EXPECT_EQ(upsert.ref(), (LiveRef{LiveEntityKind::chat, "a"}));
  EXPECT_EQ(LiveOp::chatPatch("a", {}).ref(), upsert.ref());
  EXPECT_FALSE(LiveOp::unknown("x").ref());
}

TEST(LiveOp, ApplyingToAStore) {
  LiveEntities store;
  SessionStatus a = chatIn("a", "p", t0);
  a.tokens5h = 3;
  EXPECT_TRUE(store.apply(LiveOp::chat(a)));
  EXPECT_EQ(store.chats.at("a"), a);
  const LiveEntities withA = store;

  EXPECT_FALSE(store.apply(LiveOp::chatPatch("b", ChatPatch{.tokens5h = 1.0})));
  EXPECT_TRUE(store.apply(LiveOp::chatPatch("a", {})));
  EXPECT_TRUE(store.apply(LiveOp::remove(LiveEntityKind::acct, "none")));
  EXPECT_TRUE(store.apply(LiveOp::remove(LiveEntityKind::meta, "")));
  EXPECT_TRUE(store.apply(LiveOp::unknown("x")));
  EXPECT_EQ(store, withA) << "none of these change anything";

  // An upsert replaces the whole chat, never merging fields.
  SessionStatus replacement = chatIn("a", "q", t0 + 1);
  EXPECT_TRUE(store.apply(LiveOp::chat(replacement)));
  EXPECT_EQ(store.chats.at("a"), replacement);
  EXPECT_TRUE(store.apply(LiveOp::remove(LiveEntityKind::chat, "a")));
  EXPECT_TRUE(store.chats.empty());
}

TEST(ChatPatch, Between) {
  const SessionStatus base = chatIn("a", "p", t0);
  SessionStatus renamed = base;
  renamed.info.title = "Other";
  SessionStatus renamedAndCounted = renamed;
  renamedAndCounted.tokens5h = 5;
  SessionStatus working = base;
  working.work = LiveWork{{RunningTool{"t1", "Bash", "ls", Date{t0}}}, {}, {}};
  SessionStatus busier = working;
  busier.work->running.push_back(RunningTool{"t2", "Read", "x", Date{t0}});
  SessionStatus nan = base;
  nan.tokens5h = std::nan("");
  SessionStatus later = base;
  later.info.lastActivityAt = Date{t0 + 9};

  struct Case {
    const char* name;
    SessionStatus before;
    SessionStatus after;
    std::optional<ChatPatch> expected;
  } cases[] = {
      {"equal", base, base, std::nullopt},
      {"title only", base, renamed, std::nullopt},
      {"title and tokens", base, renamedAndCounted, std::nullopt},
      {"work ends", working, base, ChatPatch{.unset = {"work"}}},
      {"work starts", base, working, ChatPatch{.work = working.work}},
      {"a tool more", working, busier, ChatPatch{.work = busier.work}},
      {"last activity", base, later, ChatPatch{.lastActivityAt = Date{t0 + 9}}},
  };
  for (const auto& c : cases) {
    const auto patch = ChatPatch::between(c.before, c.after);
    EXPECT_EQ(patch, c.expected) << c.name;
    if (patch) {
      SessionStatus applied = c.before;
      patch->apply(applied);
      EXPECT_EQ(applied, c.after) << c.name;
    }
  }
  // NaN never equals itself, so a patch is tried but cannot reproduce the chat.
  EXPECT_FALSE(ChatPatch::between(base, nan));

  SessionStatus both = working;
  ChatPatch{.work = busier.work, .unset = {"work"}}.apply(both);
  EXPECT_FALSE(both.work) << "clearing wins over setting";
}

TEST(MetaPatch, BetweenAndApply) {
  LiveMeta before;
  before.systemLevel = HealthLevel::warn;
  before.newChat = NewChatSupport{};
  LiveMeta after;
  after.at = Date{5};

  EXPECT_FALSE(MetaPatch::between(LiveMeta{}, after, false));
  EXPECT_EQ(MetaPatch::between(LiveMeta{}, after, true), MetaPatch{.at = Date{5}});
  const auto cleared = MetaPatch::between(before, LiveMeta{}, false);
  EXPECT_EQ(cleared, (MetaPatch{.unset = {"systemLevel", "newChat"}}));
  LiveMeta critical;
  critical.systemLevel = HealthLevel::critical;
  EXPECT_EQ(MetaPatch::between(LiveMeta{}, critical, false),
            MetaPatch{.systemLevel = HealthLevel::critical});

  LiveMeta meta = before;
  MetaPatch{.unset = {"queue"}}.apply(meta);
  MetaPatch{}.apply(meta);
  EXPECT_EQ(meta, before);
  MetaPatch{.systemLevel = HealthLevel::ok, .unset = {"systemLevel"}}.apply(meta);
  EXPECT_FALSE(meta.systemLevel);

  // Every meta field is patchable: a patch always reproduces the new meta.
  LiveMeta full;
  full.queue = {testing::queuedIn("c", "p")};
  full.engineOwner = true;
  full.scanning = true;
  full.moves = {PendingMove{}};
  full.locations = {testing::locationOf("p")};
  full.profiles = {testing::profileFor("p")};
  full.hiddenAccounts = {HiddenAccount{"h", "H", std::nullopt}};
  full.scheduled = {testing::continueFor("c", "p")};
  full.acctOrder = {"a"};
  full.promptOrder = {"p"};
  full.replyOrder = {"r"};
  LiveMeta rebuilt = before;
  MetaPatch::between(before, full, true)->apply(rebuilt);
  EXPECT_EQ(rebuilt, full);
}

}  // namespace
}  // namespace nimbrel::live_op_test
