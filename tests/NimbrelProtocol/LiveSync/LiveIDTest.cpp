#include "NimbrelProtocol/LiveSync/LiveID.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace nimbrel::live_id_test {
namespace {

RandomSource sequence(std::vector<std::uint64_t> values) {
  return [values, next = size_t{0}]() mutable { return values.at(next++); };
}

TEST(LiveID, TimePart) {
  const double twoTo48ms = 281474976710.656;  // seconds
  struct Case {
    double seconds;
    const char* timePart;
  } cases[] = {
      {0, "0000000000"},
      {0.001, "0000000001"},
      {0.0019, "0000000001"},
      {-5, "0000000000"},
      {std::nan(""), "0000000000"},
      {0.032, "0000000010"},
      {twoTo48ms, "0000000000"},
      {twoTo48ms + 0.005, "0000000005"},
      {1'700'000'000.123, "01HF7YAT3V"},
  };
  for (const auto& c : cases) {
    const auto id = LiveID::make(Date{c.seconds}, sequence({0, 0}));
    EXPECT_EQ(id.size(), 26u);
    EXPECT_EQ(id.substr(0, 10), c.timePart) << c.seconds;
  }
}

TEST(LiveID, RandomPartAndEpoch) {
  const std::uint64_t low40 = (std::uint64_t{1} << 40) - 1;
  const auto id = LiveID::make(Date{0}, sequence({0, low40}));
  EXPECT_EQ(id,
            "0000000000"
            "00000000"
            "ZZZZZZZZ");
  EXPECT_EQ(LiveID::epoch(id), "zzzzzzzz");
  // Bits above the low 40 of each draw never reach the id.
  EXPECT_EQ(LiveID::make(Date{0}, sequence({~low40, ~low40 | 1})),
            "0000000000"
            "00000000"
            "00000001");
  const auto fresh = LiveID::makeEpoch(Date{0});
  EXPECT_EQ(fresh.size(), 8u);
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdefghjkmnpqrstvwxyz"), std::string::npos);
}

TEST(LiveID, IdsOrderAsTheirTimes) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> seconds(0, 4e9);
  struct Made {
    double milliseconds;  // whole milliseconds the id's time part holds
    std::string id;
    bool operator<(const Made& other) const { return milliseconds < other.milliseconds; }
  };
  std::vector<Made> made;
  for (int i = 0; i < 2000; ++i) {
    const double at = seconds(rng);
    made.push_back({std::trunc(at * 1000), LiveID::make(Date{at}, [&rng] { return rng(); })});
  }
  std::sort(made.begin(), made.end());
  for (size_t i = 1; i < made.size(); ++i) {
    if (made[i - 1].milliseconds < made[i].milliseconds) {
      EXPECT_LT(made[i - 1].id, made[i].id);
    }
  }
  for (const auto& [milliseconds, id] : made) {
    EXPECT_EQ(LiveID::date(id), Date{milliseconds / 1000}) << id;
  }
}

TEST(LiveID, DateOf) {
  const std::string id = LiveID::make(Date{1.5}, sequence({1, 2}));
  EXPECT_EQ(LiveID::date(id), Date{1.5});
  EXPECT_EQ(LiveID::date(id.substr(0, 10) + std::string(16, '!')), Date{1.5});
  for (const std::string& bad : {id.substr(1), id + "0", "000000000a" + id.substr(10),
                                 "000000000I" + id.substr(10), LiveID::epoch(id)}) {
    EXPECT_FALSE(LiveID::date(bad)) << bad;
  }
  EXPECT_EQ(LiveID::date("0000000000" + std::string(16, '0')), Date{0});
}

}  // namespace
}  // namespace nimbrel::live_id_test
