/*
 * Feeds requests with made-up times to a PollCoalescer and checks whether it answers poll now,
 * poll at a date, or nothing. Spacing runs from the last polled() call: 0.25 seconds for plain
 * requests, 0.05 for urgent ones.
 */
#include "NimbrelCore/Engine/PollCoalescer.hpp"

#include <gtest/gtest.h>

namespace nimbrel::poll_coalescer_test {
namespace {

using Decision = PollCoalescer::Decision;

TEST(PollCoalescer, FirstRequestPollsAtOnce) {
  PollCoalescer coalescer;
  EXPECT_EQ(coalescer.signal(Date{1000}, false), Decision::pollNow());
  EXPECT_FALSE(coalescer.scheduled);
}

TEST(PollCoalescer, BurstAfterAPollGivesOneDelayedPoll) {
  PollCoalescer coalescer;
  coalescer.polled(Date{100});
  EXPECT_EQ(coalescer.signal(Date{100.1}, false), Decision::pollAtDate(Date{100.25}));
  // The poll set for 100.25 already covers these, so no second one is scheduled.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(coalescer.signal(Date{100.1}, false), Decision::nothing());
}

TEST(PollCoalescer, UrgentReplacesALaterPollButNotAnEarlierOne) {
  PollCoalescer coalescer;
  coalescer.polled(Date{100});
  EXPECT_EQ(coalescer.signal(Date{100.0}, false), Decision::pollAtDate(Date{100.25}));
  // 100.05 is sooner than the waiting 100.25, so it takes its place.
  EXPECT_EQ(coalescer.signal(Date{100.01}, true), Decision::pollAtDate(Date{100} + 0.05));
  EXPECT_EQ(coalescer.signal(Date{100.02}, false), Decision::nothing());

  PollCoalescer other;
  other.polled(Date{100});
  EXPECT_EQ(other.signal(Date{100.0}, true), Decision::pollAtDate(Date{100} + 0.05));
  EXPECT_EQ(other.signal(Date{100.01}, false), Decision::nothing());
}

TEST(PollCoalescer, LateRequestPollsNowAndAPollClearsTheWaitingOne) {
  PollCoalescer coalescer;
  coalescer.polled(Date{100});
  EXPECT_EQ(coalescer.signal(Date{101}, false), Decision::pollNow());
  // Still counted from 100: the pollNow() answer at 101 does not itself record a poll.
  EXPECT_EQ(coalescer.signal(Date{100.1}, false), Decision::pollAtDate(Date{100.25}));
  coalescer.polled(Date{100.2});
  EXPECT_FALSE(coalescer.scheduled);
  EXPECT_EQ(coalescer.signal(Date{100.3}, false), Decision::pollAtDate(Date{100.2} + 0.25));
}

}  // namespace
}  // namespace nimbrel::poll_coalescer_test
