#include "NimbrelProtocol/LiveSync/LiveMeta.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(LiveMeta)

}  // namespace nimbrel
