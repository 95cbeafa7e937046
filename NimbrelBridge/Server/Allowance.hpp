#pragma once

#include <algorithm>
#include <optional>

namespace nimbrel::bridge {

// A budget that refills with time: a burst of `burst`, then `perSecond`; each take spends one.
struct Allowance {
  double left = 0;
  std::optional<double> at;  // when `left` was counted, in seconds of any one clock

  bool take(double now, double burst, double perSecond) {
    left = at ? std::min(burst, left + std::max(0.0, now - *at) * perSecond) : burst;
    at = now;
    if (left < 1) return false;
    left -= 1;
    return true;
  }
};

}  // namespace nimbrel::bridge
