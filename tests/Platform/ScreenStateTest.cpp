/*
 * Checks the screen state that Linux reports and the scripted screen that plays back a given list
 * of states.
 */
#include "Platform/ScreenState.hpp"

#include <gtest/gtest.h>

namespace nimbrel::screen_state_test {
namespace {

TEST(ScreenState, LinuxReportsKeysUnavailable) {
  const MacScreen here = MacScreen::probe();
  EXPECT_EQ(here, (MacScreen{false, false, false}));
  EXPECT_TRUE(here.blocksKeys());
  MacScreen::wake();
}

TEST(ScreenState, ScriptedScreenRepeatsItsLastState) {
  // Two states serve three reads: the last one repeats, and reads still counts each call.
  ScriptedScreen screen({{true, false, true}, {false, false, true}});
  EXPECT_TRUE(screen.read().locked);
  EXPECT_FALSE(screen.read().locked);
  EXPECT_FALSE(screen.read().locked);
  EXPECT_EQ(screen.reads(), 3);
}

}  // namespace
}  // namespace nimbrel::screen_state_test
