#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelCore/Desktop/ClaudeProcesses.hpp"
#include "NimbrelCore/Base/Config.hpp"
#include "NimbrelCore/Health/HealthAlerter.hpp"
#include "NimbrelCore/Health/ProcFS.hpp"
#include "NimbrelCore/Health/ProcessScan.hpp"
#include "NimbrelCore/Health/SystemProbe.hpp"
#include "NimbrelCore/Health/Throttled.hpp"
#include "NimbrelProtocol/Api/SystemHealth.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Executor.hpp"

namespace nimbrel {

// Samples the machine every 5 s on its own serial queue, grades each sample into a reading
// with a 30-minute history, and hands readings, alerts and due automatic actions to the host.
// The clean-up sizes are measured on a second queue, never on the sampling one, one
// measurement at a time. Created and driven by the host; nothing in the engine starts one.
class SystemWatch : public std::enable_shared_from_this<SystemWatch> {
 public:
  static constexpr double interval = 5;
  static constexpr std::size_t historyLength = 360;
  static constexpr double measureEvery = 3600;
  static constexpr double measureWhenLooking = 600;
  static constexpr double claudeNamesEvery = 30;
  static constexpr double diskEvery = 60;
  static constexpr std::size_t appLimit = 12;

  struct Environment {
    std::shared_ptr<Executor> queue;         // samples, the timer, stop()
    std::shared_ptr<Executor> measureQueue;  // clean-up measurements
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<const SystemProbe> probe;
    std::shared_ptr<const ProcFS> procfs;
    uid_t uid = 0;
    pid_t self = 0;
    std::function<std::vector<ClaudeProcesses::Instance>()> instances;
    // Measures every clean-up target of the user's home.
    std::function<std::vector<CleanTarget>()> measure;
  };

  // Two real queues (the measuring one at a low priority), the real clock, probes and
  // processes, and the disk cleaner of the user's home.
  static Environment systemEnvironment();

  static std::shared_ptr<SystemWatch> create(std::function<SystemConfig()> config,
                                             std::function<std::vector<Profile>()> profiles,
                                             Environment environment = systemEnvironment());

  // Set these before start(), or later only from the sampling queue; all run on it.
  std::function<void(const SystemHealth&)> onSample;
  std::function<void(HealthLevel, const SystemHealth&)> onAlert;
  std::function<void(const SystemHealth&)> onAutoAct;

  // Samples at once, then every 5 s. A second call while started does nothing.
  void start();
  // Waits for the sampling queue; never call it from there (from a callback). Everything
  // learnt so far is kept for the next start().
  void stop();
  std::optional<SystemHealth> latest() const;
  // A phone looks at the figures: measure when the last measurement is over 10 minutes old.
  void wantCleanable();
  // Fresh disk and clean-up figures, whatever their age.
  void refreshCleanable();

 private:
  SystemWatch(std::function<SystemConfig()> config, std::function<std::vector<Profile>()> profiles,
              Environment environment);

  void arm(double delay);
  void tick();
  void refreshClaudeNames(Date now);
  void measureIfOlder(double age, Date now);
  void measureNow(bool periodic);

  std::function<SystemConfig()> config_;
  std::function<std::vector<Profile>()> profiles_;
  Environment env_;

  // Touched only on the sampling queue.
  ProcessScan scan_;
  HealthAlerter alerter_;
  std::vector<HealthPoint> history_;
  std::map<std::int32_t, std::string> claudeNames_;
  Date claudeNamesAt_ = Date::distantPast();
  std::optional<TimerHandle> timer_;
  Throttled<DiskFigures> disk_{diskEvery, std::nullopt, Date::distantPast()};

  mutable std::mutex mutex_;
  std::optional<SystemHealth> latest_;
  std::vector<CleanTarget> cleanable_;
  bool measuring_ = false;
  Date measuredAt_ = Date::distantPast();
};

}  // namespace nimbrel
