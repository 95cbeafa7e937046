#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "Platform/Processes.hpp"

namespace nimbrel {

// One running `claude` process, as the file it keeps in its configuration directory's
// "sessions" folder describes it.
struct RegistryEntry {
  std::int32_t pid = 0;             // at least 1
  std::string sessionId;            // a session id text (never empty)
  std::string cwd;                  // may be empty
  std::optional<std::string> name;  // never empty when present
  std::optional<std::string> status;
  std::optional<std::string> entrypoint;
  std::optional<std::string> kind;
  std::optional<std::string> hostSessionId;
  std::optional<Date> startedAt;
  std::optional<Date> updatedAt;

  // A run in a terminal: no kind or "interactive", and not started through an SDK.
  bool isInteractive() const;
  // A run that belongs to a chat of the Claude desktop app.
  bool isDesktop() const;

  // An entry of one decoded registry file; nothing when it is not a valid entry.
  static std::optional<RegistryEntry> parse(const json::Node& object);

  // A process that started this much later than the entry says its run began is another
  // process that reuses the number.
  static constexpr double startSlackSeconds = 60;
  // Whether `process` (nothing when no process has the entry's pid) is the running process
  // that wrote this entry.
  bool writtenBy(const std::optional<ProcessRecord>& process) const;

  bool operator==(const RegistryEntry&) const = default;
};

}  // namespace nimbrel
