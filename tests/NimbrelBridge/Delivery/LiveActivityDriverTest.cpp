/*
 * Checks which live activity pushes a driver plans for a device, and the exact JSON each one
 * carries. Times are passed in as plain seconds, so every limit can be tested right at its edge
 * without waiting. A driver remembers what it last planned for a device, so the calls within one
 * test build on each other and their order matters. Tests that need a clean history create another
 * driver or call forget. Going offline stops all planning until resume.
 */
#include "NimbrelBridge/Delivery/LiveActivityDriver.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::live_activity_driver_test {
namespace {

using bridge::ActivityPush;
using bridge::Device;
using bridge::LiveActivityDriver;
using Event = ActivityPush::Event;

// Builds content with a single account "a". The defaults let a test vary one thing at a time: the
// account's fifth value, its working count, or just the updated time.
LiveLimits contentWith(std::optional<std::int64_t> five, std::int64_t working = 0,
                       double updated = 1000) {
  LiveLimits content;
  content.accounts = {{"a", "Work", {}, AccountState::free, five, {}, {}, {}, {}, working}};
  content.updated = updated;
  return content;
}

Device phone() {
  Device device;
  device.id = "d1";
  device.liveActivity = true;
  device.activityToken = "activity";
  device.activityStartToken = "start";
  return device;
}

json::Node apsOf(const ActivityPush& push) {
  return json::parse(push.payload()).value()["aps"];
}

// Compares whole strings, so key order and number format count as well as values. The start at
// 1000.9 must give timestamp 1000 and stale-date 1000 + 720 = 1720, both whole seconds. The end
// has a dismissal-date in place of a stale-date. Update and end both pass false as their fourth
// value, yet the end still has priority 10 and the update 5.
TEST(ActivityPushPayload, GoldenBytesForStartUpdateAndEnd) {
  LiveLimits content;
  content.updated = 1000;
  ActivityPush start{Event::start, content, "Studio", true, Date{1000.9}, "d1"};
  EXPECT_EQ(start.payload(),
            R"({"aps":{"alert":{"body":"Tracking your accounts on the Lock Screen.",)"
            R"("title":"Claude limits"},"attributes":{"deviceId":"d1","macName":"Studio"},)"
            R"("attributes-type":"LimitsActivityAttributes","content-state":{"accounts":[],)"
            R"("hidden":0,"prompts":0,"updated":1000,"working":0},"event":"start",)"
            R"("stale-date":1720,"timestamp":1000}})");
  EXPECT_EQ(start.priority(), 10);

  const ActivityPush update{Event::update, content, "Studio", false, Date{1000}, std::nullopt};
  EXPECT_EQ(update.payload(),
            R"({"aps":{"content-state":{"accounts":[],"hidden":0,"prompts":0,"updated":1000,)"
            R"("working":0},"event":"update","stale-date":1720,"timestamp":1000}})");
  EXPECT_EQ(update.priority(), 5);

  const ActivityPush end{Event::end, content, "Studio", false, Date{1000}, std::nullopt};
  EXPECT_EQ(end.payload(),
            R"({"aps":{"content-state":{"accounts":[],"hidden":0,"prompts":0,"updated":1000,)"
            R"("working":0},"dismissal-date":1000,"event":"end","timestamp":1000}})");
  EXPECT_EQ(end.priority(), 10);

  // An offline push is stale from the moment it is made: its stale-date equals its timestamp
  // instead of lying 720 seconds ahead.
  const ActivityPush offline = ActivityPush::offline(content, "sleep", "Studio", Date{2000});
  EXPECT_TRUE(offline.isOffline());
  EXPECT_TRUE(offline.important);
  const auto aps = apsOf(offline);
  EXPECT_EQ(aps["stale-date"], aps["timestamp"]);
  EXPECT_EQ(aps["content-state"]["connected"], false);
  EXPECT_EQ(aps["content-state"]["offline"], "sleep");
}

TEST(LiveActivityImportance, ChangesThatCannotWait) {
  // Each row is old value, new value, important or not. Reaching 90 from below counts, while 40 to
  // 89 does not, however large the rise. A drop of 11 (50 to 39) counts and a drop of 10 (50 to
  // 40) does not. A missing value on either side of 95 counts too.
  const std::vector<std::tuple<std::optional<std::int64_t>, std::optional<std::int64_t>, bool>>
      fives{{85, 90, true},  {50, 39, true},           {50, 40, false},
            {40, 89, false}, {std::nullopt, 95, true}, {95, std::nullopt, true}};
  for (const auto& [from, to, important] : fives) {
    SCOPED_TRACE(from.value_or(-1) * 1000 + to.value_or(-1));
    EXPECT_EQ(LiveActivityDriver::isImportant(contentWith(from), contentWith(to)), important);
  }
  // Adding an account, removing one and swapping two are each important, so the order of the
  // accounts matters and not just which ones are there.
  LiveLimits base = contentWith(50);
  LiveLimits added = base;
  added.accounts.push_back(added.accounts[0]);
  added.accounts[1].id = "b";
  LiveLimits moved = added;
  std::swap(moved.accounts[0], moved.accounts[1]);
  EXPECT_TRUE(LiveActivityDriver::isImportant(base, added));
  EXPECT_TRUE(LiveActivityDriver::isImportant(added, base));
  EXPECT_TRUE(LiveActivityDriver::isImportant(added, moved));
  // Counts and display names may change together and still wait for the throttle.
  LiveLimits minor = base;
  minor.working = 3;
  minor.hidden = 2;
  minor.accounts[0].name = "Other";
  EXPECT_FALSE(LiveActivityDriver::isImportant(base, minor));
  LiveLimits limited = base;
  limited.accounts[0].limitedUntil = 5;
  EXPECT_TRUE(LiveActivityDriver::isImportant(base, limited));
  // An empty list of asks still differs from asks that were never set, and that alone is
  // important.
  LiveLimits asked = base;
  asked.asks = std::vector<LiveAsk>{};
  EXPECT_TRUE(LiveActivityDriver::isImportant(base, asked));
}

TEST(LiveActivityDriverPlan, UpdatesAreThrottledAndKeptAlive) {
  LiveActivityDriver driver;
  const Device device = phone();
  // With nothing sent before, the first update goes out at once with priority 10.
  auto first = driver.plan(device, contentWith(10), "Mac", Date{1000});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].token, "activity");
  EXPECT_EQ(first[0].push.event, Event::update);
  EXPECT_EQ(first[0].push.priority(), 10);
  EXPECT_EQ(apsOf(first[0].push)["stale-date"], 1720);

  // The updated time alone is no change. A minor change has to wait 120 seconds from the last
  // push: at 1119 it is held, at 1120 it goes out with priority 5.
  EXPECT_TRUE(driver.plan(device, contentWith(10, 0, 1060), "Mac", Date{1060}).empty());
  EXPECT_TRUE(driver.plan(device, contentWith(10, 1), "Mac", Date{1119}).empty());
  auto minor = driver.plan(device, contentWith(10, 1), "Mac", Date{1120});
  ASSERT_EQ(minor.size(), 1u);
  EXPECT_EQ(minor[0].push.priority(), 5);
  // The same content is repeated 300 seconds after the last push, counted from 1120 and not from
  // the calls that planned nothing.
  EXPECT_TRUE(driver.plan(device, contentWith(10, 1), "Mac", Date{1419}).empty());
  EXPECT_EQ(driver.plan(device, contentWith(10, 1), "Mac", Date{1420}).size(), 1u);  // heartbeat
  // Going from 10 to 95 is important, so it passes the throttle one second after the heartbeat.
  EXPECT_EQ(driver.plan(device, contentWith(95, 1), "Mac", Date{1421}).size(), 1u);

  // Forgetting the device drops its history, so unchanged content is sent again just one second
  // later.
  driver.forget("d1");
  EXPECT_EQ(driver.plan(device, contentWith(95, 1), "Mac", Date{1422}).size(), 1u);
}

TEST(LiveActivityDriverPlan, RemoteStartsWaitForTheAppAndRetryEveryTenMinutes) {
  LiveActivityDriver driver;
  Device device = phone();
  device.activityToken.reset();
  // Without an activity token only a remote start is possible. Seen 30 seconds ago, the device is
  // left alone; seen 100 seconds ago, it gets the start.
  device.lastSeenAt = Date{970};
  EXPECT_TRUE(driver.plan(device, contentWith(1), "Mac", Date{1000}).empty());
  device.lastSeenAt = Date{900};
  auto start = driver.plan(device, contentWith(1), "Mac", Date{1000});
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].token, "start");
  EXPECT_EQ(start[0].push.event, Event::start);
  EXPECT_EQ(apsOf(start[0].push)["attributes"]["deviceId"], "d1");
  EXPECT_TRUE(driver.plan(device, contentWith(1), "Mac", Date{1300}).empty());
  // Exactly 600 seconds after the start at 1000 is still too early; by 1660 the retry goes out.
  EXPECT_TRUE(driver.plan(device, contentWith(1), "Mac", Date{1600}).empty());
  EXPECT_EQ(driver.plan(device, contentWith(1), "Mac", Date{1660}).size(), 1u);
  device.activityStartToken.reset();
  EXPECT_TRUE(driver.plan(device, contentWith(1), "Mac", Date{5000}).empty());
}

TEST(LiveActivityDriverPlan, AnOldActivityIsEndedAndStartedAnew) {
  LiveActivityDriver driver;
  Device device = phone();
  device.activityStartedAt = Date{1000};
  // The activity is 27901 seconds old, one past the limit, and the device was last seen 600
  // seconds ago, so nothing holds back the start. The end must come first, and each push uses its
  // own token.
  device.lastSeenAt = Date{1000 + 27901 - 600};
  const Date now{1000 + 27901};
  auto plans = driver.plan(device, contentWith(1), "Mac", now);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].token, "activity");
  EXPECT_EQ(plans[0].push.event, Event::end);
  EXPECT_EQ(plans[1].token, "start");
  EXPECT_EQ(plans[1].push.event, Event::start);
  // Within ten minutes of that start, the old activity gets updates again.
  auto next = driver.plan(device, contentWith(1), "Mac", now + 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].push.event, Event::update);

  LiveActivityDriver fresh;
  // An age of exactly 27900 still gets a plain update. The new driver keeps the start planned
  // above from influencing the result.
  device.activityStartedAt = Date{now.seconds - 27900};
  EXPECT_EQ(fresh.plan(device, contentWith(1), "Mac", now).at(0).push.event, Event::update);
  device.activityStartedAt = Date{1000};
  device.lastSeenAt = now - 10;  // the app is open: the end goes out, the start waits
  auto held = LiveActivityDriver().plan(device, contentWith(1), "Mac", now);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].push.event, Event::end);
}

TEST(LiveActivityDriverPlan, TurnedOffEndsTheActivityEveryTime) {
  LiveActivityDriver driver;
  Device device = phone();
  device.liveActivity = false;
  // The end is repeated one second later with the same content, so neither throttle nor history
  // applies to it. It stops once the device has no activity token.
  for (double at : {1000.0, 1001.0}) {
    auto plans = driver.plan(device, contentWith(1), "Mac", Date{at});
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].push.event, Event::end);
    const auto aps = apsOf(plans[0].push);
    EXPECT_EQ(aps["dismissal-date"], aps["timestamp"]);
    EXPECT_FALSE(aps.contains("stale-date"));
  }
  device.activityToken.reset();
  EXPECT_TRUE(driver.plan(device, contentWith(1), "Mac", Date{1002}).empty());
}

TEST(LiveActivityDriverOffline, SuspendsUntilResumed) {
  LiveActivityDriver driver;
  // This device still has a token, so the switched-off setting alone must keep it from getting a
  // notice.
  Device off = phone();
  off.id = "d2";
  off.liveActivity = false;
  Device noToken = phone();
  noToken.id = "d3";
  noToken.activityToken.reset();
  const auto notices =
      driver.goingOffline({phone(), off, noToken}, contentWith(1), "quit", "Mac", Date{1000});
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].deviceId, "d1");
  EXPECT_EQ(notices[0].token, "activity");
  EXPECT_EQ(notices[0].push.state.offline, "quit");
  EXPECT_TRUE(driver.isSuspended());
  // A jump to 99 after 4000 seconds would otherwise be due, so the empty plan shows that
  // suspension wins over both importance and heartbeat.
  EXPECT_TRUE(driver.plan(phone(), contentWith(99), "Mac", Date{5000}).empty());
  driver.resume();
  EXPECT_FALSE(driver.isSuspended());
  // The content equals what went out with the offline notice a second before, yet after resume it
  // is sent again and marked important.
  auto plans = driver.plan(phone(), contentWith(1), "Mac", Date{5001});
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_TRUE(plans[0].push.important);
}

}  // namespace
}  // namespace nimbrel::live_activity_driver_test
