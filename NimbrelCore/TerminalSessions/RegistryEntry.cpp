#include "NimbrelCore/TerminalSessions/RegistryEntry.hpp"

#include "NimbrelCore/Base/JSONFile.hpp"
#include "NimbrelCore/Base/SessionIds.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Numeric.hpp"

namespace nimbrel {
namespace {

const json::Node* member(const json::Node& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> stringMember(const json::Node& object, const char* key) {
  const json::Node* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

bool RegistryEntry::isInteractive() const {
  return (!kind || *kind == "interactive") && !entrypoint.value_or("").starts_with("sdk");
}

bool RegistryEntry::isDesktop() const {
  return entrypoint == "claude-desktop" || (hostSessionId && !hostSessionId->empty());
}

std::optional<RegistryEntry> RegistryEntry::parse(const json::Node& object) {
  if (!object.is_object()) return std::nullopt;
  const json::Node* pid = member(object, "pid");
  if (pid == nullptr || !pid->is_number()) return std::nullopt;
  const auto whole = toInt64(pid->get<double>());
  if (!whole || *whole < 1 || *whole > INT32_MAX) return std::nullopt;

  auto sessionId = stringMember(object, "sessionId");
  // The session id names the session's transcript, so it has to look like one.
  if (!sessionId || !isSessionIdText(*sessionId)) return std::nullopt;

  RegistryEntry entry;
  entry.pid = static_cast<std::int32_t>(*whole);
  entry.sessionId = std::move(*sessionId);
  entry.cwd = stringMember(object, "cwd").value_or("");
  entry.name = stringMember(object, "name");
  if (entry.name && entry.name->empty()) entry.name.reset();
  entry.status = stringMember(object, "status");
  entry.entrypoint = stringMember(object, "entrypoint");
  entry.kind = stringMember(object, "kind");
  entry.hostSessionId = stringMember(object, "hostSessionId");
  entry.startedAt = JSONFile::dateMs(member(object, "startedAt"));
  entry.updatedAt = object.contains("updatedAt")
                        ? JSONFile::dateMs(member(object, "updatedAt"))
                        : JSONFile::dateMs(member(object, "statusUpdatedAt"));
  return entry;
}

bool RegistryEntry::writtenBy(const std::optional<ProcessRecord>& process) const {
  if (!process || process->pid != pid || process->hasExited()) return false;
  if (!startedAt) return true;
  return process->startedAt <= startedAt->seconds + startSlackSeconds;
}

}  // namespace nimbrel
