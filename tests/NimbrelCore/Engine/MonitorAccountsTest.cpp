/*
 * Pins down the rules that turn an account's stops, forecasts, chats and processes into what a
 * monitor shows for it. The rules are called as plain functions with the current time passed in,
 * so nearly all tests are tables of cases around a fixed moment, with values on both sides of each
 * boundary. Stops are first sorted into recent and active ones, the active ones and the forecasts
 * then give a limit, and the limit together with chat activity and running processes gives the
 * account's state.
 */
#include "NimbrelCore/Engine/MonitorAccounts.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "NimbrelCore/Transcripts/ChatActivity.hpp"
#include "Platform/Clock.hpp"

namespace nimbrel::monitor_accounts_test {
namespace {

using Activity = SessionStatus::Activity;
namespace rules = MonitorAccounts;

constexpr double T = 1'740'830'400;  // 2025-03-01T12:00:00Z
// All times below are offsets in seconds from this moment, so no result depends on the real clock.
const Date now{T};

// Without a reset time the field stays unset, which the rules treat differently from a reset that
// has passed only in origin: neither makes a stop active.
RateLimitHit hit(double at, std::optional<double> resetsAt, LimitKind kind = LimitKind::fiveHour) {
  RateLimitHit result;
  result.at = Date{at};
  if (resetsAt) result.resetsAt = Date{*resetsAt};
  result.kind = kind;
  result.text = "Usage limit reached";
  return result;
}

// The sample time decides only when a forecast has no reset time, so many cases leave it out.
LimitForecast forecast(std::optional<double> percent, std::optional<double> resetsAt,
                       std::optional<double> sampleAt = std::nullopt) {
  LimitForecast result;
  result.percent = percent;
  if (resetsAt) result.resetsAt = Date{*resetsAt};
  if (sampleAt) result.sampleAt = Date{*sampleAt};
  return result;
}

// Without a folder the path is built from the id, so profiles with different ids get different
// folders and cannot match the same app instance.
Profile profile(const std::string& id, const std::string& name, const std::string& folder = "") {
  Profile result;
  result.id = id;
  result.name = name;
  result.dataDir = Url::file(folder.empty() ? "/nowhere/" + id : folder, true);
  return result;
}

// A terminal chat uses its id as its CLI session id too. A desktop chat starts without one, and
// tests that need it set it themselves.
SessionInfo chat(const std::string& id, double lastActivityAt, bool terminal = false) {
  SessionInfo result;
  result.id = id;
  result.profileId = terminal ? "terminal" : "default";
  result.lastActivityAt = Date{lastActivityAt};
  if (terminal) {
    result.cliSessionId = id;
    result.isTerminal = true;
  }
  return result;
}

SessionStatus status(const std::string& id, Activity activity, double lastActivityAt) {
  SessionStatus result;
  result.info = chat(id, lastActivityAt);
  result.activity = activity;
  return result;
}

// A stop is recent while it is less than 691200 seconds old, which is eight days of 86400. It is
// active if it is also later than the last success and its reset lies strictly ahead. A success at
// the very moment of the stop closes it, and a reset equal to now counts as reached.
TEST(MonitorAccounts, StopsSortIntoRecentAndActive) {
  struct Case {
    const char* name;
    RateLimitHit stop;
    double lastSuccess;
    bool recent;
    bool active;
  };
  // Stands for an account that never had a successful turn: it is earlier than every stop here, so
  // it closes none.
  const double noSuccess = Date::distantPast().seconds;
  const Case cases[] = {
      {"open, resetting later", hit(T - 60, T + 3600), noSuccess, true, true},
      {"a later success closes it", hit(T - 60, T + 3600), T - 30, true, false},
      {"a success at the same moment closes it", hit(T - 60, T + 3600), T - 60, true, false},
      {"an earlier success leaves it open", hit(T - 60, T + 3600), T - 61, true, true},
      {"no reset time", hit(T - 60, std::nullopt), noSuccess, true, false},
      {"reset already passed", hit(T - 60, T - 1), noSuccess, true, false},
      {"reset right now", hit(T - 60, T), noSuccess, true, false},
      {"just under eight days old", hit(T - 691199, T + 10), noSuccess, true, true},
      {"eight days old", hit(T - 691200, T + 10), noSuccess, false, false},
      {"written in the future", hit(T + 5, T + 10), noSuccess, true, true},
  };
  for (const auto& c : cases) {
    // Each case passes a single stop, so the list sizes are either 0 or 1 and show directly where
    // it was sorted.
    const auto sorted = rules::hits({c.stop}, Date{c.lastSuccess}, now);
    EXPECT_EQ(sorted.recent.size(), c.recent ? 1u : 0u) << c.name;
    EXPECT_EQ(sorted.active.size(), c.active ? 1u : 0u) << c.name;
  }

  // Order is kept.
  const auto both = rules::hits({hit(T - 20, T + 50), hit(T - 10, T + 40)}, Date{0}, now);
  ASSERT_EQ(both.active.size(), 2u);
  // The first stop resets later (T + 50) than the second (T + 40), so this order is that of the
  // input and not of the resets. The choice between equal resets in the limit rule relies on it.
  EXPECT_EQ(both.active[0].at, Date{T - 20});
}

// A forecast counts as full from 100 % on, but only with a reset still ahead. If it has no reset,
// its sample must be less than 1800 seconds old: 1799 passes and 1800 does not. A fresh sample
// does not help once a known reset has passed, as the cases with a sample at T - 10 show.
TEST(MonitorAccounts, ForecastShowsTheLimitReached) {
  struct Case {
    const char* name;
    LimitForecast forecast;
    bool reached;
  };
  const Case cases[] = {
      {"100 %, reset ahead", forecast(100, T + 60), true},
      {"over 100 %, reset ahead", forecast(150, T + 60), true},
      {"just under 100 %", forecast(99.9, T + 60), false},
      {"no percentage", forecast(std::nullopt, T + 60, T - 10), false},
      {"100 %, reset passed", forecast(100, T - 1, T - 10), false},
      {"100 %, reset now", forecast(100, T, T - 10), false},
      {"100 %, no reset, fresh sample", forecast(100, std::nullopt, T - 1799), true},
      {"100 %, no reset, half-hour-old sample", forecast(100, std::nullopt, T - 1800), false},
      {"100 %, no reset, no sample", forecast(100, std::nullopt), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules::showsLimitReached(c.forecast, now), c.reached) << c.name;
  }
}

// Active stops come first, and among them the one with the latest reset wins, the earlier in the
// list on a tie. Without a stop a full weekly forecast comes before a full five-hour one.
// Forecasts are never mixed with a stop: a stop that resets at T + 300 is reported although the
// weekly forecast runs until T + 86400.
TEST(MonitorAccounts, LimitComesFromTheActiveStopThenWeeklyThenFiveHour) {
  using Limit = rules::Limit;
  struct Case {
    const char* name;
    std::vector<RateLimitHit> active;
    LimitForecast fiveHour;
    LimitForecast weekly;
    Limit expected;
  };
  // At 40 % this forecast can never give a limit, so in the cases that use it the result comes
  // from the other inputs.
  const LimitForecast low = forecast(40, T + 600, T - 60);
  const Case cases[] = {
      {"a stop limits even with low forecasts",
       {hit(T - 60, T + 3600)},
       low,
       low,
       {Date{T + 3600}, LimitKind::fiveHour}},
      {"the stop that resets last",
       {hit(T - 90, T + 600), hit(T - 60, T + 7200, LimitKind::weekly), hit(T - 30, T + 900)},
       low,
       low,
       {Date{T + 7200}, LimitKind::weekly}},
      {"the first of equal resets",
       {hit(T - 90, T + 600, LimitKind::other), hit(T - 60, T + 600, LimitKind::weekly)},
       low,
       low,
       {Date{T + 600}, LimitKind::other}},
      {"a stop beats full forecasts",
       {hit(T - 60, T + 300)},
       forecast(100, T + 900),
       forecast(100, T + 86400),
       {Date{T + 300}, LimitKind::fiveHour}},
      {"weekly before five-hour",
       {},
       forecast(100, T + 900),
       forecast(100, T + 86400),
       {Date{T + 86400}, LimitKind::weekly}},
      {"five-hour when the weekly reset has passed",
       {},
       forecast(100, T + 900),
       forecast(100, T - 5, T - 60),
       {Date{T + 900}, LimitKind::fiveHour}},
      {"full without a reset: kind without a time",
       {},
       low,
       forecast(100, std::nullopt, T - 60),
       {std::nullopt, LimitKind::weekly}},
      {"full without a reset and a stale sample",
       {},
       forecast(100, std::nullopt, T - 1800),
       forecast(100, std::nullopt, T - 3600),
       {}},
      {"nothing full", {}, low, forecast(99, T + 60), {}},
  };
  for (const auto& c : cases) {
    // An expected value of {} has neither kind nor time. A limit with a kind but no time is a
    // different answer: the account is limited, but the end is unknown.
    EXPECT_EQ(rules::limit(c.active, c.fiveHour, c.weekly, now), c.expected) << c.name;
  }
}

// One account's stop seen over time: limited until the stop's reset, lifted by a later
// successful turn, and forgotten by the forecasts once it is eight days old.
TEST(MonitorAccounts, AStopLimitsUntilItsResetOrALaterSuccess) {
  auto clock = std::make_shared<ManualClock>(T);
  const RateLimitHit stop = hit(T - 60, T + 3600);
  const LimitForecast low = forecast(30, T + 7200, T - 120);
  // Sorts the stop again on every call, because whether it is active depends on both the time and
  // the last success. The low forecasts make sure that only the stop can limit.
  auto limitAt = [&](double lastSuccess) {
    const Date at{clock->now()};
    const auto sorted = rules::hits({stop}, Date{lastSuccess}, at);
    return rules::limit(sorted.active, low, low, at);
  };
  // Lies 540 seconds before the stop at T - 60, so this success does not close it.
  const double before = T - 600;

  EXPECT_EQ(limitAt(before), (rules::Limit{Date{T + 3600}, LimitKind::fiveHour}));
  // Now T + 3599, the last whole second before the reset. One second more makes the reset equal to
  // now, which ends the limit.
  clock->advance(3599);
  EXPECT_EQ(limitAt(before).kind, LimitKind::fiveHour);
  clock->advance(1);
  EXPECT_EQ(limitAt(before), rules::Limit{}) << "reset reached";

  // Goes back to before the reset, so that only the success at T + 5 can be what lifts the limit.
  clock->set(T + 10);
  EXPECT_EQ(limitAt(T + 5), rules::Limit{}) << "a later success in any chat lifts it";

  // The stop was written at T - 60, so its age is now exactly 691200 seconds, the first age that
  // no longer counts as recent.
  clock->set(T - 60 + 691200);
  EXPECT_TRUE(rules::hits({stop}, Date{before}, Date{clock->now()}).recent.empty());
}

// The first rule that applies decides: a limit, then any working chat, then whether the account
// runs, which separates free from offline. A working chat is enough even with no process found,
// while waiting and failed chats do not count as work.
TEST(MonitorAccounts, StateFollowsLimitThenWorkThenRunning) {
  struct Case {
    const char* name;
    bool limited;
    std::vector<Activity> activities;
    bool running;
    AccountState expected;
  };
  const Case cases[] = {
      {"limited wins over work", true, {Activity::working}, true, AccountState::limited},
      {"limited while not running", true, {}, false, AccountState::limited},
      {"a working chat", false, {Activity::idle, Activity::working}, false, AccountState::working},
      {"waiting is not working", false, {Activity::waiting}, true, AccountState::free},
      {"failed is not working", false, {Activity::failed}, false, AccountState::offline},
      {"running with nothing to do", false, {Activity::idle}, true, AccountState::free},
      {"nothing at all", false, {}, false, AccountState::offline},
  };
  for (const auto& c : cases) {
    rules::Limit limit;
    // The kind alone marks an account as limited. A missing reset time must not make it look free.
    if (c.limited) limit.kind = LimitKind::weekly;
    EXPECT_EQ(rules::state(limit, c.activities, c.running), c.expected) << c.name;
  }
}

// An app instance is looked for first, since it gives a pid: that of the primary profile,
// otherwise that of the first desktop member that has one. With no app, a live chat still makes
// the account run, but without a pid. Terminal chats are looked up by id in the live set, desktop
// chats by CLI session id in the other set.
TEST(MonitorAccounts, RunningComesFromTheDesktopAppOrALiveChat) {
  const Profile terminal = profile("terminal", "Terminal");
  const Profile main = profile("default", "Claude");
  const Profile work = profile("work", "Work", "/profiles/work");
  const Profile side = profile("side", "Side", "/profiles/side");
  // An instance without a folder belongs to the profile with the id "default", although that
  // profile has a folder of its own here.
  const ClaudeProcesses::Instance defaultApp{101, std::nullopt};
  const ClaudeProcesses::Instance workApp{202, "/profiles/work"};
  // Ends in a slash while the profile's folder is given without one. Both must match, or the
  // running app would be missed.
  const ClaudeProcesses::Instance sideApp{303, "/profiles/side/"};

  SessionInfo terminalChat = chat("t1", T, true);
  SessionInfo desktopChat = chat("d1", T);
  desktopChat.cliSessionId = "cli-now";
  SessionInfo movedChat = chat("d2", T);
  movedChat.cliSessionId = "cli-new";
  // A chat can change its CLI session id. A live process may still be registered under an earlier
  // one, so those ids count as well.
  movedChat.priorCliSessionIds = {"cli-old"};

  struct Case {
    const char* name;
    Profile primary;
    std::vector<Profile> desktop;
    std::vector<ClaudeProcesses::Instance> instances;
    std::vector<SessionInfo> chats;
    std::set<std::string> live;
    std::set<std::string> liveCliIds;
    rules::Running expected;
  };
  // In the case with two matching apps the list of instances starts with 303, yet 101 is expected,
  // because the order of the desktop members decides and not that of the processes. An app of a
  // profile that is not a member is ignored, as the terminal-only cases and the last one show.
  const Case cases[] = {
      {"terminal only, a live chat: runs without a pid",
       terminal,
       {},
       {defaultApp, workApp},
       {terminalChat},
       {"t1"},
       {},
       {true, std::nullopt}},
      {"terminal only, nothing live", terminal, {}, {defaultApp}, {terminalChat}, {}, {}, {}},
      {"the primary's app", work, {main, work}, {defaultApp, workApp}, {}, {}, {}, {true, 202}},
      {"else the first member with an app",
       work,
       {main, work, side},
       {sideApp, defaultApp},
       {},
       {},
       {},
       {true, 101}},
      {"a folder written with a trailing slash", side, {side}, {sideApp}, {}, {}, {}, {true, 303}},
      {"app closed, a live terminal chat",
       work,
       {work},
       {defaultApp},
       {terminalChat},
       {"t1"},
       {},
       {true, std::nullopt}},
      {"app closed, a desktop chat served by a live registry entry",
       work,
       {work},
       {},
       {desktopChat},
       {},
       {"cli-now"},
       {true, std::nullopt}},
      {"app closed, an earlier session id is live",
       work,
       {work},
       {},
       {movedChat},
       {},
       {"cli-old"},
       {true, std::nullopt}},
      {"a desktop chat in the live set alone does not count",
       work,
       {work},
       {},
       {desktopChat},
       {"d1"},
       {},
       {}},
      {"app closed, nothing live",
       work,
       {work},
       {sideApp},
       {terminalChat, desktopChat},
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules::running(c.primary, c.desktop, c.instances, c.chats, c.live, c.liveCliIds),
              c.expected)
        << c.name;
  }
}

// A command that is open works however long it has been quiet, because silence does not mean it
// has ended. An open shell never ends by itself, so it counts as working only within 4 seconds of
// its last output: 3.9 works, 4 is idle. A missing shell flag is read as not a shell, and a
// missing open flag as not open.
TEST(MonitorAccounts, CommandChatsWorkWhileOpenAndNotQuiet) {
  struct Case {
    const char* name;
    std::optional<bool> open;
    std::optional<bool> shell;
    double age;
    Activity expected;
  };
  const Case cases[] = {
      {"open command, long quiet", true, std::nullopt, 3600, Activity::working},
      {"open non-shell command", true, false, 3600, Activity::working},
      {"open shell, output 3.9 s ago", true, true, 3.9, Activity::working},
      {"open shell, output 4 s ago", true, true, 4, Activity::idle},
      {"finished command", std::nullopt, std::nullopt, 0, Activity::idle},
      {"closed shell", false, true, 0, Activity::idle},
  };
  for (const auto& c : cases) {
    // The age becomes the time of the last activity, which is what the shell rule measures from.
    SessionInfo command = chat("run-1", T - c.age);
    command.isCommand = true;
    command.openInTerminal = c.open;
    command.isShell = c.shell;
    EXPECT_EQ(rules::commandActivity(command, now), c.expected) << c.name;
  }
}

// Only idle chats are hidden, from an age of exactly 86400 seconds on. Working, waiting and failed
// chats stay visible at any age, since they may still need attention.
TEST(MonitorAccounts, IdleChatsOlderThanADayAreHidden) {
  struct Case {
    Activity activity;
    double age;
    bool hidden;
  };
  const Case cases[] = {
      {Activity::idle, 86400, true},      {Activity::idle, 86399.5, false},
      {Activity::idle, 400000, true},     {Activity::working, 400000, false},
      {Activity::waiting, 400000, false}, {Activity::failed, 400000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules::hidesChat(c.activity, Date{T - c.age}, now), c.hidden)
        << static_cast<int>(c.activity) << " " << c.age;
  }
}

TEST(MonitorAccounts, AnAccountShowsTenChatsInActivityOrder) {
  // Twelve chats: ten idle ones newer than two working ones.
  std::vector<SessionStatus> statuses;
  for (int i = 0; i < 10; ++i) {
    // A higher number means an older chat: idle-0 is from T and idle-9 from T - 9.
    statuses.push_back(status("idle-" + std::to_string(i), Activity::idle, T - i));
  }
  statuses.push_back(status("work-old", Activity::working, T - 500));
  statuses.push_back(status("work-new", Activity::working, T - 400));
  // Sorting has to come before the cut to ten. Both working chats are hundreds of seconds older
  // than the idle ones, so a cut by time alone would drop them.
  ChatActivity::sortByActivity(statuses);
  const auto shown = rules::shown(statuses);
  ASSERT_EQ(shown.size(), 10u);
  EXPECT_EQ(shown[0].info.id, "work-new");
  EXPECT_EQ(shown[1].info.id, "work-old");
  EXPECT_EQ(shown[2].info.id, "idle-0");
  // Two working chats and idle-0 to idle-7 fill the ten places, so idle-8 and idle-9 fall away.
  EXPECT_EQ(shown[9].info.id, "idle-7");

  const std::vector<SessionStatus> few{status("a", Activity::idle, T)};
  EXPECT_EQ(rules::shown(few).size(), 1u);
  EXPECT_TRUE(rules::shown({}).empty());
}

// Leaves out the profile itself and the terminal ones, both the plain "terminal" id and ids that
// start with "terminal:". The names keep the order of the list.
TEST(MonitorAccounts, AlsoOpenInNamesTheOtherDesktopProfiles) {
  const Profile main = profile("default", "Claude");
  const Profile work = profile("work", "Work");
  const Profile side = profile("side", "Side");
  const Profile terminal = profile("terminal", "Terminal");
  const Profile workDir = profile("terminal:claude-work", "Terminal (claude-work)");

  EXPECT_EQ(rules::alsoOpenIn(work, {main, terminal, work, side, workDir}),
            (std::vector<std::string>{"Claude", "Side"}));
  EXPECT_TRUE(rules::alsoOpenIn(terminal, {terminal, workDir}).empty());
  EXPECT_TRUE(rules::alsoOpenIn(main, {main}).empty());
}

// Archived chats count too: the archived one is the newest here and gives T - 10. With no chats
// there is no time at all, rather than a very old one.
TEST(MonitorAccounts, LastActiveAtIsTheNewestOfAllChats) {
  SessionInfo archived = chat("archived", T - 10);
  archived.isArchived = true;
  SessionInfo elsewhere = chat("elsewhere", T - 50);
  elsewhere.profileId = "not-a-member";
  EXPECT_EQ(rules::lastActiveAt({chat("a", T - 100), archived, elsewhere}), Date{T - 10});
  EXPECT_EQ(rules::lastActiveAt({}), std::nullopt);
}

// Empty parts are skipped from the end, so "a//b/" gives "b" and "account/" gives "account". An id
// without a slash is its own last part, and an id with no part left gives nothing.
TEST(MonitorAccounts, OrganisationIsTheLastPartOfTheAccountId) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"account/org", "org"}, {"account", "account"}, {"account/", "account"},      {"a//b/", "b"},
      {"/", std::nullopt},    {"", std::nullopt},     {std::nullopt, std::nullopt},
  };
  for (const auto& [id, expected] : cases) {
    EXPECT_EQ(rules::organisation(id), expected) << id.value_or("(none)");
  }
}

}  // namespace
}  // namespace nimbrel::monitor_accounts_test
