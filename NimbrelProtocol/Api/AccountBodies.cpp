#include "NimbrelProtocol/Api/AccountBodies.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(ModeBody)
NIMBREL_JSON_DEFINE(AccountVisibilityBody)
NIMBREL_JSON_DEFINE(MoveBody)

}  // namespace nimbrel
