#include "NimbrelProtocol/Api/Folders.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(FolderSuggestion)
NIMBREL_JSON_DEFINE(FolderCheck)

}  // namespace nimbrel
