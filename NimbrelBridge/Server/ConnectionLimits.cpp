#include "NimbrelBridge/Server/ConnectionLimits.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace nimbrel::bridge {

ConnectionLimits ConnectionLimits::resolved() const {
  constexpr std::size_t kMost = 512;
  constexpr std::size_t kLeast = 8;
  ConnectionLimits limits = *this;
  if (limits.connections == 0) {
    rlimit descriptors{};
    std::size_t half = kMost;
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
      half = static_cast<std::size_t>(descriptors.rlim_cur / 2);
    }
    limits.connections = std::clamp(half, kLeast, kMost);
  }
  if (limits.perLoopbackPeer == 0)
    limits.perLoopbackPeer = std::max<std::size_t>(1, limits.connections / 2);
  limits.perPeer = std::max<std::size_t>(1, limits.perPeer);
  limits.perDevice = std::max<std::size_t>(1, limits.perDevice);
  if (limits.deviceOpenBurst == 0) limits.deviceOpenBurst = 2 * limits.perDevice;
  return limits;
}

}  // namespace nimbrel::bridge
