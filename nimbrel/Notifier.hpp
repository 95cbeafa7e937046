#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::cli {

// Shows notifications on the desktop through `notify-send`, found on PATH; where there is none,
// a notification is dropped without a word. Never waits for the program: each call first
// reaps the ones that have ended, and reap() may be called at any time. Title and body are
// shown without control characters, and the body's markup characters as themselves.
class DesktopNotifier {
 public:
  // `path` is a PATH value; nothing means this process's PATH.
  explicit DesktopNotifier(std::optional<std::string> path = std::nullopt);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  void notify(const std::string& title, const std::string& body);
  void reap();
  // Children started and not reaped yet.
  std::vector<pid_t> running() const;

 private:
  void reapLocked();

  std::optional<std::string> program_;
  mutable std::mutex lock_;
  std::vector<pid_t> children_;
};

}  // namespace nimbrel::cli
