#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "NimbrelProtocol/Date.hpp"
#include "Platform/Expected.hpp"

namespace nimbrel::bridge {

// The six-digit code a phone presents to pair. A right code is taken once; five wrong codes
// close the gate until the host opens it again.
class PairingGate {
 public:
  static constexpr double lifetime = 120;
  static constexpr int maxFailures = 5;

  // Opens with the given code, or a drawn one; fails only when the secure random generator does.
  Expected<std::string> open(Date now, std::optional<std::string> code = std::nullopt,
                             double lifetimeSeconds = lifetime);
  void close();
  bool redeem(std::string_view offered, Date now);
  bool isOpen(Date now) const;

  // Called after the gate closed by a redeem or close(), outside the lock.
  void setOnClose(std::function<void()> onClose);

 private:
  void notifyClosed();

  mutable std::mutex mutex_;
  std::optional<std::string> code_;
  Date expires_ = Date::distantPast();
  int failures_ = 0;
  std::function<void()> onClose_;
};

}  // namespace nimbrel::bridge
