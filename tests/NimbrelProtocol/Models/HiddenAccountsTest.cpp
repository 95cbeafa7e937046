/*
 * Checks how hiding accounts changes a snapshot. An account is picked by its hide key, and its own
 * and member profiles then decide which profiles, locations, prompts and queue items go with it.
 * The hidden account is recorded in hiddenAccounts, while moves, replies, drafts and scheduled
 * continues stay. The main test runs a table of key sets over one fixture snapshot, on a const
 * original and on a temporary copy.
 */
#include <gtest/gtest.h>

#include "NimbrelProtocol/Models/Snapshot.hpp"
#include "SnapshotFixtures.hpp"

namespace nimbrel::hidden_accounts_test {
namespace {

using namespace nimbrel::testing;
using Ids = std::vector<std::string>;

// With no account id the key falls back to "profile:" and the profile id.
TEST(HiddenAccounts, HideKey) {
  EXPECT_EQ(accountFor("work", "acct-1").hideKey(), "acct-1");
  EXPECT_EQ(accountFor("work", "").hideKey(), "");
  EXPECT_EQ(accountFor("work").hideKey(), "profile:work");
}

// work (no uuid) and home (uuid) share the profile "default"; idle has nothing at all.
Snapshot threeAccounts() {
  AccountStatus work = accountFor("work", std::nullopt, {"work", "default"});
  // The chats differ in age so that the time recorded on hiding can be traced: it must be t0, from
  // w2, not t0 - 100.
  work.sessions = {chatIn("w1", "work", t0 - 100), chatIn("w2", "default", t0)};
  AccountStatus home = accountFor("home", "acct-h", {"home", "default"});
  home.lastActiveAt = Date{t0 - 5};
  Snapshot snapshot = emptySnapshot();
  snapshot.accounts = {work, home, accountFor("idle")};
  // Each profile gets exactly one item of each kind, so a single list of profile ids can describe
  // what remains in all four lists.
  for (const std::string id : {"work", "default", "home", "idle"}) {
    snapshot.profiles.push_back(profileFor(id));
    snapshot.locations.push_back(locationOf(id));
    snapshot.prompts.push_back(promptIn("p-" + id, id, t0));
    snapshot.queue.push_back(queuedIn("q-" + id, id));
  }
  snapshot.moves = populatedSnapshot().moves;
  // The reply, draft and scheduled continue all point at w1, a chat of the work account, so hiding
  // that account would reveal it if they were dropped too.
  snapshot.replies = {replyTo("r1", "w1")};
  snapshot.drafts = {{"w1", ChatDraft{"draft", ChatDraft::Source::phone, Date{t0}}}};
  snapshot.scheduled = {continueFor("w1", "work")};
  // An entry from before must survive and stay ahead of the new ones.
  snapshot.hiddenAccounts = {HiddenAccount{"earlier", "Earlier", std::nullopt}};
  return snapshot;
}

TEST(HiddenAccounts, HidingTakesOutAccountsWithEverythingOfTheirProfiles) {
  const HiddenAccount earlier{"earlier", "Earlier", std::nullopt};
  const HiddenAccount work{"profile:work", "Name of work", Date{t0}};  // from its newest chat
  const HiddenAccount home{"acct-h", "Name of home", Date{t0 - 5}};
  const HiddenAccount idle{"profile:idle", "Name of idle", std::nullopt};
  // A set of keys and what must remain after hiding them. Hiding work also removes "default",
  // although home lists that profile too. "profile:home" matches nothing, because home has an
  // account id and so its key is "acct-h". With three keys, the new entries follow the order of
  // the accounts, work, home, idle, not the sorted order of the keys.
  struct Case {
    std::set<std::string> keys;
    Ids accounts;
    Ids profiles;  // also the remaining locations, prompts and queue items by profile
    std::vector<HiddenAccount> hidden;
  } cases[] = {
      {{}, {"work", "home", "idle"}, {"work", "default", "home", "idle"}, {earlier}},
      {{"profile:work"}, {"home", "idle"}, {"home", "idle"}, {earlier, work}},
      {{"acct-h"}, {"work", "idle"}, {"work", "idle"}, {earlier, home}},
      {{"profile:home"}, {"work", "home", "idle"}, {"work", "default", "home", "idle"}, {earlier}},
      {{"no-such-key"}, {"work", "home", "idle"}, {"work", "default", "home", "idle"}, {earlier}},
      {{"profile:idle", "acct-h", "profile:work"}, {}, {}, {earlier, work, home, idle}},
  };
  const Snapshot original = threeAccounts();
  for (const auto& c : cases) {
    const std::string label =
        std::to_string(c.keys.size()) + " keys, first " + (c.keys.empty() ? "" : *c.keys.begin());
    const Snapshot hidden = original.hiding(c.keys);
    Ids accounts, profiles, locations, prompts, queue;
    for (const auto& account : hidden.accounts) accounts.push_back(account.id());
    for (const auto& profile : hidden.profiles) profiles.push_back(profile.id);
    for (const auto& location : hidden.locations) locations.push_back(location.profileId);
    for (const auto& prompt : hidden.prompts) prompts.push_back(prompt.profileId);
    for (const auto& item : hidden.queue) queue.push_back(item.profileId);
    EXPECT_EQ(accounts, c.accounts) << label;
    EXPECT_EQ(profiles, c.profiles) << label;
    EXPECT_EQ(locations, c.profiles) << label;
    EXPECT_EQ(prompts, c.profiles) << label;
    EXPECT_EQ(queue, c.profiles) << label;
    EXPECT_EQ(hidden.hiddenAccounts, c.hidden) << label;
    // What points at chats stays, whoever owns the chat.
    EXPECT_EQ(hidden.moves, original.moves) << label;
    EXPECT_EQ(hidden.replies, original.replies) << label;
    EXPECT_EQ(hidden.drafts, original.drafts) << label;
    EXPECT_EQ(hidden.scheduled, original.scheduled) << label;
    // One entry means only the earlier one is there and no key matched, so the whole snapshot must
    // come back unchanged.
    if (c.hidden.size() == 1) {
      EXPECT_EQ(hidden, original) << label;
    }
    // A snapshot about to go, changed in place, gives the same.
    EXPECT_EQ(Snapshot(original).hiding(c.keys), hidden) << label;
  }
}

TEST(HiddenAccounts, HiddenProfileIdsTakeOwnIdAndMembers) {
  // The member list leaves out the account's own profile id, yet "odd" must be in the result.
  // "profile:odd" finds nothing, since this account goes by "acct-o".
  AccountStatus odd = accountFor("odd", "acct-o", {"m1", "m2"});
  const auto accounts = std::vector<AccountStatus>{odd, accountFor("other", "acct-x")};
  EXPECT_EQ(Snapshot::hiddenProfileIds(accounts, {"acct-o"}),
            (std::set<std::string>{"odd", "m1", "m2"}));
  EXPECT_TRUE(Snapshot::hiddenProfileIds(accounts, {"profile:odd"}).empty());
}

}  // namespace
}  // namespace nimbrel::hidden_accounts_test
