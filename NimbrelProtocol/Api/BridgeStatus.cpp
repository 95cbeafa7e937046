#include "NimbrelProtocol/Api/BridgeStatus.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(BridgeStatus)

}  // namespace nimbrel
