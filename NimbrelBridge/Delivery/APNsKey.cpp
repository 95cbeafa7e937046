/*
 * Moves the push signing key between memory and one item of the secret store, as JSON under a
 * fixed service and account name.
 */
#include "NimbrelBridge/Delivery/APNsKey.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::bridge {

NIMBREL_JSON_DEFINE(APNsKey)

std::optional<APNsKey> APNsKey::load(SecretStore& store) {
  const SecretRead read = store.read(service, account);
  if (read.kind != SecretRead::Kind::found) return std::nullopt;
  auto key = json::decode<APNsKey>(read.bytes);
  if (!key) return std::nullopt;
  return std::move(key).value();
}

Status APNsKey::save(SecretStore& store) const {
  auto bytes = json::encode(*this, json::Style::wire());
  // A failed encoding returns before the write, so the stored key stays.
  if (!bytes) return bytes.error();
  return store.write(service, account, *bytes);
}

}  // namespace nimbrel::bridge
