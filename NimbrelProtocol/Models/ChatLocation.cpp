#include "NimbrelProtocol/Models/ChatLocation.hpp"

#include <utility>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

ChatLocation::ChatLocation(std::string profileId, std::string accountUuid, std::string orgUuid,
                           std::string profileName, std::string label, std::int64_t chatCount)
    : profileId(std::move(profileId)),
      accountUuid(std::move(accountUuid)),
      orgUuid(std::move(orgUuid)),
      profileName(std::move(profileName)),
      label(std::move(label)),
      chatCount(chatCount) {
  if (this->profileName.empty()) this->profileName = this->profileId;
  if (this->label.empty()) this->label = this->profileId;
}

std::string ChatLocation::id() const {
  return profileId + "/" + accountUuid + "/" + orgUuid;
}

NIMBREL_JSON_DEFINE(ChatLocation)
NIMBREL_JSON_DEFINE(ChatRecord)

}  // namespace nimbrel
