#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "NimbrelProtocol/Api/RelayInfo.hpp"
#include "NimbrelProtocol/Relay/RelayCrypto.hpp"
#include "Platform/Expected.hpp"

namespace nimbrel::bridge {

// The Mac's identity at the relay service, kept in relay.json: its public id, the bearer secret
// it shows the relay, and its long-term X25519 key, whose public half phones get at pairing.
struct RelayIdentity {
  std::string macId;      // 26 characters of lower-case base32 from 16 random bytes
  std::string macSecret;  // 32 random bytes, URL-safe base64 without "="
  std::string staticKey;  // the raw 32-byte private key, standard base64 with padding

  template <class V>
  void fields(V& v) {
    v("macId", macId);
    v("macSecret", macSecret);
    v("staticKey", staticKey);
  }
  bool operator==(const RelayIdentity&) const = default;

  // Fills every byte or fails; the secure generator unless a test passes another.
  using RandomFill = std::function<Status(std::span<unsigned char>)>;

  // Reads the file, or makes a new identity and writes it (0600 from creation). A file that
  // does not decode or holds a bad key is set aside as ".corrupt-<seconds>" first; one that
  // cannot be read for another reason fails without writing, as does a failing generator.
  static Expected<RelayIdentity> loadOrCreate(const std::filesystem::path& file);
  static Expected<RelayIdentity> loadOrCreate(const std::filesystem::path& file,
                                              const RandomFill& random, double now);

  Expected<relay::X25519PrivateKey> privateKey() const;
  // The relay part of the pairing data; nothing when the key cannot be built.
  std::optional<RelayInfo> info(const std::string& url) const;

  // RFC 4648 bit grouping, alphabet "abcdefghijklmnopqrstuvwxyz234567", no padding.
  static std::string base32(std::string_view bytes);
};
NIMBREL_JSON(RelayIdentity)

}  // namespace nimbrel::bridge
