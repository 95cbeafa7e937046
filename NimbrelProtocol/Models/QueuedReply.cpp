/*
 * Pairs the header's `NIMBREL_JSON` with its `NIMBREL_JSON_DEFINE` for `QueuedReply`.
 */
#include "NimbrelProtocol/Models/QueuedReply.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(QueuedReply)

}  // namespace nimbrel
