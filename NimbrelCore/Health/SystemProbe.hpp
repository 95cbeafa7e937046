#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "NimbrelCore/Health/HealthRules.hpp"
#include "NimbrelProtocol/Models/HealthLevel.hpp"

namespace nimbrel {

struct MemoryFigures {
  std::int64_t total = 0;
  std::int64_t used = 0;        // never more than total
  std::int64_t compressed = 0;  // zswap's pool plus what the zram devices hold

  bool operator==(const MemoryFigures&) const = default;
};

struct SwapFigures {
  std::int64_t used = 0;
  std::int64_t total = 0;

  bool operator==(const SwapFigures&) const = default;
};

struct LoadFigures {
  double one = 0;
  double five = 0;

  bool operator==(const LoadFigures&) const = default;
};

struct DiskFigures {
  std::int64_t free = 0;  // available to ordinary users
  std::int64_t total = 0;

  bool operator==(const DiskFigures&) const = default;
};

// Reads the machine's raw figures. No reading fails: what cannot be read counts as zero, and
// pressure as ok. Stateless; safe from any thread. The methods are virtual so that a test can
// script a figure.
class SystemProbe {
 public:
  // Pressure stall figures ("avg10", percent of the last ten seconds).
  static constexpr double fullStallCritical = 10;
  static constexpr double someStallCritical = 40;
  static constexpr double someStallWarn = 10;
  // Without pressure stall information: the share of memory still available.
  static constexpr double availableCritical = 0.05;
  static constexpr double availableWarn = 0.10;

  struct Sources {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
    // The volume whose space `disk()` reports.
    std::filesystem::path volume = "/";
    // getloadavg's contract: fills up to `count` averages and returns how many it gave.
    std::function<int(double* averages, int count)> loadAverages;
    std::function<long()> onlineCores;
  };

  // The real /proc, /sys, "/", getloadavg and the online processor count.
  SystemProbe();
  explicit SystemProbe(Sources sources);
  virtual ~SystemProbe() = default;

  virtual HealthLevel pressure() const;
  virtual MemoryFigures memory() const;
  virtual SwapFigures swap() const;
  virtual LoadFigures load() const;
  virtual DiskFigures disk() const;
  virtual std::int64_t cores() const;
  // Linux offers no thermal state to read here.
  virtual ThermalState thermal() const { return ThermalState::unknown; }

 private:
  Sources sources_;
};

}  // namespace nimbrel
