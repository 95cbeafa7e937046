/*
 * Checks the order in which accounts are shown, and how profiles and locations are lined up behind
 * them. Small shapes are turned into accounts whose times are given as ages before one fixed
 * moment, so the results do not depend on the clock. The tier is tested first, then the sort that
 * uses it, then the sort of other items by account, and last the snapshot that applies both.
 */
#include "NimbrelProtocol/Models/ProfileOrder.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Models/Snapshot.hpp"
#include "SnapshotFixtures.hpp"

namespace nimbrel::profile_order_test {
namespace {

using namespace nimbrel::testing;

const Date now{t0};

// A shape with just a name is an offline account with no known activity. Ages are positive for the
// past, so a negative one lies in the future.
struct Shape {
  std::string name;
  bool running = false;
  AccountState state = AccountState::offline;
  std::optional<double> lastActiveAt;  // seconds before now
  std::vector<double> chatsAgo;        // each chat's last activity, seconds before now
};

// An unset age leaves lastActiveAt as accountFor made it, so the chats decide how recent the
// account is.
AccountStatus build(const Shape& shape) {
  AccountStatus account = accountFor(shape.name);
  account.running = shape.running;
  account.state = shape.state;
  if (shape.lastActiveAt) account.lastActiveAt = now - *shape.lastActiveAt;
  for (double ago : shape.chatsAgo)
    account.sessions.push_back(chatIn(shape.name + "-chat", shape.name, now.seconds - ago));
  return account;
}

std::vector<std::string> idsOf(const std::vector<AccountStatus>& accounts) {
  std::vector<std::string> ids;
  for (const auto& account : accounts) ids.push_back(account.id());
  return ids;
}

// Tier 0 is running or working, whatever the age; tier 1 is active within 30 days; tier 2 is older
// or never active. The limit is inclusive: 30 * 86400 = 2592000 seconds is still tier 1, and a
// quarter of a second more is tier 2. A time later than now counts as recent, and limited alone
// does not lift an account to tier 0. The account's own time beats its chats, even when a chat is
// newer.
TEST(ProfileOrder, Tiers) {
  struct Case {
    Shape shape;
    int tier;
  } cases[] = {
      {{"running, 90 days ago", true, AccountState::free, 90 * day}, 0},
      {{"working, 90 days ago", false, AccountState::working, 90 * day}, 0},
      {{"running, never active", true, AccountState::free}, 0},
      {{"limited but not running", false, AccountState::limited, 1 * day}, 1},
      {{"exactly 30 days", false, AccountState::offline, 2'592'000}, 1},
      {{"30 days and a second", false, AccountState::offline, 2'592'001}, 2},
      {{"30 days and a fraction", false, AccountState::offline, 2'592'000.25}, 2},
      {{"later than now", false, AccountState::offline, -3600}, 1},
      {{"newest chat 5 days ago", false, AccountState::offline, std::nullopt, {40 * day, 5 * day}},
       1},
      {{"only chat 40 days ago", false, AccountState::offline, std::nullopt, {40 * day}}, 2},
      {{"own time wins over chats", false, AccountState::offline, 40 * day, {1 * day}}, 2},
      {{"never active", false, AccountState::offline}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProfileOrder::tier(build(c.shape), now), c.tier) << c.shape.name;
  }
  // The newest chat counts, not the first or last in the list: of 40, 5 and 9 days it is 5.
  EXPECT_EQ(
      ProfileOrder::lastActive(build(
          {"chats", false, AccountState::offline, std::nullopt, {40 * day, 5 * day, 9 * day}})),
      now - 5 * day);
  // Without a time of its own or a chat there is no date at all, rather than a very old one.
  EXPECT_FALSE(ProfileOrder::lastActive(build({"none"})));
}

// Within a tier the latest comes first and accounts without a date come last: F at 2 days precedes
// B at 90, then E. A and G tie at one day and keep their input order, as do C and H, so the sort
// must be stable.
TEST(ProfileOrder, AccountsSortByTierThenLatestThenInputOrder) {
  const std::vector<Shape> shapes = {
      {"A-yesterday", false, AccountState::offline, 1 * day},
      {"B-running-90d", true, AccountState::free, 90 * day},
      {"C-never", false, AccountState::offline},
      {"D-40d", false, AccountState::offline, 40 * day},
      {"E-running-never", true, AccountState::free},
      {"F-working-2d", false, AccountState::working, 2 * day},
      {"G-yesterday", false, AccountState::offline, 1 * day},
      {"H-never", false, AccountState::offline},
      {"I-chat-3d", false, AccountState::offline, std::nullopt, {3 * day}},
  };
  std::vector<AccountStatus> accounts;
  for (const auto& shape : shapes) accounts.push_back(build(shape));
  EXPECT_EQ(
      idsOf(ProfileOrder::sorted(accounts, now)),
      (std::vector<std::string>{"F-working-2d", "B-running-90d", "E-running-never", "A-yesterday",
                                "G-yesterday", "I-chat-3d", "D-40d", "C-never", "H-never"}));
  EXPECT_TRUE(ProfileOrder::sorted(std::vector<AccountStatus>{}, now).empty());
}

// Items are grouped by account and keep their input order inside a group, so zz stays before z.
// The id shared is listed by both x and y and goes with the first. z follows its account although
// the member list holds just zz, and items without an account go last.
TEST(ProfileOrder, ItemsFollowTheirAccounts) {
  const std::vector<AccountStatus> like = {accountFor("x", "ux", {"x", "shared"}),
                                           accountFor("y", "uy", {"y", "shared"}),
                                           accountFor("z", "uz", {"zz"})};
  const std::vector<std::string> items = {"orphan1", "y", "zz", "shared", "x", "orphan2", "z"};
  const auto sorted = ProfileOrder::sorted(
      items, [](const std::string& id) -> const std::string& { return id; }, like);
  EXPECT_EQ(sorted,
            (std::vector<std::string>{"shared", "x", "y", "zz", "z", "orphan1", "orphan2"}));
}

TEST(ProfileOrder, OrderedSnapshotMovesOnlyAccountsProfilesAndLocations) {
  Snapshot snapshot = emptySnapshot();
  AccountStatus home = build({"home", false, AccountState::offline, 50 * day});
  AccountStatus work = build({"work", true, AccountState::free, 1 * day});
  work.memberProfileIds = {"work", "terminal"};
  snapshot.accounts = {home, work};
  snapshot.profiles = {profileFor("orphan"), profileFor("home"), profileFor("work")};
  snapshot.locations = {locationOf("home"), locationOf("orphan"), locationOf("work")};
  // Prompts and queue start with home, which sorts second, so reordering them by account would be
  // noticed below.
  snapshot.prompts = {promptIn("p-home", "home", t0), promptIn("p-work", "work", t0 - 9)};
  snapshot.queue = {queuedIn("q-home", "home"), queuedIn("q-work", "work")};

  const Snapshot ordered = snapshot.ordered();
  EXPECT_EQ(idsOf(ordered.accounts), (std::vector<std::string>{"work", "home"}));
  std::vector<std::string> profiles, locations;
  for (const auto& profile : ordered.profiles) profiles.push_back(profile.id);
  for (const auto& location : ordered.locations) locations.push_back(location.profileId);
  // orphan has no account and ends up last, though it came first among the profiles and second
  // among the locations.
  EXPECT_EQ(profiles, (std::vector<std::string>{"work", "home", "orphan"}));
  EXPECT_EQ(locations, (std::vector<std::string>{"work", "home", "orphan"}));
  EXPECT_EQ(ordered.prompts, snapshot.prompts);
  EXPECT_EQ(ordered.queue, snapshot.queue);
  // A year later the order is the same: work is running, so its age does not lower its tier, and
  // home was already in the last one.
  EXPECT_EQ(snapshot.ordered(now + 365 * day).accounts, ordered.accounts);
  // A snapshot about to go, reordered in place (as of its own time), gives the same.
  EXPECT_EQ(Snapshot(snapshot).ordered(), ordered);
}

}  // namespace
}  // namespace nimbrel::profile_order_test
