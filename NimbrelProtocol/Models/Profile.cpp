/*
 * Recognises the built-in profiles by their local id, so the tests also hold for ids scoped to a
 * Mac.
 */
#include "NimbrelProtocol/Models/Profile.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Models/MacScope.hpp"

namespace nimbrel {

bool Profile::isTerminalId(std::string_view id) {
  const std::string local = MacScope::raw(id);
  // `rfind` from position 0 is a prefix test: "terminal:work" passes, "terminals" doesn't.
  return local == terminalId || local.rfind("terminal:", 0) == 0;
}

bool Profile::isDefault() const {
  return MacScope::raw(id) == "default";
}

NIMBREL_JSON_DEFINE(Profile)

}  // namespace nimbrel
