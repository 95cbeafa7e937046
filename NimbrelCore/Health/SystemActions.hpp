#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "NimbrelCore/Desktop/ClaudeProcesses.hpp"
#include "NimbrelCore/Health/DiskCleaner.hpp"
#include "NimbrelCore/Health/ProcFS.hpp"
#include "NimbrelCore/Retry/WindowControl.hpp"
#include "NimbrelProtocol/Api/SystemHealth.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel {

struct ActionResult {
  bool ok = false;
  std::string message;

  bool operator==(const ActionResult&) const = default;
};

// What the phone asks for: quit an app row, kill a pid, clean targets, close idle instances.
struct QuitApp {
  std::string appId;
  bool operator==(const QuitApp&) const = default;
};
struct KillProcess {
  std::int32_t pid = 0;
  bool operator==(const KillProcess&) const = default;
};
struct CleanTargets {
  std::vector<std::string> ids;
  bool operator==(const CleanTargets&) const = default;
};
struct CloseIdleClaude {
  bool operator==(const CloseIdleClaude&) const = default;
};
using SystemAction = std::variant<QuitApp, KillProcess, CleanTargets, CloseIdleClaude>;

// The health actions the phone may ask for. Every signal goes through a pidfd opened before
// the kill guard looks at the process, so a pid given meanwhile to another process is never hit.
class SystemActions {
 public:
  struct Environment {
    std::shared_ptr<const ProcFS> procfs = std::make_shared<ProcFS>();
    uid_t uid = ::getuid();
    pid_t self = ::getpid();
    std::function<double()> monotonic;
    std::function<void(double seconds)> sleep;
    std::function<std::vector<ClaudeProcesses::Instance>()> instances;
    std::function<WindowControl::QuitResult(const std::vector<Profile>&, double timeout)>
        quitWindows;
    std::function<DiskCleaner::Cleaned(const std::vector<std::string>&)> clean;
  };

  // The real processes, clock and sleep.
  static Environment systemEnvironment();

  explicit SystemActions(Environment environment = systemEnvironment());

  // `force` matters only to a quit.
  ActionResult run(const SystemAction& action, const std::optional<Snapshot>& snapshot,
                   const std::vector<AppUsage>& apps, bool force) const;
  ActionResult quit(const std::string& appId, const std::vector<AppUsage>& apps, bool force) const;
  ActionResult kill(std::int32_t pid) const;
  // Empties the targets in the order given and says how much that freed.
  ActionResult clean(const std::vector<std::string>& targets) const;
  ActionResult closeIdleClaude(const std::optional<Snapshot>& snapshot) const;

  static std::string displayName(const std::string& appId, const std::vector<AppUsage>& apps);

 private:
  Environment env_;
};

}  // namespace nimbrel
