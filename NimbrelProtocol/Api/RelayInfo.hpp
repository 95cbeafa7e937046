#pragma once

#include <string>

#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// How a phone reaches this Mac through the relay service.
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
};
NIMBREL_JSON(RelayInfo)

}  // namespace nimbrel
