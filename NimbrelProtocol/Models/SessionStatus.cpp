/*
 * Holds the JSON definitions for task items and chat statuses.
 */
#include "NimbrelProtocol/Models/SessionStatus.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(TaskItem)
NIMBREL_JSON_DEFINE(SessionStatus)

}  // namespace nimbrel
