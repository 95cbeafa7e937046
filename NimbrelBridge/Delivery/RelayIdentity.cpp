#include "NimbrelBridge/Delivery/RelayIdentity.hpp"

#include <cerrno>
#include <cstring>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Relay/Base64.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Clock.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/SecureRandom.hpp"
#include "Platform/SetAside.hpp"

namespace nimbrel::bridge {

NIMBREL_JSON_DEFINE(RelayIdentity)

namespace relay_identity_detail {

constexpr std::uint64_t kIdentityFileLimit = 64 * 1024;

Expected<std::string> randomBytes(const RelayIdentity::RandomFill& random, std::size_t count) {
  std::string bytes(count, '\0');
  Status filled = random({reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()});
  if (!filled) return filled.error();
  return bytes;
}

std::string urlSafeUnpadded(std::string text) {
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  std::erase(text, '=');
  return text;
}

Expected<RelayIdentity> makeIdentity(const RelayIdentity::RandomFill& random) {
  auto id = randomBytes(random, 16);
  if (!id) return id.error();
  auto secret = randomBytes(random, 32);
  if (!secret) return secret.error();
  auto key = randomBytes(random, 32);
  if (!key) return key.error();
  return RelayIdentity{RelayIdentity::base32(*id), urlSafeUnpadded(relay::base64Encode(*secret)),
                       relay::base64Encode(*key)};
}

}  // namespace relay_identity_detail

Expected<RelayIdentity> RelayIdentity::loadOrCreate(const std::filesystem::path& file) {
  return loadOrCreate(file, fillSecureRandom, systemClock()->now());
}

Expected<RelayIdentity> RelayIdentity::loadOrCreate(const std::filesystem::path& file,
                                                    const RandomFill& random, double now) {
  using namespace relay_identity_detail;
  errno = 0;
  auto bytes = readOutsideFile(file, kIdentityFileLimit);
  const int readError = errno;
  if (bytes) {
    auto decoded = json::decode<RelayIdentity>(*bytes);
    if (decoded && decoded->privateKey()) return std::move(*decoded);
  } else if (readError != ENOENT && readError != EFBIG) {
    return Error{"Could not read the relay identity " + file.string() + ": " +
                 std::strerror(readError)};
  }
  auto made = makeIdentity(random);
  if (!made) return made.error();
  auto encoded = json::encode(*made, json::Style::engineCompact());
  if (!encoded) return encoded.error();
  if (bytes || readError == EFBIG) {
    auto aside = setAside(file, {}, now);
    if (!aside) return aside.error();
  }
  Status written = writeFileAtomically(file, *encoded, 0600);
  if (!written) return written.error();
  return made;
}

Expected<relay::X25519PrivateKey> RelayIdentity::privateKey() const {
  return relay::X25519PrivateKey::fromRaw(relay::base64Decode(staticKey).value_or(""));
}

std::optional<RelayInfo> RelayIdentity::info(const std::string& url) const {
  auto key = privateKey();
  if (!key) return std::nullopt;
  auto publicKey = key->publicKey();
  if (!publicKey) return std::nullopt;
  return RelayInfo{url, macId, relay::base64Encode(*publicKey)};
}

std::string RelayIdentity::base32(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

}  // namespace nimbrel::bridge
