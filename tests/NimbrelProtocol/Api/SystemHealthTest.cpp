/*
 * Checks the health reading: its JSON form, its strict reading, the shortened form from
 * latestOnly() and its equality. The tests share sampleReading(), which fills the nested lists as
 * well, and then change one thing at a time to see what that does.
 */
#include "NimbrelProtocol/Api/SystemHealth.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "WireTestSupport.hpp"

namespace nimbrel::system_health_test {
namespace {

using testing::reads;
using testing::wire;

// The values sit at edges on purpose: byte counts above 32 bits, the largest 32-bit pid and a size
// of -1. Fractions such as .25 and .5 are exact in a double, so the round trip can be compared for
// equality. The history holds two points, which lets latestOnly() drop one.
SystemHealth sampleReading() {
  SystemHealth r;
  r.at = Date{1700000000.25};
  r.level = HealthLevel::warn;
  r.reasons = {"Swap is at 6.1 GB"};
  r.pressure = HealthLevel::ok;
  r.memTotal = 17179869184;
  r.memUsed = 12884901888;
  r.memCompressed = 1073741824;
  r.swapUsed = 6100000000;
  r.swapTotal = 7516192768;
  r.diskFree = 45000000000;
  r.diskTotal = 494384795648;
  r.load1 = 3.5;
  r.load5 = 2.75;
  r.cores = 10;
  r.thermal = "nominal";
  r.apps = {AppUsage{"com.app/Safari",
                     "Safari",
                     2147483648,
                     12.5,
                     9,
                     {2147483647, 1, 0},
                     2147483647,
                     true,
                     false}};
  r.cleanable = {CleanTarget{"xcode", "Xcode caches", -1}};
  r.history = {HealthPoint{Date{1699999995}, 1, 2, 3, 0.5},
               HealthPoint{Date{1700000000.25}, 4, 5, 6, 3.5}};
  r.autoAct = AutoActSummary{true, 120, {"Docker"}, false, {"trash"}};
  return r;
}

TEST(SystemHealth, RoundTripsEveryField) {
  const SystemHealth reading = sampleReading();
  const std::string bytes = wire(reading);
  EXPECT_EQ(json::decode<SystemHealth>(bytes).valueOr({}), reading);
  EXPECT_NE(bytes.find(R"("auto":{"afterSeconds":120,"cleanTargets":["trash"],)"
                       R"("closeIdleClaude":false,"enabled":true,"quitApps":["Docker"]})"),
            std::string::npos);
  EXPECT_NE(bytes.find(R"("mainPid":2147483647,"name":"Safari","pids":[2147483647,1,0])"),
            std::string::npos);
  EXPECT_NE(bytes.find(R"("cleanable":[{"bytes":-1,"id":"xcode","label":"Xcode caches"}])"),
            std::string::npos);

  // A default reading writes its zeros, empty lists and false values instead of leaving them out,
  // which the strict reader relies on.
  SystemHealth empty;
  const std::string emptyBytes = wire(empty);
  EXPECT_EQ(
      emptyBytes,
      R"({"apps":[],"at":0,"auto":{"afterSeconds":0,"cleanTargets":[],"closeIdleClaude":false,)"
      R"("enabled":false,"quitApps":[]},"cleanable":[],"cores":0,"diskFree":0,"diskTotal":0,)"
      R"("history":[],"level":"ok","load1":0,"load5":0,"memCompressed":0,"memTotal":0,)"
      R"("memUsed":0,"pressure":"ok","reasons":[],"swapTotal":0,"swapUsed":0,"thermal":""})");
  // The fallback is the filled sample, so a failed read cannot pass for the empty reading.
  EXPECT_EQ(json::decode<SystemHealth>(emptyBytes).valueOr(sampleReading()), empty);
}

TEST(SystemHealth, ReadsStrictly) {
  const json::Node good = json::parse(wire(sampleReading())).valueOr({});
  // Each variant changes its own copy of a tree that reads well, so a refusal comes from that one
  // change and does not carry over to the next.
  const auto variant = [&](auto change) {
    json::Node node = good;
    change(node);
    return json::write(node, json::Style::wire()).valueOr("");
  };
  EXPECT_TRUE(reads<SystemHealth>(variant([](json::Node& n) { n["extra"] = 1; })));
  // thermal is free text and takes unknown words, unlike level, where severe is refused below.
  EXPECT_TRUE(reads<SystemHealth>(variant([](json::Node& n) { n["thermal"] = "whatever"; })));
  // The pids lie one beyond either end of the 32-bit range. Errors deep inside count as well: a
  // history point without load1 or an auto object without cleanTargets fails the whole reading.
  const std::string failing[] = {
      variant([](json::Node& n) { n.erase("cleanable"); }),
      variant([](json::Node& n) { n["level"] = "severe"; }),
      variant([](json::Node& n) { n["pressure"] = nullptr; }),
      variant([](json::Node& n) { n["apps"][0]["mainPid"] = 2147483648LL; }),
      variant([](json::Node& n) { n["apps"][0]["pids"][0] = -2147483649LL; }),
      variant([](json::Node& n) { n["memUsed"] = 1.5; }),
      variant([](json::Node& n) { n["memUsed"] = "1"; }),
      variant([](json::Node& n) { n["history"][1].erase("load1"); }),
      variant([](json::Node& n) { n["auto"].erase("cleanTargets"); }),
      variant([](json::Node& n) { n["cleanable"][0]["bytes"] = nullptr; }),
  };
  for (const auto& text : failing) EXPECT_FALSE(reads<SystemHealth>(text)) << text;
}

TEST(SystemHealth, LatestOnlyKeepsTheNewestPoint) {
  SystemHealth reading = sampleReading();
  SystemHealth latest = reading.latestOnly();
  ASSERT_EQ(latest.history.size(), 1u);
  EXPECT_EQ(latest.history[0], reading.history.back());
  // Putting the full history back makes both equal, which shows that latestOnly() changed nothing
  // else and left the original alone.
  latest.history = reading.history;
  EXPECT_EQ(latest, reading);

  // Without any points the result is empty too; there is no last point to take.
  reading.history.clear();
  EXPECT_TRUE(reading.latestOnly().history.empty());
  // Of 360 points only the last one added, with the time 359, remains.
  for (int i = 0; i < 360; ++i) reading.history.push_back(HealthPoint{Date{double(i)}, i, 0, 0, 0});
  EXPECT_EQ(reading.latestOnly().history, std::vector<HealthPoint>{reading.history.back()});
}

TEST(SystemHealth, EqualityAndEncodingFailures) {
  SystemHealth a = sampleReading();
  SystemHealth b = a;
  // Equality reaches into the nested history points.
  b.history[0].swapUsed += 1;
  EXPECT_NE(a, b);
  b = a;
  // NaN is unequal even to itself, so a reading that holds one differs from itself. JSON has no
  // form for NaN, so encoding reports a failure instead of writing something else.
  b.load1 = std::nan("");
  EXPECT_NE(b, b);
  EXPECT_FALSE(json::encode(b, json::Style::wire()));
}

}  // namespace
}  // namespace nimbrel::system_health_test
