#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "NimbrelBridge/Delivery/PushSigningKey.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "Platform/Expected.hpp"
#include "Platform/SecretStore.hpp"

namespace nimbrel::bridge {

// The push service's signing key with its key id, team id and push topic, kept as one item of
// the secret store (its JSON form). Never printed or logged.
struct APNsKey {
  std::string keyId;
  std::string teamId;
  std::string pem;
  std::string topic;

  static constexpr std::string_view service = "nimbrel-apns";
  static constexpr std::string_view account = "key";

  // The stored key; nothing when there is none or it cannot be read or decoded.
  static std::optional<APNsKey> load(SecretStore& store);
  // Replaces the stored key.
  Status save(SecretStore& store) const;
  // The P-256 key of `pem`; fails with the parser's sentence.
  Expected<PushSigningKey> signingKey() const { return PushSigningKey::fromPem(pem); }

  template <class V>
  void fields(V& v) {
    v("keyId", keyId);
    v("teamId", teamId);
    v("pem", pem);
    v("topic", topic);
  }
  bool operator==(const APNsKey&) const = default;
};
NIMBREL_JSON(APNsKey)

}  // namespace nimbrel::bridge
