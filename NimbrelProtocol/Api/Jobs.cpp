#include "NimbrelProtocol/Api/Jobs.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Models/MacScope.hpp"

namespace nimbrel {

bool isFinal(JobStatus status) {
  return status == JobStatus::done || status == JobStatus::failed || status == JobStatus::blocked;
}

Job Job::scoped(const std::optional<std::string>& macId) const {
  Job copy = *this;
  copy.id = MacScope::scope(id, macId);
  copy.target = MacScope::scopeIfPresent(target, macId);
  return copy;
}

std::string PlainCommand::requestIdOf(std::string_view body,
                                      const std::function<std::string()>& freshId) {
  auto command = json::decode<PlainCommand>(body);
  if (command && !command->requestId.empty()) return command->requestId;
  return freshId();
}

NIMBREL_JSON_DEFINE(Job)
NIMBREL_JSON_DEFINE(Accepted)
NIMBREL_JSON_DEFINE(PlainCommand)

}  // namespace nimbrel
