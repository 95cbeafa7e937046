#include "NimbrelProtocol/Api/RelayInfo.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(RelayInfo)

}  // namespace nimbrel
