/*
 * Tests the behaviour that the handler base class builds on top of the operations a host must
 * supply. Paging by text cursor and the first page of a subscription are derived from the fake's
 * messages and chat fixtures, so the tests count and inspect the calls that reach the fake. A
 * second handler with only empty answers shows what a host gets for operations it does not
 * override.
 */
#include "NimbrelBridge/Server/BridgeHandler.hpp"

#include <gtest/gtest.h>

#include "FakeBridgeHandler.hpp"

namespace nimbrel::bridge_handler_test {
namespace {

using bridge_test::FakeBridgeHandler;

// Each id carries the message's index, so the first id on a page tells where the page starts.
MessagesPage chat(int count) {
  MessagesPage page;
  for (int i = 0; i < count; ++i) page.messages.push_back(ChatMessage{"m" + std::to_string(i)});
  return page;
}

class BridgeHandlerDefaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
    folder = std::filesystem::temp_directory_path() /
             ("nimbrel-handler-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fake = std::make_unique<FakeBridgeHandler>(folder);
  }
  void TearDown() override {
    // The fake works in this folder, so it is released before the folder is deleted.
    fake.reset();
    std::filesystem::remove_all(folder);
  }
  std::filesystem::path folder;
  std::unique_ptr<FakeBridgeHandler> fake;
};

TEST_F(BridgeHandlerDefaults, CursorsAreIndices) {
  fake->writeFixture("chats/c1.json", chat(200));
  // A sign is accepted, and so is the smallest 64-bit value. Empty text, trailing letters and a
  // number too large for 64 bits are not cursors.
  struct Case {
    std::optional<std::string> cursor;
    std::optional<std::int64_t> asked;  // none: no call
    bool page;
  } cases[] = {
      {std::nullopt, std::nullopt, true},
      {"40", 40, true},
      {"+7", 7, true},
      {"-3", -3, true},
      {"", std::nullopt, true},
      {"abc", std::nullopt, true},
      {"4x", std::nullopt, true},
      {"99999999999999999999", std::nullopt, true},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor.value_or("(none)"));
    const auto before = fake->calls("messages").size();
    const auto page = fake->cursorMessages("c1", c.cursor, 10);
    ASSERT_EQ(page.has_value(), c.page);
    const auto calls = fake->calls("messages");
    // No cursor at all asks for the newest messages with a null "before". A cursor that is not a
    // number is different: it gives an empty page and the handler is not called.
    const bool askedWithoutCursor = !c.cursor;
    if (c.asked || askedWithoutCursor) {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back()["before"],
                c.asked ? nlohmann::json(*c.asked) : nlohmann::json(nullptr));
    } else {
      EXPECT_EQ(calls.size(), before);
      EXPECT_EQ(*page, MessagesPage{});
    }
  }
  // Ten messages before index 120 are 110 to 119, so the next older page ends before 110. The
  // cursor is that same index as text.
  const auto page = fake->cursorMessages("c1", "120", 10);
  EXPECT_EQ(page->before, 110);
  EXPECT_EQ(page->cursor, "110");
  // Only indices 0 to 4 lie before 5, so the page reaches the start of the chat and offers nothing
  // older.
  const auto first = fake->cursorMessages("c1", "5", 10);
  EXPECT_EQ(first->before, std::nullopt);
  EXPECT_EQ(first->cursor, std::nullopt);
  EXPECT_EQ(fake->cursorMessages("none", "5", 10), std::nullopt);
}

TEST_F(BridgeHandlerDefaults, SubscribePageKeepsTheNewest) {
  fake->writeFixture("chats/long.json", chat(250));
  fake->writeFixture("chats/exact.json", chat(200));
  const auto longer = fake->subscribePage("long", 200);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->page.messages.size(), 200u);
  // Of 250 messages the newest 200 are kept, so the page starts at index 250 - 200 = 50. The
  // cursor names that index, while the numeric "before" stays empty on this page.
  EXPECT_EQ(longer->page.messages.front().id, "m50");
  EXPECT_EQ(longer->page.cursor, "50");
  EXPECT_EQ(longer->page.before, std::nullopt);
  EXPECT_EQ(longer->source, fake->source);
  const auto exact = fake->subscribePage("exact", 200);
  EXPECT_EQ(exact->page.messages.size(), 200u);
  // A chat of exactly 200 messages fits whole, so there is no cursor to lead to an empty page.
  EXPECT_EQ(exact->page.cursor, std::nullopt);
  EXPECT_FALSE(fake->subscribePage("none", 200));
}

TEST_F(BridgeHandlerDefaults, OptionalOperations) {
  // The three operations called below are not overridden here, so their answers come from the base
  // class.
  struct Minimal : bridge::BridgeHandler {
    std::optional<Snapshot> snapshot() override { return std::nullopt; }
    BridgeStatus status(const bridge::Device&) override { return {}; }
    std::optional<MessagesPage> messages(const std::string&, std::optional<std::int64_t>,
                                         std::int64_t) override {
      return std::nullopt;
    }
    std::optional<bridge::Subscription> subscribe(const std::string&) override {
      return std::nullopt;
    }
    std::vector<FolderSuggestion> folders(const std::string&) override { return {}; }
    std::vector<UsageSample> usage(const std::string&) override { return {}; }
    std::optional<SystemHealth> system() override { return std::nullopt; }
    std::optional<bridge::HostRefusal> refusal(const bridge::BridgeCommand&) override {
      return std::nullopt;
    }
    void run(const bridge::BridgeCommand&, const bridge::Device&, bridge::JobDone) override {}
  } minimal;
  // Sub-agent pages are refused with a message for the user rather than shown as an empty page,
  // although the cursor "3" is valid.
  EXPECT_EQ(
      std::get<bridge::PageRefusal>(minimal.agentMessages("c1", "a1", "3", 50)),
      (bridge::PageRefusal{404, "This Mac can't show sub-agents. Update Nimbrel on the Mac."}));
  EXPECT_EQ(minimal.checkFolder("/tmp"), std::nullopt);
  EXPECT_FALSE(minimal.setDraft("c1", "x", bridge::Device{}));
}

}  // namespace
}  // namespace nimbrel::bridge_handler_test
