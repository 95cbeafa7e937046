#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelCore/Health/ProcFS.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "Platform/Clock.hpp"

namespace nimbrel {

// One process in one sample.
struct ProcSample {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::string name;
  std::string path;
  std::int64_t footprint = 0;
  std::uint64_t cpuNanos = 0;
  // On Linux every process answers for itself.
  std::int32_t responsible = 0;

  bool operator==(const ProcSample&) const = default;
};

struct ScannedProcess {
  ProcSample sample;
  double cpu = 0;  // percent of one core since the previous sample
};

struct ProcIdentity {
  std::string path;
  std::string name;
  std::optional<std::int32_t> responsible;

  bool operator==(const ProcIdentity&) const = default;
};

// Identities kept per pid, for the process that had that pid when they were read.
struct ProcIdentityCache {
  struct Entry {
    Date started;
    Date readAt;
    ProcIdentity id;
  };
  std::map<std::int32_t, Entry> entries;

  // Forgets the pids not in `alive` when the cache holds more entries than there are processes.
  void keep(const std::vector<ProcStat>& alive);
};

// Samples the user's processes. One caller at a time.
class ProcessScan {
 public:
  static constexpr double identityAge = 120;

  ProcessScan(std::shared_ptr<const ProcFS> procfs = std::make_shared<ProcFS>(),
              std::shared_ptr<const Clock> clock = systemClock(), uid_t uid = ::getuid());

  std::vector<ScannedProcess> sample();

  // How many identities were read afresh in the last sample.
  std::size_t identityReads() const { return identityReads_; }

 private:
  struct Previous {
    std::uint64_t cpu = 0;
    std::uint64_t at = 0;  // monotonic nanoseconds
    Date started;
  };

  std::shared_ptr<const ProcFS> procfs_;
  std::shared_ptr<const Clock> clock_;
  uid_t uid_;
  std::map<std::int32_t, Previous> last_;
  ProcIdentityCache identities_;
  std::size_t identityReads_ = 0;
};

}  // namespace nimbrel
