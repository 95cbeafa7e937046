/*
 * Combines a fixed list of names with ownership and pid checks, and applies them to a fresh /proc
 * reading to give a verdict with its message.
 */
#include "NimbrelCore/Health/KillGuard.hpp"

#include <array>

namespace nimbrel::KillGuard {

// The match is exact and case-sensitive.
bool isProtected(std::string_view name) {
  static constexpr std::array<std::string_view, 17> names{
      "launchd",        "WindowServer",  "kernel_task", "loginwindow", "Dock", "Finder",
      "SystemUIServer", "ControlCenter", "systemd",     "dbus-daemon", "Xorg", "Xwayland",
      "gnome-shell",    "plasmashell",   "pipewire",    "sshd",        "tmux"};
  for (auto candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

bool allows(std::int32_t pid, std::string_view name, uid_t ownerUid, uid_t myUid, pid_t selfPid) {
  // A pid below 2 is refused, which covers init as well as zero and negative numbers, which kill()
  // takes as process groups.
  return ownerUid == myUid && pid != selfPid && pid >= 2 && !isProtected(name);
}

std::string displayName(const ProcFS& procfs, std::int32_t pid) {
  std::string path = procfs.exePath(pid);
  // Without a slash, npos + 1 wraps to 0 and the whole path is kept.
  if (!path.empty()) return path.substr(path.rfind('/') + 1);
  return procfs.shortName(pid);
}

Verdict allowsLive(const ProcFS& procfs, std::int32_t pid, uid_t myUid, pid_t selfPid) {
  Verdict verdict;
  verdict.process = procfs.read(pid);
  if (!verdict.process) {
    verdict.message = "That process isn't running any more";
    return verdict;
  }
  std::string name = displayName(procfs, pid);
  if (allows(pid, name, verdict.process->owner, myUid, selfPid)) {
    verdict.ok = true;
    verdict.message = std::move(name);
  } else {
    // On refusal the process field stays filled, so callers must test ok.
    verdict.message = "Nimbrel won't kill " + name + " (pid " + std::to_string(pid) + ")";
  }
  return verdict;
}

}  // namespace nimbrel::KillGuard
