#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace nimbrel {

// Where time comes from. Passed in so that logic can run against a clock a test drives.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time: seconds since 00:00:00 UTC on 1 January 1970.
  virtual double now() const = 0;
  // Seconds from an arbitrary origin that never goes back; for measuring intervals.
  virtual double monotonic() const = 0;
};

class SystemClock final : public Clock {
 public:
  double now() const override;
  double monotonic() const override;
};

// The one real clock, shared by everything that is not given another.
std::shared_ptr<const Clock> systemClock();

// A clock that moves only when told. Monotonic time is kept in whole nanoseconds, so ten
// advances of 0.1 s land exactly on 1 s. Safe to use from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double wallSeconds = 0);

  double now() const override;
  double monotonic() const override;
  std::int64_t monotonicNanos() const;

  // Sets the wall time; monotonic time stays where it is.
  void set(double wallSeconds);
  // Moves both clocks forward. A negative or NaN amount moves nothing.
  void advance(double seconds);
  void advanceNanos(std::int64_t nanos);

 private:
  mutable std::mutex mutex_;
  double wallBase_;
  std::int64_t nanosSinceSet_ = 0;
  std::int64_t monotonicNanos_ = 0;
};

// A delay in seconds as whole nanoseconds: NaN and negative delays are 0, and very long ones
// (infinity included) are capped at about 31 years.
std::int64_t delayNanos(double seconds);

}  // namespace nimbrel
