/*
 * Builds move ids from a time and a uuid, and holds the JSON definition of `PendingMove`.
 */
#include "NimbrelProtocol/Models/PendingMove.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Numeric.hpp"

namespace nimbrel {

std::string PendingMove::makeId(Date createdAt, std::string_view uuid) {
  std::string id = "mv-" + std::to_string(wholeSeconds(createdAt).value_or(0)) + "-";
  // A shorter uuid is used whole; "AB3F-91" at second 1700000000 gives "mv-1700000000-ab3f".
  for (char c : uuid.substr(0, 4)) {
    id.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return id;
}

NIMBREL_JSON_DEFINE(PendingMove)

}  // namespace nimbrel
