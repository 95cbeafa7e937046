/*
 * Builds the pairing payload and holds the JSON definitions of the pairing and registration
 * records.
 */
#include "NimbrelProtocol/Api/Pairing.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

PairingPayload PairingPayload::make(std::string macName, std::vector<std::string> hosts,
                                    std::int64_t port, std::string code,
                                    std::optional<RelayInfo> relay,
                                    std::optional<std::string> macId) {
  // The relay alone decides the version: a macId given without a relay still yields 1.
  const std::int64_t version = relay ? 2 : 1;
  return PairingPayload{version,         std::move(macName), std::move(hosts), port,
                        std::move(code), std::move(relay),   std::move(macId)};
}

NIMBREL_JSON_DEFINE(PairingPayload)
NIMBREL_JSON_DEFINE(PairRequest)
NIMBREL_JSON_DEFINE(PairResponse)
NIMBREL_JSON_DEFINE(DeviceRegistration)

}  // namespace nimbrel
