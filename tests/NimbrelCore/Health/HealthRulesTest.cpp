/*
 * Checks the way from raw figures to an alert: figures are graded into a level with reasons, a run
 * of levels over time decides when to alert or act, and the level, reasons and largest apps become
 * the text. Grading and texts are checked call by call. The alerter keeps state between readings,
 * so its tests feed rising times, and each separate sequence starts with a fresh Feeder. Times are
 * plain seconds passed in, so nothing waits.
 */
#include <gtest/gtest.h>

#include "NimbrelCore/Health/HealthAlerter.hpp"
#include "NimbrelCore/Health/HealthRules.hpp"
#include "NimbrelCore/Health/SystemText.hpp"

namespace nimbrel::health_rules_test {
namespace {

using L = HealthLevel;

// A baseline on which each rule stays quiet, for example a load of 1 / 8 = 0.125 per core. Each
// case then changes just the figures it is about.
HealthInputs fine() {
  HealthInputs in;
  in.diskFree = 500'000'000'000;
  in.load5 = 1;
  in.cores = 8;
  in.thermal = ThermalState::nominal;
  return in;
}

TEST(HealthRules, GradesFiguresAtTheirThresholds) {
  struct Case {
    const char* what;
    void (*change)(HealthInputs&);
    HealthGrade expected;
  };
  // A figure exactly on a threshold gets the milder grade: 12/16 = 0.75 of swap is ok, while 13/16
  // = 0.8125 warns. A full swap of 999,999,999 bytes is too small to be graded at all.
  const Case cases[] = {
      {"all fine", [](HealthInputs&) {}, {L::ok, {}}},
      {"small swap full",
       [](HealthInputs& in) { in.swapUsed = in.swapTotal = 999'999'999; },
       {L::ok, {}}},
      {"swap ratio exactly 0.75",
       [](HealthInputs& in) {
         in.swapTotal = 16'000'000'000;
         in.swapUsed = 12'000'000'000;
       },
       {L::ok, {}}},
      {"swap warn",
       [](HealthInputs& in) {
         in.swapTotal = 16'000'000'000;
         in.swapUsed = 13'000'000'000;
       },
       {L::warn, {"swap 13.0/16 GB"}}},
      {"swap critical",
       [](HealthInputs& in) {
         in.swapTotal = 10'000'000'000;
         in.swapUsed = 9'500'000'000;
       },
       {L::critical, {"swap 9.5/10 GB"}}},
      {"disk exactly at critical",
       [](HealthInputs& in) { in.diskFree = 20'000'000'000; },
       {L::warn, {"disk 20 GB free"}}},
      {"disk below critical",
       [](HealthInputs& in) { in.diskFree = 19'999'999'999; },
       {L::critical, {"disk 20 GB free"}}},
      {"disk exactly at warn", [](HealthInputs& in) { in.diskFree = 50'000'000'000; }, {L::ok, {}}},
      {"no cores divides by one",
       [](HealthInputs& in) {
         // With 0 cores the load is divided by 1, which gives 3 and a warning, while the text
         // still shows the 0.
         in.load5 = 3;
         in.cores = 0;
       },
       {L::warn, {"load 3 on 0 cores"}}},
      {"per-core load exactly 4",
       [](HealthInputs& in) {
         in.load5 = 16;
         in.cores = 4;
       },
       {L::warn, {"load 16 on 4 cores"}}},
      {"per-core load exactly 2",
       [](HealthInputs& in) {
         in.load5 = 8;
         in.cores = 4;
       },
       {L::ok, {}}},
      {"per-core load above 4",
       [](HealthInputs& in) {
         // Grades use the unrounded figure. 4.5 is above 4 and critical, but prints as 4 because a
         // tie goes to the even digit. In the same way 19,999,999,999 free bytes are critical and
         // print as 20 GB.
         in.load5 = 4.5;
         in.cores = 1;
       },
       {L::critical, {"load 4 on 1 cores"}}},
      {"thermal fair", [](HealthInputs& in) { in.thermal = ThermalState::fair; }, {L::ok, {}}},
      {"thermal unknown",
       [](HealthInputs& in) { in.thermal = static_cast<ThermalState>(7); },
       {L::ok, {}}},
      {"thermal serious",
       [](HealthInputs& in) { in.thermal = ThermalState::serious; },
       {L::warn, {"thermal serious"}}},
      {"critical reasons first",
       [](HealthInputs& in) {
         // The worst level becomes the grade, and its reasons come before the milder ones, so the
         // pressure warning moves to the end.
         in.pressure = L::warn;
         in.diskFree = 5'000'000'000;
         in.thermal = ThermalState::critical;
       },
       {L::critical, {"disk 5 GB free", "thermal critical", "memory pressure warn"}}},
  };
  for (const auto& c : cases) {
    HealthInputs in = fine();
    c.change(in);
    EXPECT_EQ(HealthRules::evaluate(in, SystemConfig{}), c.expected) << c.what;
  }
  EXPECT_EQ(HealthRules::thermalName(static_cast<ThermalState>(9)), "unknown");
}

// One alerter with its state. The 120 passed on is the time in seconds that critical must last,
// once confirmed, before the automatic action.
struct Feeder {
  HealthAlerter alerter;
  bool autoEnabled = false;
  HealthAlerter::Outcome at(double seconds, L level) {
    return alerter.feed(level, Date{seconds}, autoEnabled, 120);
  }
};

TEST(HealthAlerter, HoldsALevelBeforeAlerting) {
  Feeder f;
  for (double t : {0.0, 30.0, 59.0}) {
    EXPECT_FALSE(f.at(t, L::warn).alert) << t;
  }
  EXPECT_EQ(f.at(60, L::warn).alert, L::warn);
  // A worse level needs its own 60 s, counted from its first reading: 61 + 60 = 121.
  EXPECT_FALSE(f.at(61, L::critical).alert);
  EXPECT_EQ(f.at(121, L::critical).alert, L::critical);

  Feeder alternating;
  // Repeated every 30 s, this gives at most two warns in a row. They span 30 s, so no level
  // reaches the 60 s it needs.
  L levels[] = {L::warn, L::critical, L::warn};
  for (int i = 0; i < 30; ++i) {
    EXPECT_FALSE(alternating.at(i * 30.0, levels[i % 3]).alert) << i;
  }
  EXPECT_EQ(alternating.alerter.confirmed, L::ok);
}

TEST(HealthAlerter, RearmsOnlyAfterALongQuietSpell) {
  Feeder f;
  f.at(0, L::critical);
  ASSERT_EQ(f.at(60, L::critical).alert, L::critical);
  f.at(100, L::ok);
  f.at(160, L::ok);  // ok confirmed at 160
  EXPECT_FALSE(f.at(1900, L::ok).alert);
  // ok was confirmed at 160 and ends here, after 1790 s. Critical therefore still counts as
  // already alerted when it is confirmed again.
  f.at(1950, L::critical);
  EXPECT_FALSE(f.at(2010, L::critical).alert) << "ok lasted less than 1800 s";

  Feeder g;
  g.at(0, L::critical);
  g.at(60, L::critical);
  g.at(100, L::ok);
  g.at(160, L::ok);
  g.at(1960, L::ok);  // 1800 s below: rearmed
  g.at(2000, L::warn);
  EXPECT_EQ(g.at(2060, L::warn).alert, L::warn);

  Feeder h;
  h.at(0, L::critical);
  h.at(60, L::critical);
  h.at(100, L::warn);
  h.at(160, L::warn);
  h.at(1960, L::warn);  // last alerted lowered to warn
  EXPECT_EQ(h.alerter.lastAlerted, L::warn);
  // Critical is now above the last alerted level, warn, so it alerts once more.
  h.at(2000, L::critical);
  EXPECT_EQ(h.at(2060, L::critical).alert, L::critical);
  h.at(2100, L::warn);
  h.at(2160, L::warn);
  h.at(3960, L::warn);
  h.at(4000, L::warn);
  EXPECT_EQ(h.alerter.lastAlerted, L::warn);
}

TEST(HealthAlerter, RunsTheAutomaticActionOncePerCriticalEpisode) {
  Feeder f;
  f.autoEnabled = true;
  std::vector<double> fired;
  auto run = [&](double from, double to, L level) {
    for (double t = from; t <= to; t += 5) {
      if (f.at(t, level).autoAct) fired.push_back(t);
    }
  };
  run(0, 600, L::critical);
  // Confirmed at 60, plus 120 s. Staying critical until 600 fires nothing more.
  EXPECT_EQ(fired, std::vector<double>{180});
  // ok is confirmed at 665, which ends the episode. Critical from 705 is confirmed at 765 and acts
  // at 885.
  run(605, 700, L::ok);
  run(705, 1000, L::critical);
  EXPECT_EQ(fired, (std::vector<double>{180, 885}));

  Feeder late;
  late.at(0, L::critical);
  late.at(60, L::critical);
  // While switched off, the action isn't used up: it runs at the first reading after it is
  // switched on.
  EXPECT_FALSE(late.at(500, L::critical).autoAct);
  late.autoEnabled = true;
  EXPECT_TRUE(late.at(505, L::critical).autoAct);
}

TEST(SystemText, WritesTitleAndBody) {
  // 1.25 is exact in binary, so the tie goes to the even digit. The double nearest to 1.35 lies
  // just above it and rounds up.
  EXPECT_EQ(SystemText::gb(1'250'000'000), "1.2 GB");
  EXPECT_EQ(SystemText::gb(1'350'000'000), "1.4 GB");
  EXPECT_EQ(SystemText::title(L::warn, {"disk 12 GB free"}), "Mac warning: disk 12 GB free");
  EXPECT_EQ(SystemText::title(L::ok, {"x"}), "Mac warning: x");
  EXPECT_EQ(SystemText::title(L::critical, {"x", "y"}), "Mac critical: x");
  EXPECT_EQ(SystemText::title(L::critical, {}), "Mac under pressure");

  AppUsage a{.name = "A", .rss = 1'000'000'000};
  AppUsage b{.name = "B", .rss = 3'000'000'000};
  AppUsage c{.name = "C", .rss = 1'000'000'000};
  // Two apps are named, largest first. A and C tie for second place, and the one listed earlier
  // gets it.
  EXPECT_EQ(SystemText::body({"x", "y"}, {a, b, c}), "x \u00b7 y \u2014 B 3.0 GB, A 1.0 GB");
  EXPECT_EQ(SystemText::body({}, {a}), " \u2014 A 1.0 GB");
  EXPECT_EQ(SystemText::body({}, {}), "");
}

}  // namespace
}  // namespace nimbrel::health_rules_test
