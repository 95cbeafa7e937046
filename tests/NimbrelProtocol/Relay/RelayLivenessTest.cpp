#include "NimbrelProtocol/Relay/RelayLiveness.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace nimbrel::relay_liveness_test {
namespace {

using namespace nimbrel::relay;

std::vector<double> delays(ReconnectBackoff backoff, double unit, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(backoff.next(unit));
  return out;
}

TEST(ReconnectBackoff, DoublesUpToTheCapWithJitter) {
  const ReconnectBackoff fresh(1, 60, 0.5);
  EXPECT_EQ(delays(fresh, 0, 8), (std::vector<double>{1, 2, 4, 8, 16, 32, 60, 60}));
  EXPECT_EQ(delays(fresh, 1, 8), (std::vector<double>{0.5, 1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(delays(fresh, -1, 1), delays(fresh, 0, 1));
  EXPECT_EQ(delays(fresh, 5, 1), delays(fresh, 1, 1));

  ReconnectBackoff big(1e-12, 1e300, 0);
  for (int i = 0; i < 40; ++i) big.next(0);
  EXPECT_EQ(big.attempt, 40);
  EXPECT_DOUBLE_EQ(big.next(0), 1e-12 * 4294967296.0);  // the exponent stops at 32

  EXPECT_EQ(ReconnectBackoff(1, 60, 2).jitter, 1);
  EXPECT_EQ(ReconnectBackoff(1, 60, 2).next(1), 0);
  EXPECT_EQ(ReconnectBackoff(1, 60, -0.3).jitter, 0);

  ReconnectBackoff used(1, 60, 0.5);
  delays(used, 0, 3);
  used.next(0);
  used.reset();
  EXPECT_EQ(used.next(0.5), 0.75);
}

TEST(RelayLiveness, ConnectTimeoutSilenceAndPings) {
  using Action = RelayLiveness::Action;
  RelayLiveness never(20, 15, 50, 0);
  EXPECT_EQ(never.tick(5), Action(RelayLiveness::Wait{}));
  EXPECT_EQ(never.tick(10), Action(RelayLiveness::Wait{}));
  EXPECT_EQ(never.tick(15),
            Action(RelayLiveness::Reconnect{"The relay didn't answer within 15 s."}));

  RelayLiveness heard(20, 15, 50, 0);
  heard.heard(3);
  EXPECT_EQ(heard.tick(20), Action(RelayLiveness::Ping{}));
  EXPECT_EQ(heard.tick(25), Action(RelayLiveness::Wait{}));
  EXPECT_EQ(heard.tick(40), Action(RelayLiveness::Ping{}));
  EXPECT_EQ(heard.tick(53), Action(RelayLiveness::Reconnect{"No answer from the relay for 50 s."}));

  // Not yet heard, still pinged on schedule until the connect time runs out.
  RelayLiveness slow(5, 15, 50, 0);
  EXPECT_EQ(slow.tick(5), Action(RelayLiveness::Ping{}));

  EXPECT_EQ(RelayLiveness(20, 12.5, 50, 0).tick(13),
            Action(RelayLiveness::Reconnect{"The relay didn't answer within 13 s."}));
  EXPECT_EQ(RelayLiveness(20, 12.4, 50, 0).tick(13),
            Action(RelayLiveness::Reconnect{"The relay didn't answer within 12 s."}));

  heard.opened(60);
  EXPECT_FALSE(heard.hasHeard());
  EXPECT_EQ(heard.tick(70), Action(RelayLiveness::Wait{}));
}

}  // namespace
}  // namespace nimbrel::relay_liveness_test
