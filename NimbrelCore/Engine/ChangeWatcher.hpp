#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Executor.hpp"
#include "Platform/FileEvents.hpp"
#include "Platform/ProcessExits.hpp"

namespace nimbrel {

// Watches folders (with every folder below them) and the exits of processes, and reports each
// change on its queue. Every call is made on that queue.
class ChangeWatcher {
 public:
  struct Change {
    // Paths that changed. When events were lost, or while changes are looked for on the
    // timer, the watched paths themselves: everything under them should be looked at again.
    struct Files {
      std::vector<std::string> paths;
      bool operator==(const Files&) const = default;
    };
    struct ProcessExit {
      pid_t pid = 0;
      bool operator==(const ProcessExit&) const = default;
    };

    std::variant<Files, ProcessExit> value;
    bool operator==(const Change&) const = default;
  };

  // What happens when the system runs out of watches.
  struct Fallback {
    // How often a change of everything is reported instead.
    double seconds = 15;
    // Told once, with the reason in one sentence.
    std::function<void(const std::string&)> onNotice;
  };

  ChangeWatcher(std::shared_ptr<Executor> queue, double latency,
                std::function<void(const Change&)> onChange, Fallback fallback);
  ChangeWatcher(std::shared_ptr<Executor> queue, double latency,
                std::function<void(const Change&)> onChange);
  ~ChangeWatcher();
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  // Watches exactly those of the paths that exist, symbolic links resolved, each once.
  void watch(const std::vector<std::string>& paths);
  // Watches the exit of each of these processes whose id is 1 or more.
  void watch(const std::set<pid_t>& pids);
  // The same with start times, so that an id taken over by another process is not mistaken
  // for the one meant.
  void watch(const std::vector<ProcessExits::Process>& processes);
  void update(const std::vector<std::string>& paths, const std::set<pid_t>& pids) {
    watch(paths);
    watch(pids);
  }
  // Stops watching everything; the watcher may be used again afterwards.
  void stop();

  // The watched paths: resolved, existing, unique, sorted.
  const std::vector<std::string>& paths() const { return *paths_; }
  std::set<pid_t> watchedPids() const { return exits_.watched(); }
  // The system ran out of watches: changes are reported on the fallback timer.
  bool pollingFallback() const { return files_.pollingFallback(); }

  // What the monitor watches: each configuration directory's `projects` and `sessions`
  // folders, then each desktop profile's `claude-code-sessions` folder.
  static std::vector<std::string> foldersToWatch(
      const std::vector<std::filesystem::path>& configDirs,
      const std::vector<std::filesystem::path>& desktopDataDirs);

 private:
  std::shared_ptr<const std::function<void(const Change&)>> onChange_;
  std::shared_ptr<std::vector<std::string>> paths_;  // shared with the rescan report
  FileEvents files_;
  ProcessExits exits_;
};

}  // namespace nimbrel
