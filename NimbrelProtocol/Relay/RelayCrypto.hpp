#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Expected.hpp"

// The relay's end-to-end encryption of one stream: a one-round-trip handshake that mixes the
// phone's fresh X25519 key with the Mac's static key and the Mac's fresh key, then
// ChaCha20-Poly1305 frames whose nonces are per-direction counters that never travel.
namespace nimbrel::relay {

enum class RelayCryptoError { badFrame, badKey, decryptFailed };

// Each case as an Error with a sentence of its own, and back.
Error toError(RelayCryptoError error);
std::optional<RelayCryptoError> cryptoErrorOf(const Error& error);
// The sentence of a failed X25519 key agreement (an all-zero shared secret).
inline constexpr std::string_view kKeyAgreementFailed = "The relay key agreement failed.";

// A raw 32-byte X25519 private key.
struct X25519PrivateKey {
  std::string raw;

  // 32 bytes from the secure random generator; fails when the generator does.
  static Expected<X25519PrivateKey> generate();
  // Fails unless the bytes are exactly 32.
  static Expected<X25519PrivateKey> fromRaw(std::string_view raw);
  Expected<std::string> publicKey() const;
};

// One stream's cipher state, shared by the stream's two directions. Its lock serialises
// sealing and opening; both counters only grow.
class RelayChannel {
 public:
  RelayChannel(std::string sendKey, std::string receiveKey);

  // The payload sealed under the next send counter: ciphertext then the 16-byte tag.
  Expected<std::string> seal(std::string_view plaintext);
  // The payload of the frame expected next. A frame under 16 bytes is badFrame; one that does
  // not authenticate is decryptFailed. A failure leaves the counter where it was.
  Expected<std::string> open(std::string_view frame);

  const std::string& sendKey() const { return sendKey_; }
  const std::string& receiveKey() const { return receiveKey_; }
  std::uint64_t sent() const;
  std::uint64_t received() const;

 private:
  const std::string sendKey_;
  const std::string receiveKey_;
  mutable std::mutex mutex_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
};

// The 12-byte nonce of a counter: 8 bytes little-endian, then 4 zero bytes.
std::string relayNonce(std::uint64_t counter);

struct RelayHandshake {
  static constexpr unsigned char helloTag = 0x01;
  static constexpr unsigned char replyTag = 0x02;
  static constexpr std::size_t messageBytes = 33;
  // The HKDF salt: a fixed label of 22 ASCII bytes, the same on both ends.
  static std::string_view salt();

  struct Accepted {
    std::string reply;
    std::shared_ptr<RelayChannel> channel;
  };

  // The Mac's side: checks the hello, makes a fresh ephemeral key and answers.
  static Expected<Accepted> accept(std::string_view hello, const X25519PrivateKey& staticKey);
  // The same with the ephemeral key given (known-answer tests).
  static Expected<Accepted> accept(std::string_view hello, const X25519PrivateKey& staticKey,
                                   const X25519PrivateKey& ephemeral);

  // The phone's half of one handshake.
  class Phone {
   public:
    // Decodes the Mac's key (strict standard Base64 of 32 bytes); badKey otherwise.
    static Expected<Phone> make(std::string_view macKey);
    static Expected<Phone> make(std::string_view macKey, const X25519PrivateKey& ephemeral);

    // 0x01 followed by the phone's ephemeral public key.
    const std::string& hello() const { return hello_; }
    Expected<std::shared_ptr<RelayChannel>> finish(std::string_view reply) const;

   private:
    X25519PrivateKey eph_;
    std::string ephPublic_;
    std::string macKey_;
    std::string hello_;
  };
};

}  // namespace nimbrel::relay
