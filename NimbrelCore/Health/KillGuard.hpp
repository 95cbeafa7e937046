#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "NimbrelCore/Health/ProcFS.hpp"

// Which processes Nimbrel may kill when asked.
namespace nimbrel::KillGuard {

// Processes whose loss takes the desktop or the login session down with them.
bool isProtected(std::string_view name);

bool allows(std::int32_t pid, std::string_view name, uid_t ownerUid, uid_t myUid, pid_t selfPid);

struct Verdict {
  bool ok = false;
  // The process's name when ok, otherwise the sentence to show.
  std::string message;
  std::optional<ProcStat> process;
};

// The process's name as the health view shows it: its executable's last component, else the
// kernel's short name.
std::string displayName(const ProcFS& procfs, std::int32_t pid);

// What /proc says about the process right now.
Verdict allowsLive(const ProcFS& procfs, std::int32_t pid, uid_t myUid = ::getuid(),
                   pid_t selfPid = ::getpid());

}  // namespace nimbrel::KillGuard
