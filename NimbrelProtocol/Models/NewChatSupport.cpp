/*
 * Pairs the header's two `NIMBREL_JSON` lines with their `NIMBREL_JSON_DEFINE` counterparts.
 */
#include "NimbrelProtocol/Models/NewChatSupport.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(CLIDir)
NIMBREL_JSON_DEFINE(NewChatSupport)

}  // namespace nimbrel
