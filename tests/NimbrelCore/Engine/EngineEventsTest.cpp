/*
 * Checks which events AccountTransitions emits when account states change from one poll to the
 * next. It keeps the last state of each account, a pending free and the windows already warned
 * about, so the outcome depends on the sequence of polls. Recorder keeps one such object and feeds
 * it polls at chosen seconds after kStart. Each event is turned into a short text by describe, and
 * tests compare the list of a single poll.
 */
#include "NimbrelCore/Engine/EngineEvents.hpp"

#include <gtest/gtest.h>

namespace nimbrel::engine_events_test {
namespace {

const Date kStart{1740830400};

AccountStatus account(const std::string& id, AccountState state) {
  AccountStatus a;
  a.profile.id = id;
  a.profile.name = id;
  a.state = state;
  return a;
}

// Describes each event in one short line, so tests compare plain text.
std::string describe(const NimbrelEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, NimbrelEvent::AccountFree>) {
          return "free " + e.profile.id;
        } else if constexpr (std::is_same_v<E, NimbrelEvent::LimitReset>) {
          return "reset " + e.profile.id;
        } else if constexpr (std::is_same_v<E, NimbrelEvent::CapSoon>) {
          // Times are given in whole seconds after kStart, so a cap 29 minutes ahead of the start
          // reads 1740.
          return "capSoon " + e.profile.id + " " + std::string(json::rawValue(e.kind)) + " " +
                 std::to_string(static_cast<long long>(e.at - kStart));
        } else if constexpr (std::is_same_v<E, NimbrelEvent::Limited>) {
          return "limited " + e.profile.id + " " +
                 (e.kind ? std::string(json::rawValue(*e.kind)) : "-") + " " +
                 (e.until ? std::to_string(static_cast<long long>(*e.until - kStart)) : "-");
        } else {
          // An event of another kind still gives a text, so it shows up as a mismatch in the list
          // instead of being lost.
          return "other";
        }
      },
      event.value);
}

// The transitions object lives across polls and carries the state; events is cleared at each poll,
// so a returned list holds that poll's events alone.
struct Recorder {
  AccountTransitions transitions;
  Config config;
  std::vector<std::string> events;

  // One poll at `seconds` after the start with one account per state.
  std::vector<std::string> poll(double seconds, const std::vector<AccountStatus>& accounts) {
    events.clear();
    transitions.emitTransitions(accounts, kStart + seconds, config,
                                [this](const NimbrelEvent& e) { events.push_back(describe(e)); });
    return events;
  }
  std::vector<std::string> poll(double seconds, AccountState state, const std::string& id = "a") {
    return poll(seconds, {account(id, state)});
  }
};

using Events = std::vector<std::string>;
using S = AccountState;

TEST(AccountTransitions, EachStateChangeReportsItsEventOnce) {
  struct Step {
    double at;
    S state;
    Events expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A change from working to free counts only after 60 s: free since 10 is reported at 70 and not
  // again at 200. Going back to working or offline ends the wait, or the poll at 100 would report
  // it, 90 s after 10. Leaving limited is different: the reset comes at once, and no free event
  // follows it later.
  const Case cases[] = {
      {"working then free for 60 s",
       {{0, S::working, {}},
        {10, S::free, {}},
        {40, S::free, {}},
        {70, S::free, {"free a"}},
        {200, S::free, {}}}},
      {"free then working again within 60 s",
       {{0, S::working, {}}, {10, S::free, {}}, {40, S::working, {}}, {100, S::free, {}}}},
      {"working, free, offline before 60 s",
       {{0, S::working, {}}, {10, S::free, {}}, {30, S::offline, {}}, {100, S::free, {}}}},
      {"limited at the first poll, free at the second",
       {{0, S::limited, {}}, {10, S::free, {"reset a"}}, {100, S::free, {}}}},
      {"limited to offline",
       {{0, S::free, {}},
        {5, S::limited, {"limited a - -"}},
        {6, S::limited, {}},
        {9, S::offline, {"reset a"}}}},
      {"quiet changes",
       {{0, S::offline, {}}, {5, S::free, {}}, {9, S::working, {}}, {12, S::offline, {}}}},
      {"first poll reports nothing", {{0, S::working, {}}}},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case, because the first poll of an object only notes the states
    // and reports no change.
    Recorder recorder;
    for (const auto& step : c.steps) {
      EXPECT_EQ(recorder.poll(step.at, step.state), step.expected) << c.name << " at " << step.at;
    }
  }
}

TEST(AccountTransitions, LimitedCarriesKindAndUntil) {
  Recorder recorder;
  recorder.poll(0, S::working);
  auto limited = account("a", S::limited);
  limited.limitKind = LimitKind::weekly;
  limited.limitedUntil = kStart + 7200;
  EXPECT_EQ(recorder.poll(5, {limited}), (Events{"limited a seven_day 7200"}));
}

TEST(AccountTransitions, NewRepresentativeHasNoPreviousState) {
  Recorder recorder;
  recorder.poll(0, S::free, "a");
  // b was not in the poll before, so finding it limited is silent. The state is still noted, which
  // is why the next poll reports the reset.
  EXPECT_EQ(recorder.poll(5, S::limited, "b"), Events{});
  EXPECT_EQ(recorder.poll(9, S::free, "b"), (Events{"reset b"}));
}

TEST(AccountTransitions, WithoutCallbackStateStillAdvances) {
  AccountTransitions transitions;
  Config config;
  transitions.emitTransitions({account("a", S::working)}, kStart, config, nullptr);
  EXPECT_FALSE(transitions.firstPoll());
  transitions.emitTransitions({account("a", S::free)}, kStart + 1, config, nullptr);
  // 99 s after free began, so the event falls due here and is used up with no callback to hear it.
  transitions.emitTransitions({account("a", S::free)}, kStart + 100, config, nullptr);
  EXPECT_EQ(transitions.lastStates().at("a"), S::free);

  // The free event was consumed silently: a callback set now hears nothing old.
  std::vector<std::string> heard;
  transitions.emitTransitions({account("a", S::free)}, kStart + 200, config,
                              [&](const NimbrelEvent& e) { heard.push_back(describe(e)); });
  EXPECT_TRUE(heard.empty());
}

TEST(AccountTransitions, ForgottenAccountReportsNothingWhenShownAgain) {
  Recorder recorder;
  recorder.poll(0, S::working);
  recorder.poll(10, S::free);  // pending free
  recorder.transitions.forget("a");
  // Without forget the free state pending since 10 would be reported now. This poll counts as
  // first sight of the account and stores free, so the change to limited below is reported again.
  EXPECT_EQ(recorder.poll(100, S::free), Events{});
  EXPECT_EQ(recorder.poll(200, S::limited), (Events{"limited a - -"}));
}

// Both times count from kStart and not from the poll, so a later poll has to add its own offset,
// as in 4000 + 600. Without a value the field stays unset.
AccountStatus nearCap(S state, std::optional<double> fiveHourHitsIn,
                      std::optional<double> fiveHourResetsIn, bool resetsFirst = false) {
  auto a = account("a", state);
  if (fiveHourHitsIn) a.fiveHour.hitsAt = kStart + *fiveHourHitsIn;
  if (fiveHourResetsIn) a.fiveHour.resetsAt = kStart + *fiveHourResetsIn;
  a.fiveHour.resetsFirst = resetsFirst;
  return a;
}

TEST(AccountTransitions, NearCapWarningOncePerWindow) {
  Recorder recorder;
  // Cap warnings are not held back on the first poll: 29 minutes ahead warns.
  EXPECT_EQ(recorder.poll(0, {nearCap(S::working, 29 * 60, 3600)}),
            (Events{"capSoon a five_hour 1740"}));
  // The same window, with the forecast drifting by 20 minutes: no second warning.
  EXPECT_EQ(recorder.poll(60, {nearCap(S::working, 20 * 60, 3600 + 1200)}), Events{});
  // After the reset a new window fills up: warned again.
  EXPECT_EQ(recorder.poll(4000, {nearCap(S::working, 4000 + 600, 4000 + 18000)}),
            (Events{"capSoon a five_hour 4600"}));

  // 31 minutes ahead with the default setting: not yet; a setting of 40 minutes warns.
  Recorder later;
  // 1860 s is beyond the default lead, while the 1740 s above was within it. The silent poll does
  // not mark the window as warned, so the wider setting can still warn for it.
  EXPECT_EQ(later.poll(0, {nearCap(S::working, 31 * 60, 7200)}), Events{});
  later.config.warnBeforeCapMinutes = 40;
  EXPECT_EQ(later.poll(1, {nearCap(S::working, 31 * 60, 7200)}),
            (Events{"capSoon a five_hour 1860"}));

  // A limit already passed still warns; without a reset the forecast moment is the window.
  Recorder past;
  EXPECT_EQ(past.poll(0, {nearCap(S::free, -60, std::nullopt)}),
            (Events{"capSoon a five_hour -60"}));
  // 1690 s ahead of this poll would be close enough to warn, but the moment is only 1760 s from
  // the one warned about at -60 and counts as the same window.
  EXPECT_EQ(past.poll(10, {nearCap(S::free, 1700, std::nullopt)}), Events{});
  // Compared with -60, the last moment warned about, and not with 1700 from the silent poll: 1860
  // s apart is a new window.
  EXPECT_EQ(past.poll(20, {nearCap(S::free, 1800, std::nullopt)}),
            (Events{"capSoon a five_hour 1800"}));
}

TEST(AccountTransitions, NoWarningWhenResetComesFirstOrAlreadyLimited) {
  Recorder recorder;
  // The cap is only ten minutes away, but resetsFirst says the window empties before it is
  // reached.
  EXPECT_EQ(recorder.poll(0, {nearCap(S::working, 600, 1200, true)}), Events{});
  // The change to limited is reported alone; a cap warning would add nothing once the limit is
  // reached.
  EXPECT_EQ(recorder.poll(5, {nearCap(S::limited, 600, 1200)}), (Events{"limited a - -"}));
  EXPECT_EQ(recorder.poll(6, {nearCap(S::limited, 600, 1200)}), Events{});

  // Both windows, five-hour first; each kind keeps its own warned window.
  Recorder both;
  auto a = nearCap(S::working, 600, 3600);
  a.weekly.hitsAt = kStart + 900;
  a.weekly.resetsAt = kStart + 86400;
  EXPECT_EQ(both.poll(0, {a}), (Events{"capSoon a five_hour 600", "capSoon a seven_day 900"}));
  EXPECT_EQ(both.poll(5, {a}), Events{});
}

TEST(AccountTransitions, EventsFollowAccountOrderWithCapWarningsAfterEachTransition) {
  Recorder recorder;
  recorder.poll(0, {account("a", S::working), account("b", S::limited)});
  auto a = nearCap(S::working, 600, 3600);
  auto b = account("b", S::free);
  // 300 s after the poll at 10, hence the 310 in the text.
  b.fiveHour.hitsAt = kStart + 10 + 300;
  // The order is that of the list passed to this poll, b before a, not that of the first poll. For
  // b the reset comes before its cap warning.
  EXPECT_EQ(recorder.poll(10, {b, a}),
            (Events{"reset b", "capSoon b five_hour 310", "capSoon a five_hour 600"}));
}

}  // namespace
}  // namespace nimbrel::engine_events_test
