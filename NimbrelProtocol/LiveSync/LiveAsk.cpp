/*
 * Gives LiveAsk its JSON writer and reader through its fields().
 */
#include "NimbrelProtocol/LiveSync/LiveAsk.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(LiveAsk)

}  // namespace nimbrel
