#include "NimbrelProtocol/Relay/RelayCrypto.hpp"

#include <array>

#include "NimbrelProtocol/Relay/Base64.hpp"
#include "NimbrelProtocol/Relay/RelayPrimitives.hpp"
#include "Platform/SecureRandom.hpp"

namespace nimbrel::relay {

namespace crypto_detail {

constexpr std::array<std::pair<RelayCryptoError, std::string_view>, 3> kSentences{{
    {RelayCryptoError::badFrame, "The relay sent a malformed frame."},
    {RelayCryptoError::badKey, "The Mac's relay key is not usable."},
    {RelayCryptoError::decryptFailed, "A relay frame did not authenticate."},
}};

struct DerivedKeys {
  std::string toMac;
  std::string toPhone;
};

Expected<DerivedKeys> derive(std::string_view dhStatic, std::string_view dhEph,
                             std::string_view ephP, std::string_view ephM,
                             std::string_view staticM) {
  const std::string material = std::string(dhStatic) + std::string(dhEph);
  const std::string info = std::string(ephP) + std::string(ephM) + std::string(staticM);
  auto output = primitives::hkdfSha256(material, RelayHandshake::salt(), info, 64);
  if (!output) return output.error();
  return DerivedKeys{output->substr(0, 32), output->substr(32, 32)};
}

// The 32 key bytes of a well-formed handshake message with the given tag.
std::optional<std::string> handshakeKey(std::string_view message, unsigned char tag) {
  if (message.size() != RelayHandshake::messageBytes) return std::nullopt;
  if (static_cast<unsigned char>(message[0]) != tag) return std::nullopt;
  return std::string(message.substr(1));
}

}  // namespace crypto_detail

Error toError(RelayCryptoError error) {
  for (const auto& [candidate, sentence] : crypto_detail::kSentences) {
    if (candidate == error) return Error{std::string(sentence)};
  }
  return Error{"The relay failed."};
}

std::optional<RelayCryptoError> cryptoErrorOf(const Error& error) {
  for (const auto& [candidate, sentence] : crypto_detail::kSentences) {
    if (error.message == sentence) return candidate;
  }
  return std::nullopt;
}

Expected<X25519PrivateKey> X25519PrivateKey::generate() {
  std::string raw(32, '\0');
  Status filled = fillSecureRandom({reinterpret_cast<unsigned char*>(raw.data()), raw.size()});
  if (!filled) return filled.error();
  return X25519PrivateKey{std::move(raw)};
}

Expected<X25519PrivateKey> X25519PrivateKey::fromRaw(std::string_view raw) {
  if (raw.size() != 32) return Error{"The X25519 private key is not 32 bytes."};
  return X25519PrivateKey{std::string(raw)};
}

Expected<std::string> X25519PrivateKey::publicKey() const {
  return primitives::x25519PublicKey(raw);
}

RelayChannel::RelayChannel(std::string sendKey, std::string receiveKey)
    : sendKey_(std::move(sendKey)), receiveKey_(std::move(receiveKey)) {}

std::string relayNonce(std::uint64_t counter) {
  std::string nonce(12, '\0');
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<char>((counter >> (8 * i)) & 0xFF);
  return nonce;
}

Expected<std::string> RelayChannel::seal(std::string_view plaintext) {
  std::lock_guard lock(mutex_);
  auto frame = primitives::chachaPolySeal(sendKey_, relayNonce(sent_), {}, plaintext);
  if (frame) ++sent_;
  return frame;
}

Expected<std::string> RelayChannel::open(std::string_view frame) {
  std::lock_guard lock(mutex_);
  if (frame.size() < primitives::kTagBytes) return toError(RelayCryptoError::badFrame);
  auto payload = primitives::chachaPolyOpen(receiveKey_, relayNonce(received_), {}, frame);
  if (!payload) return toError(RelayCryptoError::decryptFailed);
  ++received_;
  return payload;
}

std::uint64_t RelayChannel::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::uint64_t RelayChannel::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::string_view RelayHandshake::salt() {
  static constexpr std::string_view kSalt = "nimbrel-relay-stream-1";
  static_assert(kSalt.size() == 22);
  return kSalt;
}

Expected<RelayHandshake::Accepted> RelayHandshake::accept(std::string_view hello,
                                                          const X25519PrivateKey& staticKey) {
  auto ephemeral = X25519PrivateKey::generate();
  if (!ephemeral) return ephemeral.error();
  return accept(hello, staticKey, *ephemeral);
}

Expected<RelayHandshake::Accepted> RelayHandshake::accept(std::string_view hello,
                                                          const X25519PrivateKey& staticKey,
                                                          const X25519PrivateKey& ephemeral) {
  auto phoneKey = crypto_detail::handshakeKey(hello, helloTag);
  if (!phoneKey) return toError(RelayCryptoError::badFrame);
  auto dhStatic = primitives::x25519(staticKey.raw, *phoneKey);
  if (!dhStatic) return dhStatic.error();
  auto dhEph = primitives::x25519(ephemeral.raw, *phoneKey);
  if (!dhEph) return dhEph.error();
  auto ephM = ephemeral.publicKey();
  if (!ephM) return ephM.error();
  auto staticM = staticKey.publicKey();
  if (!staticM) return staticM.error();
  auto keys = crypto_detail::derive(*dhStatic, *dhEph, *phoneKey, *ephM, *staticM);
  if (!keys) return keys.error();
  std::string reply(1, static_cast<char>(replyTag));
  reply += *ephM;
  return Accepted{std::move(reply), std::make_shared<RelayChannel>(keys->toPhone, keys->toMac)};
}

Expected<RelayHandshake::Phone> RelayHandshake::Phone::make(std::string_view macKey) {
  auto ephemeral = X25519PrivateKey::generate();
  if (!ephemeral) return ephemeral.error();
  return make(macKey, *ephemeral);
}

Expected<RelayHandshake::Phone> RelayHandshake::Phone::make(std::string_view macKey,
                                                            const X25519PrivateKey& ephemeral) {
  auto decoded = base64Decode(macKey);
  if (!decoded || decoded->size() != 32) return toError(RelayCryptoError::badKey);
  auto ephPublic = ephemeral.publicKey();
  if (!ephPublic) return ephPublic.error();
  Phone phone;
  phone.eph_ = ephemeral;
  phone.ephPublic_ = *ephPublic;
  phone.macKey_ = std::move(*decoded);
  phone.hello_ = std::string(1, static_cast<char>(helloTag)) + *ephPublic;
  return phone;
}

Expected<std::shared_ptr<RelayChannel>> RelayHandshake::Phone::finish(
    std::string_view reply) const {
  auto macEph = crypto_detail::handshakeKey(reply, replyTag);
  if (!macEph) return toError(RelayCryptoError::badFrame);
  auto dhStatic = primitives::x25519(eph_.raw, macKey_);
  if (!dhStatic) return dhStatic.error();
  auto dhEph = primitives::x25519(eph_.raw, *macEph);
  if (!dhEph) return dhEph.error();
  auto keys = crypto_detail::derive(*dhStatic, *dhEph, ephPublic_, *macEph, macKey_);
  if (!keys) return keys.error();
  return std::make_shared<RelayChannel>(keys->toMac, keys->toPhone);
}

}  // namespace nimbrel::relay
