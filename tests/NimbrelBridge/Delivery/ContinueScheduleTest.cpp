/*
 * Tests the stored list of scheduled continues through its public calls and through the JSON file
 * it leaves on disk. The fixture cases set, take, postpone and cancel orders in a temporary
 * folder, then compare the list in memory with the file's text, its permissions or a second
 * schedule opened on the same path. The last test needs no file: it feeds session and account
 * states to the static decision and compares outcomes.
 */
#include <gtest/gtest.h>

#include "NimbrelBridge/Delivery/ContinueSchedule.hpp"
#include "NimbrelBridge/Delivery/DeliveryStoreTestSupport.hpp"

namespace nimbrel::continue_schedule_test {
namespace {

using bridge::ContinueSchedule;
using Decision = ContinueSchedule::Decision;
using namespace delivery_store_test;

// Creation time is fixed at 1 and the note is absent, so two orders built from the same arguments
// compare equal.
ScheduledContinue order(std::string chat, double fireAt, std::string text = "continue") {
  return ScheduledContinue{
      chat, "p1", "Title " + chat, Date{fireAt}, Date{1}, std::move(text), std::nullopt};
}

std::vector<std::string> chats(const std::vector<ScheduledContinue>& orders) {
  std::vector<std::string> out;
  for (const auto& item : orders) out.push_back(item.chatId);
  return out;
}

class ContinueScheduleTest : public ::testing::Test {
 protected:
  prompt_test::ShortFolder folder;
  // Initialised from `folder`, so it must stay declared after it. The tests that begin with `set`
  // do not create the `support` folder; the schedule has to.
  std::filesystem::path file = folder.path() / "support/continue-schedule.json";
};

TEST_F(ContinueScheduleTest, OneOrderPerChatListedByTime) {
  ContinueSchedule schedule(file);
  schedule.set(order("a", 100, "first"));
  // Replaces the first order for "a": its time goes from 100 to 50 and its text changes too.
  schedule.set(order("a", 50, "second"));
  schedule.set(order("b", 50));
  schedule.set(order("c", 10));
  // "c" at 10 comes first; "a" and "b" tie at 50 and "a" is listed ahead.
  EXPECT_EQ(chats(schedule.all()), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(schedule.item("a")->text, "second");
  EXPECT_EQ(schedule.item("z"), std::nullopt);
  EXPECT_TRUE(schedule.cancel("c"));
  EXPECT_FALSE(schedule.cancel("c"));
  // A second schedule reads the same orders back, so the changes are on disk while the first one
  // is still open.
  EXPECT_EQ(ContinueSchedule(file).all(), schedule.all());
  EXPECT_EQ(permissions(file), 0600u);
}

TEST_F(ContinueScheduleTest, TakeDueGoesInStoredOrderAndPostponeLosesToANewerSet) {
  ContinueSchedule schedule(file);
  schedule.set(order("late", 1005));   // 10:05
  schedule.set(order("early", 1000));  // 10:00
  schedule.set(order("future", 2000));
  EXPECT_EQ(chats(schedule.all()), (std::vector<std::string>{"early", "late", "future"}));
  const auto due = schedule.takeDue(Date{1005});  // exactly at "late"'s time
  // The bound is inclusive, so 1005 is due at 1005. The result keeps the order of the `set` calls,
  // unlike `all()`, which sorts by time.
  EXPECT_EQ(chats(due), (std::vector<std::string>{"late", "early"}));
  EXPECT_EQ(chats(schedule.all()), (std::vector<std::string>{"future"}));
  EXPECT_TRUE(schedule.takeDue(Date{1005}).empty());

  schedule.postpone(due[0], Date{3000}, "Waiting for the limit");
  auto back = schedule.item("late");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fireAt, Date{3000});
  EXPECT_EQ(back->note, "Waiting for the limit");
  EXPECT_EQ(back->text, due[0].text);
  schedule.postpone(*back, Date{4000}, std::nullopt);  // the chat has an order: nothing added
  EXPECT_EQ(schedule.item("late")->fireAt, Date{3000});

  // "early" was taken above, so this is a fresh order. Postponing the older copy in due[1] must
  // not overwrite it, and the count stays at three: future, late and early.
  schedule.set(order("early", 5000, "newer"));
  schedule.postpone(due[1], Date{3500}, std::nullopt);
  EXPECT_EQ(schedule.item("early")->text, "newer");
  EXPECT_EQ(schedule.all().size(), 3u);

  // Takes "future" (2000) and "late" (3000) off the list. Without this, the postpone below would
  // find an order for "late" and change nothing.
  schedule.takeDue(Date{3000});
  schedule.postpone(*back, Date{3100}, std::nullopt);  // an absent note removes the old one
  EXPECT_EQ(schedule.item("late")->note, std::nullopt);
}

TEST_F(ContinueScheduleTest, TheFileIsWireCoded) {
  ContinueSchedule schedule(file);
  auto item = order("c/1", 100);
  item.note = "n";
  schedule.set(item);
  // Keys are sorted, dates are bare numbers and a slash is written as `\/`.
  EXPECT_EQ(
      fileText(file),
      R"([{"chatId":"c\/1","createdAt":1,"fireAt":100,"note":"n","profileId":"p1","text":"continue","title":"Title c\/1"}])");
  EXPECT_FALSE(schedule.cancel("other"));
  EXPECT_TRUE(std::filesystem::exists(file));
  // Without a path the orders live in memory, and the folder gains no second file.
  ContinueSchedule memoryOnly(std::nullopt);
  memoryOnly.set(order("x", 1));
  memoryOnly.takeDue(Date{5});
  EXPECT_EQ(otherNames(file.parent_path(), "continue-schedule.json").size(), 0u);
}

TEST_F(ContinueScheduleTest, AnUnreadableFileIsSetAsideBeforeTheFirstWrite) {
  std::filesystem::create_directories(file.parent_path());
  // Valid JSON, but an object where the schedule expects an array, so it counts as unreadable.
  writeText(file, "{\"chatId\":\"a\"}");
  ContinueSchedule schedule(file);
  EXPECT_TRUE(schedule.all().empty());
  EXPECT_TRUE(schedule.takeDue(Date{0}).empty());
  EXPECT_EQ(fileText(file), "[]");
  const auto aside = otherNames(file.parent_path(), "continue-schedule.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].starts_with("continue-schedule.json.corrupt-"));
}

TEST(ContinueScheduleDecide, EveryOutcome) {
  SessionStatus stopped;
  stopped.activity = SessionStatus::Activity::idle;
  stopped.tail.last = TranscriptTail::Last::rateLimited;
  SessionStatus going = stopped;
  going.activity = SessionStatus::Activity::working;
  auto account = [](AccountState state, std::optional<double> until) {
    AccountStatus a;
    a.state = state;
    if (until) a.limitedUntil = Date{*until};
    return a;
  };
  // With now at 10000, a limit ending at 10600 postpones to 10630, thirty seconds past its end; an
  // unknown end postpones to 10600, ten minutes from now. A limit ending exactly now is over. The
  // end time 99999 is ignored for the working account, as its state is not limited.
  const Date now{10000};
  const std::vector<
      std::tuple<std::string, std::optional<SessionStatus>, std::optional<AccountStatus>, Decision>>
      cases{
          {"no session", std::nullopt, account(AccountState::limited, 20000),
           Decision::dropped("The chat isn't listed any more")},
          {"not stopped", going, std::nullopt, Decision::dropped("The chat already went on")},
          {"limited for ten more minutes", stopped, account(AccountState::limited, 10600),
           Decision::postponed(Date{10630})},
          {"limited, no end known", stopped, account(AccountState::limited, std::nullopt),
           Decision::postponed(Date{10600})},
          {"limited until now", stopped, account(AccountState::limited, 10000),
           Decision::sendNow()},
          {"free", stopped, account(AccountState::free, std::nullopt), Decision::sendNow()},
          {"working", stopped, account(AccountState::working, 99999), Decision::sendNow()},
          {"no account", stopped, std::nullopt, Decision::sendNow()},
      };
  for (const auto& [name, session, acct, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ContinueSchedule::decide(order("c", 0), session, acct, now), expected);
  }
}

}  // namespace
}  // namespace nimbrel::continue_schedule_test
