/*
 * Turns a JSON count of milliseconds into a date: 1500 becomes 1.5 seconds after the start of
 * 1970.
 */
#include "NimbrelCore/Base/JSONFile.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Numeric.hpp"

namespace nimbrel::JSONFile {

std::optional<Date> dateMs(const json::Node* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return dateInRange(value->get<double>() / 1000.0);
}

}  // namespace nimbrel::JSONFile
