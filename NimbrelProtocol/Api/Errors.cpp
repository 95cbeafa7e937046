#include "NimbrelProtocol/Api/Errors.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

std::string WireError::refusalText(int status, std::string_view body) {
  if (auto error = json::decode<WireError>(body)) return error->error;
  return "Refused (" + std::to_string(status) + ")";
}

NIMBREL_JSON_DEFINE(WireError)
NIMBREL_JSON_DEFINE(UploadResponse)

}  // namespace nimbrel
