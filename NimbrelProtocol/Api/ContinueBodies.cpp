#include "NimbrelProtocol/Api/ContinueBodies.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(ContinueElsewhereBody)
NIMBREL_JSON_DEFINE(ScheduleContinueBody)

}  // namespace nimbrel
