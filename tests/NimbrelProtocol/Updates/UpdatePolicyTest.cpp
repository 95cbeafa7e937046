/*
 * Pins the rules that turn a manifest, the installed version and build, the time and the seen ids
 * into a decision. UpdatePolicy::evaluate yields none, a soft update or a block, and chooses
 * announcements independently of that status. The link choice and the announcement filter are also
 * tested on their own. Everything comes in as an argument, so each table row stands alone with the
 * fixed time kNow.
 */
#include "NimbrelProtocol/Updates/UpdatePolicy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nimbrel::update_policy_test {
namespace {

using std::nullopt;

const Date kNow{1'800'000'000};

// Rows expecting none leave out the link and the id, because such a decision carries no info to
// compare.
struct Row {
  const char* name;
  std::optional<std::string> current;
  std::optional<std::string> build;
  PlatformRelease release;
  std::set<std::string> seen;
  enum { none, blocked, soft } status;
  std::optional<std::string> url;
  std::string seenId;
};

TEST(UpdatePolicy, Decisions) {
  const std::string store = "https://apps.example/app";
  // A block needs a usable link. With only an http address the row for 1.0 under a minimum of 2.0
  // becomes a soft update, and one that an earlier dismissal does not hide. A minimum above the
  // latest version is ignored, since no offered version could meet it: 2.0 is offered 2.5, and 2.5
  // is offered nothing. Builds count too: 40 under a minimum of 41 blocks even at the latest
  // version, and at equal versions 44 under 45 gives a soft update whose id ends in "+45".
  const Row rows[] = {
      {"below the minimum with a link",
       "1.0",
       nullopt,
       PlatformRelease{"2.0", nullopt, "2.1", nullopt, nullopt, store},
       {},
       Row::blocked,
       store,
       "update:2.1"},
      {"below the minimum without a usable link",
       "1.0",
       nullopt,
       PlatformRelease{"2.0", nullopt, "2.1", nullopt, "http://x.example/d"},
       {"update:2.1"},
       Row::soft,
       nullopt,
       "update:2.1"},
      {"a minimum past the latest is ignored",
       "2.0",
       nullopt,
       PlatformRelease{"3.0", nullopt, "2.5", nullopt, nullopt, store},
       {},
       Row::soft,
       store,
       "update:2.5"},
      {"at the latest below an ignored minimum",
       "2.5",
       nullopt,
       PlatformRelease{"3.0", nullopt, "2.5", nullopt, nullopt, store},
       {},
       Row::none},
      {"below the minimum build",
       "9.0",
       "40",
       PlatformRelease{nullopt, 41, "9.0", nullopt, nullopt, store},
       {},
       Row::blocked,
       store,
       "update:9.0"},
      {"same version, older build",
       "2.1",
       "44",
       PlatformRelease{nullopt, nullopt, "2.1", 45, nullopt, store},
       {},
       Row::soft,
       store,
       "update:2.1+45"},
      {"same version, older build, dismissed",
       "2.1",
       "44",
       PlatformRelease{nullopt, nullopt, "2.1", 45, nullopt, store},
       {"update:2.1+45"},
       Row::none},
      {"same version, no build",
       "2.1",
       nullopt,
       PlatformRelease{nullopt, nullopt, "2.1", 45, nullopt, store},
       {},
       Row::none},
      {"version unreadable",
       "beta",
       nullopt,
       PlatformRelease{nullopt, nullopt, "9.0", nullopt, nullopt, store},
       {},
       Row::none},
      {"version absent, below a minimum build",
       nullopt,
       " 3 ",
       PlatformRelease{nullopt, 4, "9.0", nullopt, nullopt, store},
       {},
       Row::blocked,
       store,
       "update:9.0"},
      {"newer and not dismissed",
       "1.0",
       nullopt,
       PlatformRelease{nullopt, nullopt, "1.1"},
       {},
       Row::soft,
       nullopt,
       "update:1.1"},
      {"current", "1.1", nullopt, PlatformRelease{nullopt, nullopt, "1.1"}, {}, Row::none},
      {"no versions at all", "1.0", nullopt, PlatformRelease{}, {}, Row::none},
  };
  for (const auto& row : rows) {
    // The release is filed under ios, the platform asked for below.
    const AppManifest manifest{nullopt, {{"ios", row.release}}, {}};
    const auto decision =
        UpdatePolicy::evaluate(manifest, AppPlatform::ios, row.current, row.build, kNow, row.seen);
    EXPECT_EQ(decision.status.isBlocked(), row.status == Row::blocked) << row.name;
    EXPECT_EQ(decision.status.isSoftUpdate(), row.status == Row::soft) << row.name;
    // Link, id and versions are compared only when the status carries info.
    if (const auto info = decision.status.info()) {
      EXPECT_EQ(info->url ? std::optional(info->url->absolute) : nullopt, row.url) << row.name;
      EXPECT_EQ(info->seenId, row.seenId) << row.name;
      EXPECT_EQ(info->currentVersion, row.current) << row.name;
      // The info repeats the version texts as given, not in their parsed form.
      EXPECT_EQ(info->latestVersion, row.release.latestVersion) << row.name;
    }
  }
  // A release for another platform must not leak into the decision.
  const AppManifest elsewhere{nullopt, {{"mac", PlatformRelease{"9.0"}}}, {}};
  EXPECT_EQ(UpdatePolicy::evaluate(elsewhere, AppPlatform::ios, "1.0", nullopt, kNow, {}),
            UpdateDecision::none());
  EXPECT_EQ(UpdatePolicy::evaluate(nullopt, AppPlatform::ios, "1.0", nullopt, kNow, {}),
            UpdateDecision::none());
  EXPECT_EQ(UpdatePolicy::seenUpdateId(""), "update:");
}

TEST(UpdatePolicy, LinkChoicePerPlatform) {
  // On mac the download comes first, on ios the store; an unusable address gives way to the other
  // one. Besides https, the app store schemes in these rows pass, in any case. Outer blanks are
  // trimmed. Plain http, ftp, a relative path and https without a host are refused, and nothing is
  // returned when neither address is usable.
  struct Case {
    AppPlatform platform;
    std::optional<std::string> download, store;
    std::optional<std::string> link;
  } cases[] = {
      {AppPlatform::mac, "https://d.example/a.zip", "https://s.example", "https://d.example/a.zip"},
      {AppPlatform::ios, "https://d.example/a.zip", "https://s.example", "https://s.example"},
      {AppPlatform::watch, "https://d.example/a.zip", nullopt, "https://d.example/a.zip"},
      {AppPlatform::mac, "itms-beta:app/1", "https://s.example", "itms-beta:app/1"},
      {AppPlatform::mac, "http://d.example", "https://s.example", "https://s.example"},
      {AppPlatform::mac, " https://d.example\t", nullopt, "https://d.example"},
      {AppPlatform::ios, "MACAPPSTORE://app/1", "https:///x", "MACAPPSTORE://app/1"},
      {AppPlatform::ios, "relative/path", "ftp://x.example", nullopt},
  };
  for (const auto& c : cases) {
    PlatformRelease release;
    release.downloadURL = c.download;
    release.storeURL = c.store;
    const auto link = UpdatePolicy::link(release, c.platform);
    EXPECT_EQ(link ? std::optional(link->absolute) : nullopt, c.link)
        << c.download.value_or("-") << " " << c.store.value_or("-");
  }
}

// The title is fixed because none of these tests depends on it.
Announcement announcement(std::string id, std::optional<std::int64_t> priority = nullopt,
                          std::optional<Date> startsAt = nullopt) {
  Announcement a{std::move(id), "Title"};
  a.priority = priority;
  a.startsAt = startsAt;
  return a;
}

std::vector<std::string> idsOf(const std::vector<Announcement>& list) {
  std::vector<std::string> ids;
  for (const auto& a : list) ids.push_back(a.id);
  return ids;
}

TEST(UpdatePolicy, AnnouncementOrder) {
  // Higher priority comes first, and an absent one ranks between 5 and -1. Next the later start
  // wins, with undated entries after dated ones. Equal dates fall back to the id, so a-dated
  // precedes b-dated although the list has them the other way round.
  const std::vector<Announcement> list = {
      announcement("plain"),
      announcement("b-dated", nullopt, kNow - 86400),
      announcement("a-dated", nullopt, kNow - 86400),
      announcement("top", 5),
      announcement("later", nullopt, kNow - 60),
      announcement("low", -1),
  };
  EXPECT_EQ(idsOf(UpdatePolicy::visible(list, AppPlatform::mac, nullopt, kNow, {})),
            (std::vector<std::string>{"top", "later", "a-dated", "b-dated", "plain", "low"}));
  // Seen ids are taken out, and the order of the rest does not change.
  EXPECT_EQ(idsOf(UpdatePolicy::visible(list, AppPlatform::mac, nullopt, kNow, {"top", "low"})),
            (std::vector<std::string>{"later", "a-dated", "b-dated", "plain"}));
}

TEST(UpdatePolicy, AnnouncementWindowsPlatformsAndVersions) {
  struct Case {
    const char* name;
    Announcement shown;
    std::optional<std::string> current;
    bool visible;
  } cases[] = {
      {"starts now",
       [] {
         auto a = announcement("a");
         // The start is inclusive: an announcement shows from that very second.
         a.startsAt = kNow;
         return a;
       }(),
       "1.0", true},
      {"starts later",
       [] {
         auto a = announcement("a");
         a.startsAt = kNow + 1;
         return a;
       }(),
       "1.0", false},
      {"ends now",
       [] {
         auto a = announcement("a");
         // The end is exclusive, so a window that ends now is already over.
         a.endsAt = kNow;
         return a;
       }(),
       "1.0", false},
      {"ends later",
       [] {
         auto a = announcement("a");
         a.endsAt = kNow + 1;
         return a;
       }(),
       "1.0", true},
      {"max 2.0 at 2.0.0",
       [] {
         auto a = announcement("a");
         // The maximum is inclusive and 2.0 equals 2.0.0, so only 2.0.1 falls outside.
         a.maxVersion = "2.0";
         return a;
       }(),
       "2.0.0", true},
      {"max 2.0 at 2.0.1",
       [] {
         auto a = announcement("a");
         a.maxVersion = "2.0";
         return a;
       }(),
       "2.0.1", false},
      {"min 2.0 at 2.0-beta",
       [] {
         auto a = announcement("a");
         // A pre-release orders below its release, so 2.0-beta does not reach 2.0.
         a.minVersion = "2.0";
         return a;
       }(),
       "2.0-beta", false},
      {"min 2.0 at 2.0",
       [] {
         auto a = announcement("a");
         a.minVersion = "2.0";
         return a;
       }(),
       "2.0", true},
      {"min with unknown version",
       [] {
         auto a = announcement("a");
         // A bound cannot be checked against an unknown version, so the announcement stays hidden.
         a.minVersion = "1";
         return a;
       }(),
       nullopt, false},
      {"unreadable max",
       [] {
         auto a = announcement("a");
         // A bound that does not parse hides the announcement instead of being ignored.
         a.maxVersion = "new";
         return a;
       }(),
       "1.0", false},
      {"watch only",
       [] {
         auto a = announcement("a");
         a.platforms = {{"WATCH"}};
         return a;
       }(),
       "1.0", false},
  };
  for (const auto& c : cases) {
    // Absent text parses to nullopt, which is how the row without a version reaches the filter.
    const auto current = AppVersion::parse(c.current);
    EXPECT_EQ(UpdatePolicy::visible({c.shown}, AppPlatform::mac, current, kNow, {}).size(),
              c.visible ? 1u : 0u)
        << c.name;
  }
  // Announcements are chosen whatever the update status.
  const AppManifest manifest{nullopt, {}, {announcement("a")}};
  // The version "x" does not parse and there is no release at all, yet the announcement, which
  // sets no bounds, is still chosen.
  EXPECT_EQ(UpdatePolicy::evaluate(manifest, AppPlatform::mac, "x", nullopt, kNow, {})
                .announcements.size(),
            1u);
}

}  // namespace
}  // namespace nimbrel::update_policy_test
