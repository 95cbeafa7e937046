#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Api/RelayInfo.hpp"
#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// What the Mac shows a phone for pairing: how to reach it and the one-time code.
struct PairingPayload {
  std::int64_t v = 1;  // 2 with a relay, 1 without; set by `make`
  std::string macName;
  std::vector<std::string> hosts;
  std::int64_t port = 0;
  std::string code;
  std::optional<RelayInfo> relay;
  std::optional<std::string> macId;

  static PairingPayload make(std::string macName, std::vector<std::string> hosts, std::int64_t port,
                             std::string code, std::optional<RelayInfo> relay,
                             std::optional<std::string> macId);

  template <class V>
  void fields(V& visit) {
    visit("v", v);
    visit("macName", macName);
    visit("hosts", hosts);
    visit("port", port);
    visit("code", code);
    visit("relay", relay);
    visit("macId", macId);
  }
  bool operator==(const PairingPayload&) const = default;
};
NIMBREL_JSON(PairingPayload)

// The body of POST /pair.
struct PairRequest {
  std::string code;
  std::string deviceName;

  template <class V>
  void fields(V& v) {
    v("code", code);
    v("deviceName", deviceName);
  }
  bool operator==(const PairRequest&) const = default;
};
NIMBREL_JSON(PairRequest)

// The Mac's answer to a successful pairing, with the device's secret token.
struct PairResponse {
  std::string token;
  std::string deviceId;
  std::string macName;
  std::optional<std::string> macId;

  template <class V>
  void fields(V& v) {
    v("token", token);
    v("deviceId", deviceId);
    v("macName", macName);
    v("macId", macId);
  }
  bool operator==(const PairResponse&) const = default;
};
NIMBREL_JSON(PairResponse)

// The phone's push tokens and notification choices; an absent field leaves the stored value.
struct DeviceRegistration {
  std::optional<std::string> apnsToken;
  std::optional<std::string> environment;
  std::optional<std::map<std::string, bool>> notify;
  std::optional<bool> liveActivity;
  std::optional<std::string> activityToken;
  std::optional<std::string> activityStartToken;

  template <class V>
  void fields(V& v) {
    v("apnsToken", apnsToken);
    v("environment", environment);
    v("notify", notify);
    v("liveActivity", liveActivity);
    v("activityToken", activityToken);
    v("activityStartToken", activityStartToken);
  }
  bool operator==(const DeviceRegistration&) const = default;
};
NIMBREL_JSON(DeviceRegistration)

}  // namespace nimbrel
