#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Api/RelayInfo.hpp"
#include "NimbrelProtocol/Api/Versions.hpp"
#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// What a paired phone learns about the Mac and about itself as the Mac sees it.
struct BridgeStatus {
  std::string macName;
  std::string version;
  std::vector<std::string> warnings;
  bool pushConfigured = false;
  std::optional<std::string> deviceId;
  std::map<std::string, bool> notify;
  std::optional<RelayInfo> relay;
  std::optional<std::int64_t> protocolVersion;  // absent: unversioned
  std::optional<std::string> macId;

  std::optional<WireProtocol::Hint> hint(std::int64_t phoneProtocol) const {
    return WireProtocol::hint(phoneProtocol, protocolVersion);
  }

  template <class V>
  void fields(V& v) {
    v("macName", macName);
    v("version", version);
    v("warnings", warnings);
    v("pushConfigured", pushConfigured);
    v("deviceId", deviceId);
    v("notify", notify);
    v("relay", relay);
    v("protocolVersion", protocolVersion);
    v("macId", macId);
  }
};
NIMBREL_JSON(BridgeStatus)

}  // namespace nimbrel
