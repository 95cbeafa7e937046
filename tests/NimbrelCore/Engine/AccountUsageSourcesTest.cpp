/*
 * Checks how usage readings from three places, the desktop history file, the statusline cache file
 * and the usage API, are gathered per account. The first tests cover how profiles are grouped
 * under an account key and which member leads the group. The others run on UsageFixture, which
 * joins a real LiveUsageStore with a canned transport and a scratch folder. Readings are put in
 * place through its helpers, then liveAccountUsage merges them and keeps them in liveHistory,
 * which later calls on the same sources object draw on.
 */
#include "NimbrelCore/Engine/AccountUsageSources.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "NimbrelCore/CoreTestSupport.hpp"

namespace nimbrel::account_usage_sources_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

const Date kNow{1740830400};  // 2025-03-01T12:00:00Z

Profile profile(const std::string& id) {
  return Profile{id, id, Url::file(fs::path("/profiles") / id, true), std::nullopt};
}

std::vector<std::string> ids(const std::vector<Profile>& profiles) {
  std::vector<std::string> result;
  for (const auto& p : profiles) result.push_back(p.id);
  return result;
}

TEST(AccountGroups, GroupsByKeyInFirstSeenOrder) {
  // B has no key, so it forms a group of its own under profile:B. X has a key but no profile and
  // leaves no trace. The group of A and C comes first because A is met first.
  const auto groups = accountGroups({profile("A"), profile("B"), profile("C")},
                                    {{"A", "acc/org"}, {"C", "acc/org"}, {"X", "other"}});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].key, "acc/org");
  EXPECT_EQ(ids(groups[0].members), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(groups[1].key, "profile:B");
  EXPECT_EQ(ids(groups[1].members), (std::vector<std::string>{"B"}));
  EXPECT_TRUE(accountGroups({}, {{"A", "acc"}}).empty());
}

TEST(AccountGroups, PrimaryProfile) {
  struct Case {
    std::vector<std::string> members;
    std::string expected;
  };
  // A named profile beats default and the terminal ones, and default beats plain terminal,
  // whatever the order of members. In the last case the prefix up to \x1e does not count for the
  // ranking but stays in the id. Its literals are split after \x1e because a hex escape runs on as
  // long as hex digits follow, and would swallow the d of default.
  const Case cases[] = {
      {{"default", "work"}, "work"},
      {{"terminal", "default"}, "default"},
      {{"terminal:claude-work", "terminal"}, "terminal:claude-work"},
      {{"default", "terminal", "work", "home"}, "work"},
      {{"\x1fmac-1\x1e"
        "default",
        "\x1fmac-1\x1e"
        "work"},
       "\x1fmac-1\x1e"
       "work"},
  };
  for (const auto& c : cases) {
    AccountGroup group{"k", {}};
    for (const auto& id : c.members) group.members.push_back(profile(id));
    EXPECT_EQ(group.primary().id, c.expected);
  }
}

// Sets access and modification time to a whole second, so tests choose the file time themselves
// instead of depending on when a write happened. A fraction in the argument is cut off.
void setMtime(const fs::path& file, double seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The lambdas capture this and read apiBody and access at the moment of the call, so a test may
// change both after construction. It also means a fixture must stay where it was built and not be
// copied or moved. The order of members matters: clock comes before store and store before
// sources, since each is used to build the next.
struct UsageFixture {
  ScratchFolder scratch;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow.seconds);
  std::string apiBody = R"({"five_hour": {"utilization": 12}, "seven_day": {"utilization": 30}})";
  std::map<std::string, UsageAccess> access;
  // The first token source yields a login and the second reports none. The transport answers each
  // request with status 200 and apiBody, so no network is involved.
  LiveUsageStore store{[](const CLIConfigDir&) -> UsageResult<OAuthToken> {
                         return OAuthToken{"sk-test", std::nullopt, std::nullopt};
                       },
                       [](const CLIConfigDir&) -> UsageResult<OAuthToken> {
                         return UsageFetchError::noLogin("none");
                       },
                       [this](const HttpRequest&, std::stop_token) -> TransportResult {
                         return HttpResponse{200, apiBody, {}};
                       },
                       clock, false};
  AccountUsageSources sources{store, [this](const CLIConfigDir& dir) {
                                auto found = access.find(dir.profileId());
                                // A directory without an entry in access counts as off, so a test
                                // has to opt in to the API, as apiReading does.
                                return found == access.end() ? UsageAccess::off : found->second;
                              }};

  Profile desktopProfile(const std::string& id) {
    fs::create_directories(scratch / id);
    return Profile{id, id, Url::file(scratch / id, true), std::nullopt};
  }
  // Without an org the directory has no account at all, and the organisation then has to come from
  // the caller of liveAccountUsage.
  CLIConfigDir configDir(const std::string& name, std::optional<std::string> org = std::nullopt) {
    fs::create_directories(scratch / name);
    std::optional<CLIAccount> account;
    if (org) account = CLIAccount{"acc", org, std::nullopt, std::nullopt};
    return CLIConfigDir(scratch / name, false, scratch.path(), account);
  }
  void statusline(const CLIConfigDir& dir, double fiveHour, Date at) {
    // The ts field is in seconds here, while the t of the desktop history is in milliseconds.
    putFile(dir.dir / ".usage-cache.json", R"({"five_hour": )" + std::to_string(fiveHour) +
                                               R"(, "seven_day": 5, "ts": )" +
                                               std::to_string(at.seconds) + "}");
  }
  // Puts an API reading with time `at` into the store. The access entry stays set afterwards, so a
  // following liveAccountUsage sees the same permission. A failed ASSERT leaves only this helper,
  // not the test that called it.
  void apiReading(const CLIConfigDir& dir, Date at) {
    access[dir.profileId()] = UsageAccess::onRequest;
    auto status = store.fetchNow(dir, UsageAccess::onRequest, UsageLoginPolicy::Trigger::poll, at);
    ASSERT_TRUE(status.reading);
  }
};

TEST(AccountUsageSources, DesktopHistoryIsReadAgainOnlyWhenItsFileChanges) {
  UsageFixture f;
  const Profile work = f.desktopProfile("work");
  const fs::path file = f.scratch / "work" / "plan-usage-history.json";

  EXPECT_TRUE(f.sources.samples(work).empty());  // missing file
  putFile(file, R"({"samples":[{"t":1000000,"org":"o1","u":{"fh":10,"sd":1}}]})");
  setMtime(file, kNow.seconds - 100);
  EXPECT_EQ(f.sources.samples(work), (std::vector<UsageSample>{{Date{1000}, "o1", 10, 1}}));

  // New content under the same modification time is not read.
  putFile(file, R"({"samples":[{"t":2000000,"org":"o1","u":{"fh":20,"sd":2}}]})");
  setMtime(file, kNow.seconds - 100);
  // The old sample is still expected, which shows that an unchanged modification time is enough to
  // skip the read. Both contents have the same length too, so a change in size is not covered
  // here.
  EXPECT_EQ(f.sources.samples(work), (std::vector<UsageSample>{{Date{1000}, "o1", 10, 1}}));
  setMtime(file, kNow.seconds - 50);
  EXPECT_EQ(f.sources.samples(work), (std::vector<UsageSample>{{Date{2000}, "o1", 20, 2}}));

  fs::remove(file);
  // The samples kept from the last read must go with the file.
  EXPECT_TRUE(f.sources.samples(work).empty());
}

TEST(AccountUsageSources, DesktopSamplesOfTheMemberWithTheNewestReading) {
  UsageFixture f;
  const Profile a = f.desktopProfile("a");
  const Profile b = f.desktopProfile("b");
  const Profile empty = f.desktopProfile("empty");
  putFile(f.scratch / "a" / "plan-usage-history.json",
          R"({"samples":[{"t":1000000,"org":"o1","u":{"fh":1}},
                         {"t":5000000,"org":"o2","u":{"fh":5}}]})");
  putFile(f.scratch / "b" / "plan-usage-history.json",
          R"({"samples":[{"t":3000000,"org":"o1","u":{"fh":3}}]})");

  EXPECT_EQ(f.sources.desktopSamples({a, b}, std::nullopt).back().t, Date{5000});
  // With an organisation given, only its samples decide who is newest: the 5000 of a belongs to
  // o2, so b wins with 3000 against 1000. The result comes from that one member, and the o1 sample
  // of a is not mixed in.
  EXPECT_EQ(f.sources.desktopSamples({a, b}, "o1"),
            (std::vector<UsageSample>{{Date{3000}, "o1", 3, 0}}));
  EXPECT_EQ(f.sources.desktopSamples({empty, b}, "o2"), std::vector<UsageSample>{});
  // Equal newest times: the earlier member wins.
  putFile(f.scratch / "b" / "plan-usage-history.json",
          R"({"samples":[{"t":5000000,"org":"o2","u":{"fh":9}}]})");
  // Two writes in quick succession can get the same time from the file system, and the new content
  // would then go unread. An explicit time rules that out.
  setMtime(f.scratch / "b" / "plan-usage-history.json", kNow.seconds + 7);
  EXPECT_EQ(f.sources.desktopSamples({a, b}, "o2").back().fiveHour, 5);
  EXPECT_EQ(f.sources.desktopSamples({b, a}, "o2").back().fiveHour, 9);
  EXPECT_TRUE(f.sources.desktopSamples({}, std::nullopt).empty());
}

TEST(AccountUsageSources, WithoutDirectoriesOnlyTheDesktopCounts) {
  UsageFixture f;
  const std::vector<UsageSample> desktop = {{kNow - 60, "o1", 40, 10}};
  const auto usage = f.sources.liveAccountUsage(desktop, std::nullopt, {}, kNow);
  EXPECT_EQ(usage, AccountUsage::combine(desktop, {}, "", {}, kNow));
  EXPECT_TRUE(f.sources.liveHistory().empty());
}

TEST(AccountUsageSources, DirectoryWithoutAccessStillUsesItsStatusline) {
  UsageFixture f;
  const CLIConfigDir dir = f.configDir(".claude-work", "org-9");
  f.statusline(dir, 42, kNow - 20);

  const auto usage = f.sources.liveAccountUsage({}, std::nullopt, {dir}, kNow);
  ASSERT_EQ(usage.samples.size(), 1u);
  EXPECT_EQ(usage.samples[0].fiveHour, 42);
  EXPECT_EQ(usage.source,
            "statusline cache (usage API: " + UsageFetchError::usageOff().description(kNow) + ")");
  // The organisation comes from the directory's account when none is given.
  EXPECT_EQ(f.sources.liveHistory().at(dir.dir.string()),
            (std::vector<UsageSample>{{kNow - 20, "org-9", 42, 5}}));
}

TEST(AccountUsageSources, HistoryKeepsReadingsAtLeast30SecondsApart) {
  struct Case {
    double statuslineAfterApi;
    size_t expectedSamples;
  };
  // The API reading is at kNow - 60 and the statusline one lies this many seconds from it. A gap
  // of 10 or 29.9 leaves one sample and a gap of exactly 30 leaves two, on either side.
  for (const auto& c : {Case{10, 1}, Case{-29.9, 1}, Case{40, 2}, Case{-30, 2}}) {
    UsageFixture f;
    const CLIConfigDir dir = f.configDir(".claude-home");
    const Date apiAt = kNow - 60;
    f.apiReading(dir, apiAt);
    f.statusline(dir, 50, apiAt + c.statuslineAfterApi);

    f.sources.liveAccountUsage({}, "org-1", {dir}, kNow);
    const auto& history = f.sources.liveHistory().at(dir.dir.string());
    ASSERT_EQ(history.size(), c.expectedSamples) << c.statuslineAfterApi;
    const auto api = std::find_if(history.begin(), history.end(),
                                  [&](const UsageSample& s) { return s.t == apiAt; });
    ASSERT_NE(api, history.end());
    // When the two are too close it is the API reading that stays, even if the statusline one is
    // older, as with -29.9.
    EXPECT_EQ(*api, (UsageSample{apiAt, "org-1", 12, 30}));
    EXPECT_TRUE(std::is_sorted(history.begin(), history.end(),
                               [](const auto& x, const auto& y) { return x.t < y.t; }));
  }
}

TEST(AccountUsageSources, HistoryFeedsLaterPollsAndDropsWhatIsEightDaysOld) {
  UsageFixture f;
  const CLIConfigDir dir = f.configDir(".claude-work");
  const CLIConfigDir other = f.configDir(".claude-other");
  // 691200 s are eight days, so at kNow this reading is 691100 s old and has 100 s left before it
  // reaches the limit.
  const Date first = kNow - 691200 + 100;
  f.statusline(dir, 10, first);
  f.sources.liveAccountUsage({}, "o", {dir, other}, first + 5);
  EXPECT_EQ(f.sources.liveHistory().at(dir.dir.string()).size(), 1u);
  // A directory that gave no reading still gets an entry, with an empty list.
  EXPECT_TRUE(f.sources.liveHistory().at(other.dir.string()).empty());

  // A later poll without a new reading still sees the kept one through the history.
  fs::remove(dir.dir / ".usage-cache.json");
  const auto later = f.sources.liveAccountUsage({}, "o", {dir, other}, kNow);
  ASSERT_EQ(later.samples.size(), 1u);
  EXPECT_EQ(later.samples[0].t, first);

  // 8 days and 1 s after the reading it is dropped (the merge of that poll still saw it).
  f.sources.liveAccountUsage({}, "o", {dir}, first + 691201);
  EXPECT_TRUE(f.sources.liveHistory().at(dir.dir.string()).empty());
}

}  // namespace
}  // namespace nimbrel::account_usage_sources_test
