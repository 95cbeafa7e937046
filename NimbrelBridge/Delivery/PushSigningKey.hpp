#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Platform/Expected.hpp"

namespace nimbrel::bridge {

// A P-256 private key read from PEM text (PKCS#8 or SEC1), signing with ECDSA over SHA-256.
// An encrypted key is refused rather than asking for a password.
class PushSigningKey {
 public:
  static Expected<PushSigningKey> fromPem(std::string_view pem);

  // The raw signature: the 32-byte r followed by the 32-byte s.
  Expected<std::string> sign(std::string_view message) const;
  // Whether a raw r‖s signature of the message was made by this key.
  bool verify(std::string_view message, std::string_view rawSignature) const;

 private:
  struct Key;
  explicit PushSigningKey(std::shared_ptr<Key> key) : key_(std::move(key)) {}
  std::shared_ptr<Key> key_;
};

}  // namespace nimbrel::bridge
