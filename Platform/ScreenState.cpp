/*
 * The fixed probe() result makes blocksKeys() true here, since accessibility stays false.
 */
#include "Platform/ScreenState.hpp"

namespace nimbrel {

MacScreen MacScreen::probe() {
  return MacScreen{.locked = false, .displayAsleep = false, .accessibility = false};
}

void MacScreen::wake() {}

}  // namespace nimbrel
