/*
 * Holds one pairing code at a time, from open() until it is redeemed, fails too often, is closed
 * or runs out. mutex_ guards the state, and the close callback runs outside it, so it may call the
 * gate again.
 */
#include "NimbrelBridge/Server/PairingGate.hpp"

#include <fmt/format.h>

#include "NimbrelBridge/Server/DeviceStore.hpp"
#include "Platform/SecureRandom.hpp"

namespace nimbrel::bridge {

Expected<std::string> PairingGate::open(Date now, std::optional<std::string> code,
                                        double lifetimeSeconds) {
  if (!code) {
    // Rejection sampling keeps every six-digit code equally likely.
    constexpr std::uint64_t range = 1000000;
    // The largest multiple of a million that fits; the 551615 values from there up would favour
    // low codes and are drawn again.
    constexpr std::uint64_t usable = UINT64_MAX - UINT64_MAX % range;
    std::uint64_t drawn = 0;
    do {
      auto number = secureRandomNumber();
      if (!number) return number.error();
      drawn = *number;
    } while (drawn >= usable);
    code = fmt::format("{:06d}", drawn % range);
  }
  std::lock_guard lock(mutex_);
  // Replaces a code still open, with a fresh failure count and no close callback.
  code_ = *code;
  expires_ = now + lifetimeSeconds;
  failures_ = 0;
  return *code;
}

void PairingGate::close() {
  {
    std::lock_guard lock(mutex_);
    code_.reset();
  }
  notifyClosed();
}

bool PairingGate::redeem(std::string_view offered, Date now) {
  bool accepted = false;
  {
    std::lock_guard lock(mutex_);
    if (!code_ || !(now < expires_)) return false;
    accepted = DeviceStore::constantTimeEqual(*code_, offered);
    // If maxFailures were 3, two wrong codes would leave the gate open and the third would close
    // it.
    if (!accepted && ++failures_ < maxFailures) return false;
    code_.reset();
  }
  notifyClosed();
  return accepted;
}

bool PairingGate::isOpen(Date now) const {
  std::lock_guard lock(mutex_);
  return code_ && now < expires_;
}

void PairingGate::setOnClose(std::function<void()> onClose) {
  std::lock_guard lock(mutex_);
  onClose_ = std::move(onClose);
}

void PairingGate::notifyClosed() {
  std::function<void()> onClose;
  {
    std::lock_guard lock(mutex_);
    onClose = onClose_;
  }
  if (onClose) onClose();
}

}  // namespace nimbrel::bridge
