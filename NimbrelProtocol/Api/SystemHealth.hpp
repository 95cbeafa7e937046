#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/HealthLevel.hpp"

namespace nimbrel {

// One earlier sample in a reading's history.
struct HealthPoint {
  Date at;
  std::int64_t memUsed = 0;
  std::int64_t swapUsed = 0;
  std::int64_t diskFree = 0;
  double load1 = 0;

  template <class V>
  void fields(V& v) {
    v("at", at);
    v("memUsed", memUsed);
    v("swapUsed", swapUsed);
    v("diskFree", diskFree);
    v("load1", load1);
  }
  bool operator==(const HealthPoint&) const = default;
};
NIMBREL_JSON(HealthPoint)

// One app (a group of processes) among the heaviest ones.
struct AppUsage {
  std::string id;
  std::string name;
  std::int64_t rss = 0;
  double cpu = 0;  // percent of one core
  std::int64_t processes = 0;
  std::vector<std::int32_t> pids;
  std::int32_t mainPid = 0;
  bool canQuit = false;
  bool canKill = false;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("name", name);
    v("rss", rss);
    v("cpu", cpu);
    v("processes", processes);
    v("pids", pids);
    v("mainPid", mainPid);
    v("canQuit", canQuit);
    v("canKill", canKill);
  }
  bool operator==(const AppUsage&) const = default;
};
NIMBREL_JSON(AppUsage)

// One disk clean-up target; `bytes` is -1 when it exists but its size is unknown.
struct CleanTarget {
  std::string id;
  std::string label;
  std::int64_t bytes = 0;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("label", label);
    v("bytes", bytes);
  }
  bool operator==(const CleanTarget&) const = default;
};
NIMBREL_JSON(CleanTarget)

// The automatic-action settings as the phone sees them.
struct AutoActSummary {
  bool enabled = false;
  std::int64_t afterSeconds = 0;
  std::vector<std::string> quitApps;
  bool closeIdleClaude = false;
  std::vector<std::string> cleanTargets;

  template <class V>
  void fields(V& v) {
    v("enabled", enabled);
    v("afterSeconds", afterSeconds);
    v("quitApps", quitApps);
    v("closeIdleClaude", closeIdleClaude);
    v("cleanTargets", cleanTargets);
  }
  bool operator==(const AutoActSummary&) const = default;
};
NIMBREL_JSON(AutoActSummary)

// One reading of the Mac's health. Byte counts are signed 64-bit.
struct SystemHealth {
  Date at;
  HealthLevel level = HealthLevel::ok;
  std::vector<std::string> reasons;
  HealthLevel pressure = HealthLevel::ok;
  std::int64_t memTotal = 0;
  std::int64_t memUsed = 0;
  std::int64_t memCompressed = 0;
  std::int64_t swapUsed = 0;
  std::int64_t swapTotal = 0;
  std::int64_t diskFree = 0;
  std::int64_t diskTotal = 0;
  double load1 = 0;
  double load5 = 0;
  std::int64_t cores = 0;
  std::string thermal;
  std::vector<AppUsage> apps;
  std::vector<CleanTarget> cleanable;
  std::vector<HealthPoint> history;
  AutoActSummary autoAct;  // "auto" on the wire

  // The same reading with only its newest history point.
  SystemHealth latestOnly() const;

  template <class V>
  void fields(V& v) {
    v("at", at);
    v("level", level);
    v("reasons", reasons);
    v("pressure", pressure);
    v("memTotal", memTotal);
    v("memUsed", memUsed);
    v("memCompressed", memCompressed);
    v("swapUsed", swapUsed);
    v("swapTotal", swapTotal);
    v("diskFree", diskFree);
    v("diskTotal", diskTotal);
    v("load1", load1);
    v("load5", load5);
    v("cores", cores);
    v("thermal", thermal);
    v("apps", apps);
    v("cleanable", cleanable);
    v("history", history);
    v("auto", autoAct);
  }
  bool operator==(const SystemHealth&) const = default;
};
NIMBREL_JSON(SystemHealth)

}  // namespace nimbrel
