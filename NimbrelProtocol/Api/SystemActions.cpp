/*
 * Holds the JSON definitions of the health action bodies.
 */
#include "NimbrelProtocol/Api/SystemActions.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(QuitAppBody)
NIMBREL_JSON_DEFINE(KillBody)
NIMBREL_JSON_DEFINE(CleanBody)
NIMBREL_JSON_DEFINE(AutoActBody)

}  // namespace nimbrel
