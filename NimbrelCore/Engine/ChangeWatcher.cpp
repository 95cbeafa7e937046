/*
 * Joins a file watcher and a process-exit watcher behind one change handler. The constructor wires
 * both to that handler, the watch() overloads replace what is watched, and stop() ends both. The
 * path list sits behind a shared pointer, because the rescan callback reads it at the time it
 * fires. The handler may be empty, so it is tested before each call.
 */
#include "NimbrelCore/Engine/ChangeWatcher.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace nimbrel {
namespace {

// The callbacks share ownership of the handler and the path list instead of holding the watcher,
// so they don't depend on its address or lifetime.
FileEvents::Callbacks fileCallbacks(
    std::shared_ptr<const std::function<void(const ChangeWatcher::Change&)>> onChange,
    std::shared_ptr<std::vector<std::string>> paths,
    std::function<void(const std::string&)> onNotice) {
  FileEvents::Callbacks callbacks;
  callbacks.onFiles = [onChange](const std::vector<std::string>& changed) {
    if (*onChange && !changed.empty()) (*onChange)({ChangeWatcher::Change::Files{changed}});
  };
  // A rescan names no paths, so the whole current list is reported. An empty list reports nothing.
  callbacks.onRescan = [onChange, paths] {
    if (*onChange && !paths->empty()) (*onChange)({ChangeWatcher::Change::Files{*paths}});
  };
  callbacks.onNotice = std::move(onNotice);
  return callbacks;
}

}  // namespace

// onChange_ and paths_ are declared before files_ and exits_ and so are built first; the later
// initializers use them, so the declaration order must stay.
ChangeWatcher::ChangeWatcher(std::shared_ptr<Executor> queue, double latency,
                             std::function<void(const Change&)> onChange, Fallback fallback)
    : onChange_(std::make_shared<const std::function<void(const Change&)>>(std::move(onChange))),
      paths_(std::make_shared<std::vector<std::string>>()),
      files_(queue, FileEvents::Options{latency, fallback.seconds},
             fileCallbacks(onChange_, paths_, std::move(fallback.onNotice))),
      exits_(queue, [onChange = onChange_](pid_t pid) {
        if (*onChange) (*onChange)({Change::ProcessExit{pid}});
      }) {}

ChangeWatcher::ChangeWatcher(std::shared_ptr<Executor> queue, double latency,
                             std::function<void(const Change&)> onChange)
    : ChangeWatcher(std::move(queue), latency, std::move(onChange), Fallback{}) {}

ChangeWatcher::~ChangeWatcher() = default;

void ChangeWatcher::watch(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const auto& path : paths) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    // A path that can't be resolved is dropped, so a folder created later is watched only after
    // another call.
    if (error) continue;
    // Two links to one folder resolve to the same path and are kept once.
    if (seen.insert(resolved.string()).second) kept.push_back(resolved.string());
  }
  // Sorting makes the same set of folders give the same list, whatever order the caller used.
  std::sort(kept.begin(), kept.end());
  *paths_ = kept;
  // Cheap when the list is the same, and rebuilds a folder that was removed and made again.
  files_.watch(kept);
}

void ChangeWatcher::watch(const std::set<pid_t>& pids) {
  std::vector<ProcessExits::Process> processes;
  // With no start time, a process is identified by its id alone.
  for (const pid_t pid : pids) processes.push_back({pid, std::nullopt});
  exits_.watch(processes);
}

void ChangeWatcher::watch(const std::vector<ProcessExits::Process>& processes) {
  exits_.watch(processes);
}

void ChangeWatcher::stop() {
  files_.stop();
  exits_.stop();
  // Clears the list the rescan callback shares, so a late rescan finds it empty and stays silent.
  paths_->clear();
}

// Existence is not checked here; watch() leaves out folders that can't be resolved.
std::vector<std::string> ChangeWatcher::foldersToWatch(
    const std::vector<std::filesystem::path>& configDirs,
    const std::vector<std::filesystem::path>& desktopDataDirs) {
  std::vector<std::string> folders;
  for (const auto& dir : configDirs) {
    folders.push_back((dir / "projects").string());
    folders.push_back((dir / "sessions").string());
  }
  for (const auto& dataDir : desktopDataDirs) {
    folders.push_back((dataDir / "claude-code-sessions").string());
  }
  return folders;
}

}  // namespace nimbrel
