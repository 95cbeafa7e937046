#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Executor.hpp"

namespace nimbrel {

// Changes under a set of folders (and every folder below them), reported on a given executor.
// One thread of its own reads the kernel's events; every callback runs on the executor. The
// first change of a burst is reported at once, later ones together once `latency` has passed.
// When the system runs out of watches, changes are looked for on a timer instead, and the
// reason is told once.
//
// Calls are made on the executor, as the callbacks are; stop() and the destructor may also
// come from elsewhere.
class FileEvents {
 public:
  struct Options {
    double latency = 0.03;
    // How often to ask for a look at everything while some folder has no watch.
    double fallbackSeconds = 15;
  };
  struct Callbacks {
    // The changed paths, each once, in the order they were reported.
    std::function<void(const std::vector<std::string>&)> onFiles;
    // Changes may have gone unseen (the kernel dropped events, or a tick of timer polling):
    // everything under the folders should be looked at again.
    std::function<void()> onRescan;
    // Said at most once: why changes are found by timer polling.
    std::function<void(const std::string&)> onNotice;
  };

  FileEvents(std::shared_ptr<Executor> executor, Options options, Callbacks callbacks);
  ~FileEvents();
  FileEvents(const FileEvents&) = delete;
  FileEvents& operator=(const FileEvents&) = delete;

  // Watches exactly these paths (absolute, resolved, existing) and the folders below them.
  // Cheap when nothing changed. An empty list stops the watching.
  void watch(const std::vector<std::string>& roots);
  // Ends the watching and joins the thread; callbacks not yet run are dropped. The object may
  // be used again afterwards.
  void stop();

  std::vector<std::string> roots() const;
  // Some folder has no watch, so changes are looked for on the timer.
  bool pollingFallback() const;

 private:
  struct State;
  void halt();
  std::shared_ptr<Executor> executor_;
  Options options_;
  std::shared_ptr<const Callbacks> callbacks_;
  std::shared_ptr<State> state_;
  std::thread reader_;
  std::shared_ptr<std::atomic<bool>> noticed_;
};

}  // namespace nimbrel
