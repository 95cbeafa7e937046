/*
 * Holds the JSON definition of the take-over request body.
 */
#include "NimbrelProtocol/Api/TakeOver.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(TakeOverBody)

}  // namespace nimbrel
