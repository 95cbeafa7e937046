#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Url.hpp"

namespace nimbrel {

// How a phone reaches this Mac through the relay service, and every relay address formed from
// it. An address is absent when its text does not read as a URL; `macId` and stream ids go in
// as they are, and the scheme is whatever `url` carries.
struct RelayInfo {
  std::string url;     // the relay's base address; one trailing "/" is tolerated
  std::string macId;   // the Mac's relay id
  std::string macKey;  // the Mac's static X25519 public key, standard Base64 with padding

  template <class V>
  void fields(V& v) {
    v("url", url);
    v("macId", macId);
    v("macKey", macKey);
  }
  bool operator==(const RelayInfo&) const = default;

  // The Mac's control socket: base + "/v1/mac/" + macId.
  std::optional<Url> controlURL() const;
  // The Mac's socket for one stream: the control address + "/" + sid.
  std::optional<Url> dataURL(std::string_view sid) const;
  // The phone's address: base + "/v1/phone/" + macId.
  std::optional<Url> phoneURL() const;
  // The phone's address with its query replaced by "presence=1".
  std::optional<Url> phonePresenceURL() const;
};
NIMBREL_JSON(RelayInfo)

}  // namespace nimbrel
