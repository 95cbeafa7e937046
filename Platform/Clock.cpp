/*
 * Supplies real time from the system and manual time that advances only on request. ManualClock
 * keeps whole nanoseconds under a mutex, and both ways of advancing meet in advanceNanos(), with
 * delayNanos() turning seconds into a bounded count first.
 */
#include "Platform/Clock.hpp"

#include <chrono>
#include <cmath>
#include <limits>

namespace nimbrel {

namespace {

constexpr double kNanosPerSecond = 1e9;
constexpr std::int64_t kMaxDelayNanos = 1'000'000'000'000'000'000;  // 1e9 s

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  // Callers pass no negative amounts, so an overflow can only be upward and the maximum is the
  // right end to stay at.
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
  return sum;
}

}  // namespace

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<const Clock> systemClock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

std::int64_t delayNanos(double seconds) {
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(seconds > 0)) return 0;
  // Tested before the multiplication, so llround() never gets a value beyond 64 bits.
  if (seconds >= kMaxDelayNanos / kNanosPerSecond) return kMaxDelayNanos;
  return static_cast<std::int64_t>(std::llround(seconds * kNanosPerSecond));
}

ManualClock::ManualClock(double wallSeconds) : wallBase_(wallSeconds) {}

double ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return wallBase_ + static_cast<double>(nanosSinceSet_) / kNanosPerSecond;
}

double ManualClock::monotonic() const {
  std::lock_guard lock(mutex_);
  return static_cast<double>(monotonicNanos_) / kNanosPerSecond;
}

std::int64_t ManualClock::monotonicNanos() const {
  std::lock_guard lock(mutex_);
  return monotonicNanos_;
}

void ManualClock::set(double wallSeconds) {
  std::lock_guard lock(mutex_);
  wallBase_ = wallSeconds;
  // Restarts the wall offset only: after set(100) and advance(0.5), now() is 100.5.
  nanosSinceSet_ = 0;
}

void ManualClock::advance(double seconds) {
  advanceNanos(delayNanos(seconds));
}

void ManualClock::advanceNanos(std::int64_t nanos) {
  if (nanos <= 0) return;
  std::lock_guard lock(mutex_);
  nanosSinceSet_ = saturatingAdd(nanosSinceSet_, nanos);
  monotonicNanos_ = saturatingAdd(monotonicNanos_, nanos);
}

}  // namespace nimbrel
